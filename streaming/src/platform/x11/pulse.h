// PulseAudio for the X backend: owning types for libpulse's handles and a
// bounded way to connect and wait. Each user runs its own pa_mainloop on one
// thread and touches its PulseAudio objects only there; other threads reach
// it through pa_mainloop_wakeup. Every wait here has a deadline, so a server
// that is gone, or hangs, costs a caller seconds at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <pulse/context.h>
#include <pulse/subscribe.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/stream.h>

namespace qorl::platform::pulse {

using Clock = std::chrono::steady_clock;

// How long connecting and each request to the server may take.
inline constexpr auto kRequestLimit = std::chrono::seconds(5);

template <auto F>
struct Free {
  void operator()(auto* p) const { F(p); }
};
using MainloopPtr = std::unique_ptr<pa_mainloop, Free<pa_mainloop_free>>;
using OperationPtr = std::unique_ptr<pa_operation, Free<pa_operation_unref>>;

// Dropping a context or stream disconnects it first and clears its
// callbacks, so nothing calls back into an owner that is going away.
struct DropContext {
  void operator()(pa_context* c) const;
};
struct DropStream {
  void operator()(pa_stream* s) const;
};
using ContextPtr = std::unique_ptr<pa_context, DropContext>;
using StreamPtr = std::unique_ptr<pa_stream, DropStream>;

// A failure: PulseAudio's error number (PA_ERR_*) and a text for people.
struct Failure {
  int code = 0;
  std::string text;
};

// The source a capture of `device` records: "" and "output.monitor" mean the
// monitor of the default sink, what the computer plays.
inline std::string source_name(const std::string& device) {
  return device.empty() || device == "output.monitor" ? "@DEFAULT_MONITOR@" : device;
}

// Runs `loop` until `done()` holds, the deadline passes or `cancelled()`
// does; returns done().
bool run_until(pa_mainloop* loop, Clock::time_point deadline, const std::function<bool()>& done,
               const std::function<bool()>& cancelled = {});

// Connects to the server of PULSE_SERVER (or the default one; never starts
// a server) as `client_name`, within kRequestLimit.
std::variant<ContextPtr, Failure> connect(pa_mainloop* loop, const char* client_name,
                                          const std::function<bool()>& cancelled = {});

// The server connection's failure as a text: "Connection terminated".
Failure context_failure(pa_context* c, const std::string& doing);

// Waits for an operation to finish (kRequestLimit); false when it did not.
bool wait_operation(pa_mainloop* loop, pa_context* c, pa_operation* op);

}  // namespace qorl::platform::pulse
