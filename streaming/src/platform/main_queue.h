// The main thread's task queue. The main thread parks here for the life of the
// process; other threads hand it work that must run on the main thread and
// wait for it.
#pragma once

#include <functional>

namespace qorl::platform {

// Runs `task` on the main thread and returns when it has run. Runs it inline
// when called on the main thread itself. Before the main thread parks, tasks
// wait until it does.
void run_on_main_sync(const std::function<void()>& task);

// Makes the calling thread the main thread and runs queued tasks one at a time,
// for ever.
[[noreturn]] void park_main_thread();

}  // namespace qorl::platform
