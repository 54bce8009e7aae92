// A multi-producer channel between threads. Unbounded channels never block a
// sender; a bounded one makes a send wait while it is full. A send fails only
// when the receiving side is gone. The receiver waits with a deadline or
// without one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qorl::chan {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable space;  // bounded channels: room for one more
  std::deque<T> items;
  size_t capacity = 0;  // 0: unbounded
  size_t senders = 0;
  bool receiver_alive = true;
  // Called, under the lock, when an item arrives or the last sender leaves
  // (a receiver that waits elsewhere than on `ready`, such as a coroutine).
  std::function<void()> wake;
};

// How a send with patience went.
enum class Sent { ok, closed, timed_out };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `v`; false (and `v` is dropped) when the receiver is gone.
  bool send(T v) const { return send_within(std::move(v), std::nullopt) == Sent::ok; }

  // As send, waiting at most `patience` for room in a bounded channel.
  Sent send_within(T v, std::optional<std::chrono::milliseconds> patience) const {
    if (!s_) return Sent::closed;
    std::unique_lock lock(s_->mutex);
    if (s_->capacity) {
      auto room = [&] { return s_->items.size() < s_->capacity || !s_->receiver_alive; };
      if (!patience) {
        s_->space.wait(lock, room);
      } else if (!s_->space.wait_for(lock, *patience, room)) {
        return Sent::timed_out;
      }
    }
    if (!s_->receiver_alive) return Sent::closed;
    s_->items.push_back(std::move(v));
    s_->ready.notify_one();
    if (s_->wake) s_->wake();
    return Sent::ok;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    if (--s_->senders == 0) {
      s_->ready.notify_all();
      if (s_->wake) s_->wake();
    }
    s_.reset();
  }
  std::shared_ptr<State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next item; nullopt when every sender is gone and nothing is queued,
  // or when `timeout` passes first.
  std::optional<T> recv(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock lock(s_->mutex);
    auto ready = [&] { return !s_->items.empty() || s_->senders == 0; };
    if (timeout) {
      if (!s_->ready.wait_for(lock, *timeout, ready)) return std::nullopt;
    } else {
      s_->ready.wait(lock, ready);
    }
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    if (s_->capacity) s_->space.notify_one();
    return v;
  }
  std::optional<T> try_recv() { return recv(std::chrono::milliseconds(0)); }
  // Nothing waiting and no sender left: nothing can ever arrive.
  bool disconnected() const {
    std::lock_guard lock(s_->mutex);
    return s_->items.empty() && s_->senders == 0;
  }

 private:
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    s_->items.clear();
    s_->space.notify_all();
  }
  std::shared_ptr<State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel holding at most `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  auto s = std::make_shared<State<T>>();
  s->capacity = capacity ? capacity : 1;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qorl::chan
