// A one-shot value between threads whose receiver is a coroutine: the sender
// (any thread) hands over one value or, by going away unsent, says none will
// come; the receiver waits on the runtime with a time limit, holding no
// thread while it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qorl::oneshot {

namespace asio = boost::asio;

// The value's slot, and a signal that wakes the receiver once it is filled
// or will never be.
template <class T>
struct State {
  explicit State(const asio::any_io_executor& ex) : wake(ex, 1) {}
  std::mutex mutex;
  std::optional<T> value;
  bool taken = false;  // a value was sent (it may have been read since)
  std::atomic<bool> unwanted{false};  // the receiver is gone: nobody reads a value
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Sender() { close(); }

  // Hands `v` over; false when a value was sent already. Never blocks.
  bool send(T v) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->taken) return false;
      s_->value = std::move(v);
      s_->taken = true;
    }
    s_->wake.try_send(boost::system::error_code{});
    return true;
  }

  // Whether a value would still be read: false once the receiver is gone,
  // so a sender can skip making a value nobody waits for.
  bool wanted() const { return s_ && !s_->unwanted; }

 private:
  // Gone unsent: the receiver learns at once that nothing comes.
  void close() {
    if (s_) s_->wake.try_send(boost::system::error_code{});
    s_.reset();
  }
  std::shared_ptr<State<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value, or nullopt when the sender went away unsent or `limit` passed.
  asio::awaitable<std::optional<T>> recv(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Named first: g++ 12 mishandles temporaries that live in a co_await expression.
    auto either = s_->wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(either);
    std::lock_guard lock(s_->mutex);
    co_return std::exchange(s_->value, std::nullopt);
  }

 private:
  void drop() {
    if (s_) s_->unwanted = true;
    s_.reset();
  }
  std::shared_ptr<State<T>> s_;
};

// A pair whose receiver's wake-ups run on `ex`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make(const asio::any_io_executor& ex) {
  auto s = std::make_shared<State<T>>(ex);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qorl::oneshot
