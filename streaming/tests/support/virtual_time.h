// A clock for the desktop layer's waiting steps that only moves when the code
// under test sleeps or waits, so tests of multi-second waits take no time.
#pragma once

#include <poll.h>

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
  // The limits of the descriptor waits, in order.
  std::vector<std::chrono::milliseconds> waits;
  // Runs at each descriptor wait, before the descriptor is looked at.
  std::function<void()> on_wait;

  qorl::mac::Timing timing() {
    return qorl::mac::Timing{[this] { return t; },
                             [this](std::chrono::milliseconds d) {
                               sleeps.push_back(d);
                               if (on_sleep) on_sleep();
                               t += d;
                             },
                             [this](int fd, std::chrono::milliseconds limit) {
                               waits.push_back(limit);
                               if (on_wait) on_wait();
                               // Readable: the wait ends now. Otherwise
                               // nothing came for the whole limit.
                               pollfd p{fd, POLLIN, 0};
                               if (::poll(&p, 1, 0) <= 0) t += limit;
                             }};
  }
};

}  // namespace testsupport
