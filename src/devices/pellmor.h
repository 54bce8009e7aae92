// The client side of the Pellmor tunnel relay, which makes a screen share's
// local streaming child reachable from the internet. A tunnel is acquired
// over HTTP, registered on a TCP control connection, and then serves every
// stream the relay opens by joining a fresh connection to the relay with a
// fresh connection to the child's local port.
//
// Every coroutine here runs on a strand (the agent's tasks do): the waits
// that race a timer touch their sockets from both branches of the race.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "devices/devices.h"

namespace kavro::devices {
class HttpClient;
}

namespace kavro::devices::pellmor {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The body of a successful acquire reply.
struct AcquireResponse {
  std::string token;
  std::string hostname;
  uint16_t control_port = 0;
  std::optional<std::string> url;     // the public address without its scheme
  std::optional<std::string> scheme;  // none or empty: "http"
  bool operator==(const AcquireResponse&) const = default;
};

// Reads an acquire reply strictly: a JSON object with the required keys of
// the right types, each key at most once, nothing but white space after it;
// keys it does not know are skipped. The error says what was wrong.
std::variant<AcquireResponse, std::string> read_acquire_response(std::string_view body);

// The acquire URL of a relay base URL: the base without its trailing slashes,
// then "/acquire?mode=http".
std::string acquire_url(std::string_view base);

// `text` in double quotes, with quotes, backslashes and control characters
// escaped by a backslash ("\t", "\r", "\n", "\0", else "\u{1b}").
std::string quote(std::string_view text);

// The relay's control endpoint, copied into every stream relay.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The waits of a tunnel. Tests shorten them; the agent keeps the defaults.
struct Limits {
  // Name resolution and connection to the relay, all addresses together.
  std::chrono::milliseconds connect{10000};
  // The relay's one-line answer to "REGISTER" and to "DATA". The relay may
  // stay silent on an open connection; without a bound a start of a share
  // would wait forever, holding the share lock.
  std::chrono::milliseconds reply{30000};
  // The longest line read from the relay, line feed included. A longer one
  // is an error: a relay that never ends a line must not make us buffer
  // without end.
  size_t line = 64 * 1024;
};

inline constexpr size_t READ_BUFFER = 8 * 1024;

// A TCP connection read through an 8 KiB buffer, a line at a time or in
// chunks; bytes read past a line stay in the buffer for the next read.
class BufferedStream {
 public:
  explicit BufferedStream(tcp::socket socket) : socket_(std::move(socket)), buffer_(READ_BUFFER) {}

  tcp::socket& socket() { return socket_; }
  // One line up to and including its line feed, or what came before the end
  // of the stream ("" when nothing did). A line longer than `limit`, a line
  // that is not valid UTF-8 and a read error are errors.
  asio::awaitable<std::variant<std::string, Error>> read_line(size_t limit);
  // Takes the bytes buffered beyond what has been read.
  std::string take_buffered();

 private:
  tcp::socket socket_;
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;  // the unread bytes of buffer_
};

// Resolves the endpoint and connects to it, trying each address in turn,
// all within `limits.connect`; sets TCP_NODELAY.
asio::awaitable<std::variant<tcp::socket, Error>> connect(Endpoint relay, Limits limits = {});

// Writes `line` and reads the relay's one-line answer, which trimmed must be
// "OK". nullopt on success; else "Pellmor replied" with the quoted answer,
// the I/O error, or the bounded wait's or line limit's error.
asio::awaitable<std::optional<Error>> handshake(BufferedStream& relay, std::string line, Limits limits = {});

// Relays one stream: a connection to the relay greeted with `data_line`,
// then a connection to 127.0.0.1:`local_port`, with bytes copied both ways
// until both directions end. Every failure only ends this stream.
asio::awaitable<void> forward(Endpoint relay, std::string data_line, uint16_t local_port, Limits limits = {});

// One registered tunnel. Dropping it closes the control connection.
struct Tunnel {
  BufferedStream control;
  std::string url;  // the public URL: scheme, "://", address
  std::string token;
  Endpoint relay;
  Limits limits;

  // Acquires a tunnel from the relay at `relay_url` (with the tunnel token,
  // if any, as its bearer; an empty one counts) and registers it.
  static asio::awaitable<std::variant<Tunnel, Error>> open(std::shared_ptr<HttpClient> http, std::string relay_url,
                                                           std::optional<std::string> token, Limits limits = {});
  // Serves the relay's streams to `local_port` until the control connection
  // ends, a control line is unreadable, or the task is cancelled; then every
  // running relay is aborted and the control connection closed. Nothing is
  // reported.
  static asio::awaitable<void> serve(Tunnel tunnel, uint16_t local_port);
};

}  // namespace kavro::devices::pellmor
