// Test programs have no main thread parked in the main task queue, as the
// real program does; code that hands work to it (the keyboard-layout read)
// would wait for ever. This parks a thread of the test program there once.
#pragma once

#include <mutex>
#include <thread>

#include "platform/main_queue.h"

namespace testsupport {

inline void park_main_thread_once() {
  static std::once_flag once;
  // Detached: it runs queued tasks until the test program ends.
  std::call_once(once, [] { std::thread([] { qorl::platform::park_main_thread(); }).detach(); });
}

}  // namespace testsupport
