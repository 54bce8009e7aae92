#include "platform/x11/pulse.h"

#include <algorithm>

#include <fmt/format.h>
#include <pulse/error.h>

namespace qorl::platform::pulse {

void DropContext::operator()(pa_context* c) const {
  pa_context_set_state_callback(c, nullptr, nullptr);
  pa_context_set_subscribe_callback(c, nullptr, nullptr);
  pa_context_disconnect(c);
  pa_context_unref(c);
}

void DropStream::operator()(pa_stream* s) const {
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  // Only a connected stream may be disconnected (libpulse asserts otherwise).
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (st == PA_STREAM_CREATING || st == PA_STREAM_READY) pa_stream_disconnect(s);
  pa_stream_unref(s);
}

bool run_until(pa_mainloop* loop, Clock::time_point deadline, const std::function<bool()>& done,
               const std::function<bool()>& cancelled) {
  while (!done()) {
    if (cancelled && cancelled()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // At most 100 ms at a time, so a cancel that comes without a wake-up is
    // still seen.
    if (pa_mainloop_prepare(loop, int(std::min<int64_t>(left.count(), 100'000))) < 0) return done();
    if (pa_mainloop_poll(loop) < 0) return done();
    if (pa_mainloop_dispatch(loop) < 0) return done();
  }
  return true;
}

std::variant<ContextPtr, Failure> connect(pa_mainloop* loop, const char* client_name,
                                          const std::function<bool()>& cancelled) {
  ContextPtr c(pa_context_new(pa_mainloop_get_api(loop), client_name));
  if (!c) return Failure{PA_ERR_INTERNAL, "cannot make a PulseAudio context"};
  if (pa_context_connect(c.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return context_failure(c.get(), "cannot connect to PulseAudio");
  auto settled = [&] {
    const pa_context_state_t st = pa_context_get_state(c.get());
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  };
  run_until(loop, Clock::now() + kRequestLimit, settled, cancelled);
  if (pa_context_get_state(c.get()) == PA_CONTEXT_READY) return c;
  if (!settled()) return Failure{PA_ERR_TIMEOUT, "cannot connect to PulseAudio: no answer within 5 s"};
  return context_failure(c.get(), "cannot connect to PulseAudio");
}

Failure context_failure(pa_context* c, const std::string& doing) {
  int code = pa_context_errno(c);
  if (code == PA_OK) code = PA_ERR_UNKNOWN;
  return Failure{code, fmt::format("{}: {}", doing, pa_strerror(code))};
}

bool wait_operation(pa_mainloop* loop, pa_context* c, pa_operation* op) {
  if (!op) return false;
  return run_until(loop, Clock::now() + kRequestLimit, [&] {
    return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !PA_CONTEXT_IS_GOOD(pa_context_get_state(c));
  }) && pa_operation_get_state(op) == PA_OPERATION_DONE;
}

}  // namespace qorl::platform::pulse
