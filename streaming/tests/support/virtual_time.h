// A clock for the desktop layer's waiting steps that only moves when the code
// under test sleeps, so tests of multi-second waits take no time.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "mac/settings.h"

namespace testsupport {

struct VirtualTime {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::chrono::milliseconds> sleeps;
  // Runs at each sleep, before the clock moves on.
  std::function<void()> on_sleep;

  qorl::mac::Timing timing() {
    return qorl::mac::Timing{[this] { return t; },
                             [this](std::chrono::milliseconds d) {
                               sleeps.push_back(d);
                               if (on_sleep) on_sleep();
                               t += d;
                             }};
  }
};

}  // namespace testsupport
