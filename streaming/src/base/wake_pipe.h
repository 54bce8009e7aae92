// Wake pipes: how one thread wakes another that sleeps in poll(). The hub
// wakes the capture loop through one, the capture stream its reader.
#pragma once

#include <utility>
#include <variant>

namespace qorl::hub {

// A non-blocking, close-on-exec pipe: (read end, write end), or the errno.
std::variant<std::pair<int, int>, int> wake_pipe();

// Waits until `a` (or `b`, when not -1) is readable or `timeout_ms` passes
// (negative: no limit). Errors and interruptions just return; callers re-check.
void wait_any(int a, int b, int timeout_ms);

// Writes one wake byte to `fd`, ignoring errors.
void wake_fd(int fd);

// Empties a non-blocking wake pipe's read end `fd`.
void drain_fd(int fd);

}  // namespace qorl::hub
