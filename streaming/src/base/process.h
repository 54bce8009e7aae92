// Process-wide policies of the streaming command: an unrecoverable internal
// error on any thread reports and aborts the whole process, and every planned
// exit (signal, end of the agent's pipe, fatal start-up error) runs the same
// clean-up steps before leaving with _exit.
#pragma once

#include <chrono>
#include <functional>
#include <source_location>
#include <string_view>

namespace qorl::process {

// Installs the terminate handler: an exception that escapes any thread (a
// runtime worker, a named thread, a coroutine's completion) prints
// "thread '<name>' ..." with its message to standard error, then aborts.
// Idempotent.
void install_abort_policy();

// Reports an internal error with its source location and aborts at once.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Adds a step that panic() and the terminate handler run before the abort,
// after the steps added earlier: for putting back what this process changed
// outside itself that would otherwise outlive it. The steps run on a thread of
// their own and get kFatalStepsLimit between them; the abort comes then even
// when one still waits (say on a server that stopped answering). Other
// threads may have stopped anywhere, so a step must not wait on a lock they
// might hold without a time limit of its own.
void add_fatal_step(std::function<void()> step);
inline constexpr std::chrono::seconds kFatalStepsLimit{3};

// Adds a step that exit() runs before the process ends, after the steps added
// earlier. Steps must be quick and must not call exit() themselves.
void add_exit_step(std::function<void()> step);

// Runs the exit steps once, flushes the log and ends the process with
// _exit(status), so no static object is destroyed under a running thread.
// A second caller (say SIGTERM racing the agent's pipe closing) waits for the
// first one to end the process.
[[noreturn]] void exit(int status);

// Caps the C allocator's arenas at a few, unless the environment sets its
// own limit (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES).
// glibc otherwise gives threads their own arenas, up to eight per core, and
// each arena keeps the high-water mark of what its threads freed: over a long
// run with many short-lived requests the server's memory kept creeping up
// with no byte of it live. Call it first thing in main, before any thread.
void limit_allocator_arenas();

// The calling thread's name, as the system knows it.
std::string thread_name();

}  // namespace qorl::process
