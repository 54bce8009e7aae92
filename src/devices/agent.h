// `kavro devices start`: with the device's credentials the agent long-polls
// the device API for requests, runs each one in a task of its own and posts
// its answer, reports its state through the event output, backs off while
// the service cannot be reached, and ends on the exit signal or when the
// service says the device was removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "devices/credentials.h"
#include "devices/events.h"
#include "devices/http_client.h"
#include "devices/protocol.h"
#include "devices/screen.h"
#include "devices/tasks.h"

namespace kavro::devices::agent {

inline constexpr std::chrono::seconds POLL_WAIT{25};         // asked of the service after a success
inline constexpr std::chrono::seconds EXCHANGE_LIMIT{300};   // a poll or an answer, whole
inline constexpr std::chrono::seconds FIRST_BACKOFF{1};
inline constexpr std::chrono::seconds MAX_BACKOFF{30};
// A poll reply carries a request whole, a file to write among them (as
// base64, a third larger than the file): up to this much is taken.
inline constexpr size_t POLL_MAX_BODY = size_t(1) << 30;

struct Removed {};
using PollOutcome = std::variant<protocol::PollResponse, Removed, Error>;

class DeviceAgent {
 public:
  DeviceAgent(std::shared_ptr<HttpClient> http, protocol::StoredDevice device, std::string app_version,
              EventOutput events, std::shared_ptr<Clock> clock, const boost::asio::any_io_executor& ex);

  // Runs until `exit` fires (0) or the device is removed (1). Never fails:
  // every error feeds the back-off.
  boost::asio::awaitable<uint8_t> run(std::shared_ptr<ExitSignal> exit);

  const DeviceStatus& status() const { return status_; }

 private:
  // Wrapped so that racing it keeps its variant whole.
  struct Polled {
    PollOutcome outcome;
  };
  boost::asio::awaitable<Polled> poll(std::chrono::seconds wait);
  void emit_status() const { (*events_)(AgentEvent::of_status(status_)); }

  protocol::StoredDevice device_;
  std::string app_version_;
  DeviceStatus status_;
  std::shared_ptr<HttpClient> http_;
  EventOutput events_;
  std::shared_ptr<screen::Screen> screen_;
  std::shared_ptr<Clock> clock_;
  boost::asio::any_io_executor ex_;
};

// One request's task: the expiry check, the operation read, logged and run,
// and its answer posted (whatever comes back is ignored).
boost::asio::awaitable<void> handle(protocol::DeviceRequest request, std::shared_ptr<HttpClient> http,
                                    protocol::StoredDevice device, std::string app_version, EventOutput events,
                                    std::shared_ptr<screen::Screen> screen, std::shared_ptr<Clock> clock);

}  // namespace kavro::devices::agent
