// The server's view of one HTTP exchange, the same for HTTP/1.1 (Beast) and
// HTTP/2 (nghttp2): a request with its head and a body the route may read,
// and a response whose body is a shared buffer (never copied per request).
// Routes and middleware are plain functions from Request to Response.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace qorl::http {

namespace asio = boost::asio;

// Header fields in the order received; names as sent (HTTP/2 sends them in
// lower case). Lookups ignore ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The request body, read only by routes that take one. The connection knows
// whether it was read: a body left unread makes an HTTP/1.1 connection close
// after the response.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body when it is at most `limit` bytes; nullopt when it is
  // larger (nothing more is read; the connection will close) or the peer
  // failed or went away mid-body.
  virtual asio::awaitable<std::optional<std::string>> read_all(size_t limit) = 0;
  // The body piece by piece, as it arrives, for a body of any size (an
  // upload): the next bytes; an empty text once the body is complete;
  // nullopt when the peer failed, went away or sent nothing for `idle`.
  // Not for a body already read with read_all.
  virtual asio::awaitable<std::optional<std::string>> next(std::chrono::milliseconds idle) = 0;
};

struct Request {
  std::string method;     // "GET", "HEAD", ...
  std::string target;     // as received: "/path?query" (origin form)
  std::string authority;  // HTTP/2 ":authority", or the authority of an absolute-form target; else ""
  Headers headers;
  std::shared_ptr<BodyReader> body;  // null when the request has no body
  // The connection can be handed over for a WebSocket (HTTP/1.1 only).
  bool can_upgrade = false;

  std::string_view path() const;   // target up to "?" ("/" when empty)
  std::string_view query() const;  // after the first "?", without it; "" when none
  // The first value of a header, by name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // Whether the request announced a body (Content-Length > 0, chunked, or HTTP/2 data).
  bool has_body() const { return body != nullptr; }
};

// A WebSocket upgrade accepted by a route: the HTTP/1.1 connection hands its
// stream over. Set only on a 101 reply; the connection layer does the
// handshake and calls the session. Opaque here.
struct Upgrade;

// A body made while it is sent (a file, a zipped folder). The connection
// asks for the next chunk only once the previous one has been handed to the
// transport, so a slow client slows the source down.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next bytes; an empty text ends the body; nullopt breaks the transfer
  // off (HTTP/1.1 closes the connection, HTTP/2 resets the stream).
  virtual asio::awaitable<std::optional<std::string>> next() = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  // The body: a view into data kept alive by `owner` (or static data, with
  // no owner). A HEAD reply sends the headers of the GET reply, without body.
  std::shared_ptr<const void> owner;
  std::string_view body;
  // Instead of `body`: a body made while it is sent, with its length when it
  // is known beforehand (else HTTP/1.1 sends it chunked). A source that gives
  // more or fewer bytes than that length breaks the transfer off rather than
  // send a body other than the one announced. HEAD never reads the source.
  std::shared_ptr<BodySource> source;
  std::optional<uint64_t> length;
  // Close the connection after this reply (HTTP/1.1).
  bool close = false;
  std::shared_ptr<Upgrade> upgrade;

  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// A reply with its own copy of `text` as the body.
Response text_response(unsigned status, std::string content_type, std::string text);
// {"error": message} as compact JSON (Content-Type application/json).
Response json_error(unsigned status, const std::string& message);
// A reply whose body is static data or a shared buffer.
Response shared_response(unsigned status, std::string content_type, std::shared_ptr<const std::string> body);
Response static_response(unsigned status, std::string content_type, std::string_view body);

using Handler = std::function<asio::awaitable<Response>(Request)>;

// Runs `handler(req)` as a coroutine of its own on `ex`. A terminal
// cancellation emitted on `slot`'s signal abandons it (its client went
// away): whatever it waits for is cancelled, and it ends at that wait.
// `done` is called on `ex` once it has ended, with its response, or with
// nothing when it ended by that cancellation. Any other exception escapes,
// as from rt::spawn.
void start_handler(const asio::any_io_executor& ex, const Handler& handler, Request req,
                   asio::cancellation_slot slot, std::function<void(std::optional<Response>)> done);
// Middleware: a layer around the next handler.
using Layer = std::function<asio::awaitable<Response>(Request, const Handler& next)>;
Handler wrap(Handler inner, Layer layer);

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

}  // namespace qorl::http
