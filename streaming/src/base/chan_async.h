// A bounded channel whose senders are threads that may block (the blocking
// pool) and whose one receiver is a coroutine: it waits on the runtime,
// holding no thread, while the senders wait for room.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/chan.h"

namespace qorl::chan {

namespace asio = boost::asio;

template <class T>
class AsyncReceiver {
 public:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  AsyncReceiver(Receiver<T> rx, std::shared_ptr<Wake> wake) : rx_(std::move(rx)), wake_(std::move(wake)) {}

  // The next item; nullopt once every sender is gone and nothing is queued.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = rx_.try_recv()) co_return v;
      if (rx_.disconnected()) co_return std::nullopt;
      // A wake-up sent since the two checks above is kept, so none is lost.
      co_await wake_->async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  Receiver<T> rx_;
  std::shared_ptr<Wake> wake_;
};

// A channel holding at most `capacity` items whose receiver's wake-ups run on `ex`.
template <class T>
std::pair<Sender<T>, AsyncReceiver<T>> bounded_async(const asio::any_io_executor& ex, size_t capacity) {
  auto wake = std::make_shared<typename AsyncReceiver<T>::Wake>(ex, 1);
  auto s = std::make_shared<State<T>>();
  s->capacity = capacity ? capacity : 1;
  // Weak: the state must not keep the receiver's wake-up (and its executor) alive.
  s->wake = [weak = std::weak_ptr(wake)] {
    if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
  };
  return {Sender<T>(s), AsyncReceiver<T>(Receiver<T>(s), std::move(wake))};
}

}  // namespace qorl::chan
