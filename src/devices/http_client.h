// The device agent's HTTP client, on libcurl: http and https only, the
// system's certificate checks always on, no redirects followed, the proxy
// variables read here (either letter case, and NO_PROXY) and set on each
// request, no diagnostic output (a token never reaches a log or an error).
// A request runs on the blocking pool and can be cancelled from elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "devices/devices.h"

namespace kavro::devices {

inline constexpr std::string_view USER_AGENT = "kavro-cli/0.3.0";

struct HttpRequest {
  std::string method = "GET";             // "GET" or "POST"
  std::string url;
  std::optional<std::string> bearer;      // Authorization: Bearer <token>
  std::optional<std::string> json_body;   // sent with Content-Type: application/json
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange; none: no limit
  bool read_body = true;                  // false: the reply's body is not kept
  std::optional<std::string> content_type;  // without a body: the type announced anyway
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// Set from any thread; a request in flight ends soon after with an error.
class Cancel {
 public:
  void cancel() { flag_ = true; }
  bool cancelled() const { return flag_; }

 private:
  std::atomic<bool> flag_{false};
};

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30000};
  size_t max_body = 16u << 20;  // a reply body larger than this is an error
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings) : settings_(settings) {}

  // The reply, or the transport error (its text says what failed, never a
  // header value).
  std::variant<HttpReply, Error> send_blocking(const HttpRequest& request, const Cancel* cancel = nullptr) const;
  // The same on the blocking pool, awaited. Cancelling the waiter (say the
  // poll that lost a race) answers it at once and abandons the transfer.
  boost::asio::awaitable<std::variant<HttpReply, Error>> send(HttpRequest request) const;

 private:
  HttpSettings settings_;
};

// The one client of a command: libcurl set up once for the process.
std::variant<std::shared_ptr<HttpClient>, Error> http_client(HttpSettings settings = {});

// The proxy a request to `url` goes through according to the environment
// (HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy for http, then
// ALL_PROXY/all_proxy; the lower-case name first), and NO_PROXY/no_proxy.
struct ProxyChoice {
  std::string proxy;     // "" for none
  std::string no_proxy;  // as given
};
ProxyChoice proxy_for(std::string_view url);

}  // namespace kavro::devices
