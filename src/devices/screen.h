// The device agent's screen sharing: its single slot for a running share,
// whose lock makes starts and stops take turns, and the streaming child's
// side of a share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "devices/child.h"
#include "devices/devices.h"
#include "devices/events.h"
#include "devices/streaming_child.h"
#include "devices/tasks.h"

namespace kavro::devices {
class HttpClient;
}

namespace kavro::devices::screen {

// A lock whose waiters are coroutines, served in the order they asked.
class AsyncLock {
 public:
  explicit AsyncLock(const boost::asio::any_io_executor& ex) : slot_(ex, 1) {}

  class Held {
   public:
    explicit Held(AsyncLock* lock) : lock_(lock) {}
    Held(Held&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_) lock_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    AsyncLock* lock_;
  };

  boost::asio::awaitable<Held> lock();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// The share's JSON result: {"url","authenticated","width","height"}, the
// size null when none was read.
nlohmann::ordered_json share_result(const std::string& url, const std::optional<Size>& size, bool authenticated);

// The agent's one screen-sharing slot. A start reuses the running share when
// it can, else ends it and builds a new one (tunnel first, then the child);
// a watch ends a share that went idle, lost its child or its tunnel.
class Screen {
 public:
  static constexpr std::chrono::seconds IDLE{150};

  Screen(std::shared_ptr<HttpClient> http, const boost::asio::any_io_executor& ex,
         CommandBuilder command = qorl_command, std::chrono::milliseconds idle = IDLE, LineWriter log = stderr_writer());

  // Shares the screen through the relay at `pellmor_url`; the share's result
  // or the error chain.
  boost::asio::awaitable<std::variant<nlohmann::ordered_json, Error>> start(std::string pellmor_url,
                                                                           std::optional<std::string> token);
  // Ends the running share, if any; waits behind a start in progress.
  boost::asio::awaitable<void> stop();

 private:
  // Dropped in this order: the child killed, the tunnel task aborted (which
  // closes the relay's control connection), the watch aborted.
  struct Share {
    TaskHandle watch;
    TaskHandle tunnel;
    std::string url;
    std::string pellmor_url;  // as the request gave it, untrimmed
    std::chrono::steady_clock::time_point last_used;
    std::optional<Size> size;
    bool authenticated = false;
    child::Child child;
  };
  struct Slot {
    explicit Slot(const boost::asio::any_io_executor& ex) : lock(ex) {}
    AsyncLock lock;
    std::optional<Share> share;  // under lock
  };

  static boost::asio::awaitable<void> watch(std::weak_ptr<Slot> slot, std::chrono::milliseconds idle);
  static bool running(Share& share);

  std::shared_ptr<HttpClient> http_;
  boost::asio::any_io_executor ex_;
  CommandBuilder command_;
  std::chrono::milliseconds idle_;
  LineWriter log_;
  std::shared_ptr<Slot> slot_;
};

// Thread body for a streaming process started by the device agent: reads and
// discards `fd` (standard input) in chunks of up to 64 bytes until end of file
// or a read error, then calls `exit_process(0)`, which never returns.
[[noreturn]] void stop_with_agent(int fd, const std::function<void(int)>& exit_process);

}  // namespace kavro::devices::screen
