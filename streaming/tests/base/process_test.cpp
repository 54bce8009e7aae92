#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "base/runtime.h"
#include "platform/main_queue.h"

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
      "thread 'test-worker' panicked:\nstd::runtime_error: coroutine broke");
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
      "thread 'capture' panicked:\nstd::logic_error: capture broke");
}

TEST(AbortPolicy, PanicNamesItsLocation) {
  EXPECT_DEATH(process::panic("failed to spawn thread"),
               "panicked at .*process_test.cpp:[0-9]+:\nfailed to spawn thread");
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  rt::Runtime runtime(2, "test-worker");
  auto answer = []() -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(runtime.block_on(answer()), 42);
  auto broken = []() -> asio::awaitable<int> {
    throw std::runtime_error("no");
    co_return 0;
  };
  EXPECT_THROW(runtime.block_on(broken()), std::runtime_error);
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

TEST(MainQueue, RunsTasksOnTheParkedThread) {
  // Only one thread can ever be the main thread in a process: use a death-test child.
  EXPECT_EXIT(
      {
        std::thread::id parked_id;
        std::thread parked([&] {
          parked_id = std::this_thread::get_id();
          platform::park_main_thread();
        });
        parked.detach();
        std::thread::id ran_on;
        platform::run_on_main_sync([&] { ran_on = std::this_thread::get_id(); });
        bool same = ran_on == parked_id;
        // Inline on the main thread itself, so a nested call cannot deadlock.
        bool nested = false;
        platform::run_on_main_sync([&] { platform::run_on_main_sync([&] { nested = true; }); });
        bool threw = false;
        try {
          platform::run_on_main_sync([] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
          threw = true;
        }
        std::_Exit(same && nested && threw ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace qorl
