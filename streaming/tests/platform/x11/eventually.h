// Waiting in the X platform's tests: a condition polled until it holds or a
// generous deadline passes (never a timed assertion).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace x11test {

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds within = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace x11test
