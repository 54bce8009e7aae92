#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace qorl
