#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/runtime.h"

namespace qorl {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> fail_after_a_wait() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("coroutine broke");
}

TEST(AbortPolicy, ExceptionInCoroutineOnWorkerAbortsTheProcess) {
  EXPECT_DEATH(
      {
        process::install_abort_policy();
        rt::Runtime runtime(2, "test-worker");
        rt::spawn(runtime.executor(), fail_after_a_wait());
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "thread 'test-worker' failed:\nstd::runtime_error: coroutine broke");
}

TEST(AbortPolicy, ExceptionOnNamedThreadAbortsTheProcess) {
  EXPECT_DEATH(
      {
        process::install_abort_policy();
        std::thread([] {
          rt::set_thread_name("capture");
          throw std::logic_error("capture broke");
        }).detach();
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "thread 'capture' failed:\nstd::logic_error: capture broke");
}

TEST(AbortPolicy, PanicNamesItsLocation) {
  EXPECT_DEATH(process::panic("failed to spawn thread"),
               "failed at .*process_test.cpp:[0-9]+:\nfailed to spawn thread");
}

TEST(FatalSteps, RunInOrderBeforeTheAbortOfAPanicOrAnEscapedException) {
  EXPECT_DEATH(
      {
        process::add_fatal_step([] { std::fputs("put back first\n", stderr); });
        process::add_fatal_step([] { throw std::runtime_error("a step that fails"); });
        process::add_fatal_step([] { std::fputs("put back second\n", stderr); });
        process::panic("broken");
      },
      "broken\nthe process aborts\nput back first\nput back second\n");
  EXPECT_DEATH(
      {
        process::install_abort_policy();
        process::add_fatal_step([] { std::fputs("put back\n", stderr); });
        std::thread([] { throw std::logic_error("escaped"); }).detach();
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "escaped\nthe process aborts\nput back\n");
}

TEST(FatalSteps, AStepThatNeverEndsDoesNotHoldUpTheAbort) {
  // The death test's own deadline is the bound on a hang here.
  EXPECT_DEATH(
      {
        process::add_fatal_step([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
        process::panic("broken");
      },
      "the process aborts\nthe clean-up before the abort did not finish in time\n");
}

TEST(ExitSteps, RunInOrderBeforeExit) {
  EXPECT_EXIT(
      {
        process::add_exit_step([] { std::fputs("first\n", stderr); });
        process::add_exit_step([] { throw std::runtime_error("a failing step does not stop the exit"); });
        process::add_exit_step([] { std::fputs("second\n", stderr); });
        process::exit(7);
      },
      ::testing::ExitedWithCode(7), "first\nsecond\n");
}

// The arenas glibc's allocator has made so far.
int allocator_arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int n = 0;
  for (size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++n;
  return n;
}

// In a fresh process (the threadsafe death-test style runs the test anew):
// the cap when `limit`, then sixteen threads allocate at once; prints how many
// arenas there are and exits.
void count_arenas_of_sixteen_threads(bool limit) {
  if (limit) process::limit_allocator_arenas();
  std::latch allocated(16), done(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // Volatile, or the compiler drops the allocation as unused.
      void* volatile p = std::malloc(1000);
      static_cast<char*>(p)[0] = 1;
      allocated.count_down();
      done.wait();
      std::free(p);
    });
  }
  allocated.wait();
  std::fprintf(stderr, "arenas: %d\n", allocator_arenas());
  done.count_down();
  for (auto& t : threads) t.join();
  std::exit(0);
}

TEST(AllocatorArenas, AreCappedUnlessTheEnvironmentSetsItsOwnLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(count_arenas_of_sixteen_threads(true), ::testing::ExitedWithCode(0), "arenas: [12]\n");
  // What the cap saves: without it the threads get arenas of their own.
  EXPECT_EXIT(count_arenas_of_sixteen_threads(false), ::testing::ExitedWithCode(0), "arenas: ([3-9]|[1-9][0-9])\n");
  // A limit the user set is theirs: glibc read it at start, ours stays out.
  EXPECT_EXIT(
      {
        ::setenv("MALLOC_ARENA_MAX", "8", 1);
        count_arenas_of_sixteen_threads(true);
      },
      ::testing::ExitedWithCode(0), "arenas: ([3-9]|[1-9][0-9])\n");
#endif
}

}  // namespace
}  // namespace qorl
