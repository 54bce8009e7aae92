// The device agent's HTTP client, on libcurl: http and https only, the
// system's certificate checks always on, no redirects followed, the proxy
// variables read here (either letter case, and NO_PROXY) and set on each
// request, no diagnostic output (a token never reaches a log or an error).
//
// Every exchange runs on one curl multi handle driven by the runtime's
// reactor: curl's sockets are watched by Asio and its time-outs by a timer,
// so an exchange holds no thread while it waits, however long the service
// takes. Cancelling the awaiting coroutine removes its transfer at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "devices/devices.h"

namespace kavro::devices {

inline constexpr std::string_view USER_AGENT = "kavro-cli/0.3.0";

// The largest reply body kept unless a request says otherwise.
inline constexpr size_t DEFAULT_MAX_BODY = size_t(16) << 20;

struct HttpRequest {
  std::string method = "GET";             // "GET" or "POST"
  std::string url;
  std::optional<std::string> bearer;      // Authorization: Bearer <token>
  std::optional<std::string> json_body;   // sent with Content-Type: application/json
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange; none: no limit
  bool read_body = true;                  // false: the reply's body is not kept
  std::optional<std::string> content_type;  // without a body: the type announced anyway
  std::optional<size_t> max_body;         // a larger reply body is an error; none: the client's
  // The body of a reply whose status is not 2xx is not waited for: the
  // exchange ends with the head, its connection closed.
  bool body_only_on_success = false;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// A 2xx status.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30000};
  size_t max_body = DEFAULT_MAX_BODY;  // a reply body larger than this is an error
};

class CurlEngine;

class HttpClient {
 public:
  HttpClient(const boost::asio::any_io_executor& ex, HttpSettings settings);

  // The reply, or the transport error (its text says what failed, never a
  // header value). Any number may run at once. Cancelling the waiter (say
  // the poll that lost a race) answers it at once with "the request was
  // cancelled" and drops the transfer and its connection.
  boost::asio::awaitable<std::variant<HttpReply, Error>> send(HttpRequest request) const;

 private:
  friend std::variant<std::shared_ptr<HttpClient>, Error> http_client(const boost::asio::any_io_executor& ex,
                                                                      HttpSettings settings);
  HttpSettings settings_;
  std::shared_ptr<CurlEngine> engine_;
};

// The one client of a command, its transfers driven by `ex`'s reactor;
// libcurl is set up once for the process.
std::variant<std::shared_ptr<HttpClient>, Error> http_client(const boost::asio::any_io_executor& ex,
                                                             HttpSettings settings = {});

// The proxy a request to `url` goes through according to the environment
// (HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy for http, then
// ALL_PROXY/all_proxy; the lower-case name first), and NO_PROXY/no_proxy.
struct ProxyChoice {
  std::string proxy;     // "" for none
  std::string no_proxy;  // as given
};
ProxyChoice proxy_for(std::string_view url);

}  // namespace kavro::devices
