// Listening and serving: binding the address, the accept loops for plain
// HTTP and HTTPS, and each connection's protocol (HTTP/1.1 with Beast, or
// HTTP/2 when the client's first bytes are the HTTP/2 preface).
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http.h"
#include "server/tls.h"

namespace qorl::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connection limits that keep a slow or hostile client from holding a
// connection for ever.
struct ConnLimits {
  std::chrono::milliseconds header_timeout{30000};  // each request's head, and idle keep-alive
  std::chrono::milliseconds body_timeout{30000};    // reading a (small) request body
  std::chrono::milliseconds tls_handshake{10000};
  // A streamed reply (a download) whose client takes nothing for this long
  // is given up.
  std::chrono::milliseconds send_idle{60000};
  size_t header_limit = 16 * 1024;
};

// Resolves `addr` with `port` and binds the first address that binds; the
// error text ("bind: ...") when none does. "::" takes IPv4 clients as well;
// any other IPv6 address only IPv6 ones.
std::variant<tcp::acceptor, std::string> bind(asio::io_context& io, const std::string& addr, uint16_t port);

// Plain HTTP: accepts for ever, one task per connection on its own strand.
// On HTTP/1.1 a request without a body whose client closes or breaks the
// connection before the answer has its handler cancelled (HTTP/2: see
// http2.h).
asio::awaitable<void> serve_plain(tcp::acceptor acceptor, http::Handler handler, ConnLimits limits = {});

// HTTPS: the same behind a TLS handshake with the shared configuration.
asio::awaitable<void> serve_tls(tcp::acceptor acceptor, tls::Config config, http::Handler handler,
                                ConnLimits limits = {});

}  // namespace qorl::server
