// The main-thread queue: tasks handed to the thread parked as the main one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/main_queue.h"

namespace qorl {
namespace {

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
