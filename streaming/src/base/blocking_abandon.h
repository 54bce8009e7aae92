// A blocking job whose waiter may give up on it. The job runs on the
// blocking pool like any other; when the awaiting coroutine is cancelled
// (its task aborted), it resumes at once with ABANDONED, and the job,
// which no one can interrupt in a system call, finishes on its own thread
// later; its result is then dropped. A task stuck on a named pipe or a
// hung mount can so always be ended, and whoever waits for the task never
// waits for the call.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "base/blocking.h"
#include "base/runtime.h"

#include <boost/asio/associated_cancellation_slot.hpp>

namespace qorl::rt {

// The error text of a job whose waiter gave up.
inline constexpr std::string_view ABANDONED = "abandoned";

// The waiter of one operation that may end two ways, by its own end or by
// the waiter's cancellation: answered once, by whichever comes first, on the
// waiter's own executor; a later answer is dropped where it is given.
template <class Handler, class T>
struct AnswerOnce {
  explicit AnswerOnce(Handler h) : handler(std::move(h)) {}
  std::mutex mutex;
  std::optional<Handler> handler;
  asio::cancellation_slot slot;

  void answer(T out) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
    }
    auto home = asio::get_associated_executor(*h);
    // Posted, never run inside the canceller or the finisher; the slot is
    // cleared on the waiter's executor before it resumes.
    asio::post(home, [h = std::move(*h), slot = slot, out = std::move(out)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(out));
    });
  }
};

namespace detail {

// Waits for the job on the waiter's executor, without the waiter's
// cancellation, and hands its result on.
template <class F, class R, class Wait>
asio::awaitable<void> run_then_answer(F f, std::shared_ptr<Wait> wait) {
  auto done = co_await blocking(std::move(f));
  wait->answer(std::move(done));
}

}  // namespace detail

// Like blocking(): runs `f()` on the blocking pool and resumes with its
// result; an exception thrown by `f` becomes the error text. Cancelling the
// waiter resumes it at once with the error ABANDONED. `f` must own what it
// touches: it may outlive its waiter.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<Job<R>> blocking_abandonable(F f) {
  auto initiate = [](auto handler, F f) {
    using Wait = AnswerOnce<decltype(handler), Job<R>>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto home = asio::get_associated_executor(handler);
    auto wait = std::make_shared<Wait>(std::move(handler));
    wait->slot = slot;
    if (slot.is_connected()) {
      slot.assign([wait](asio::cancellation_type) { wait->answer(std::string(ABANDONED)); });
    }
    spawn(home, detail::run_then_answer<F, R>(std::move(f), std::move(wait)));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Job<R>)>(initiate, asio::use_awaitable,
                                                                            std::move(f));
}

}  // namespace qorl::rt
