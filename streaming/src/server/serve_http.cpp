#include "server/serve_http.h"

#include <array>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "http/ws_upgrade.h"
#include "server/http2.h"

namespace qorl::server {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- HTTP/1.1 ----

// The body of an HTTP/1.1 request, read on demand by the route from the same
// stream and buffer the head came from.
template <class Stream>
class H1Body final : public http::BodyReader {
 public:
  H1Body(Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::empty_body>& head,
         const ConnLimits& limits)
      : stream_(stream), buffer_(buffer), head_(head), limits_(limits) {}

  asio::awaitable<std::optional<std::string>> read_all(size_t limit) override {
    if (used_) co_return std::nullopt;
    used_ = true;
    // The parser checks a declared length against its limit only while it
    // reads the head, which is already behind us.
    if (auto declared = head_.content_length(); declared && *declared > limit) co_return std::nullopt;
    if (!co_await continue_if_expected()) co_return std::nullopt;
    bhttp::request_parser<bhttp::string_body> parser(std::move(head_));
    parser.body_limit(limit);
    beast::get_lowest_layer(stream_).expires_after(limits_.body_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, use_tuple);
    if (ec) co_return std::nullopt;
    complete_ = true;
    co_return std::move(parser.get().body());
  }

  asio::awaitable<std::optional<std::string>> next(std::chrono::milliseconds idle) override {
    if (!pieces_) {
      if (used_) co_return std::nullopt;
      used_ = true;
      if (!co_await continue_if_expected()) co_return std::nullopt;
      pieces_.emplace(std::move(head_));
      pieces_->body_limit(boost::none);  // the route keeps its own limit
      // Room for large reads: the parser reads no more than the buffer holds.
      buffer_.reserve(kRead);
    }
    if (failed_) co_return std::nullopt;
    // Fills a whole piece when the body has that much: one small read after
    // another would hand the route (and the disk) a few kilobytes at a time.
    std::string piece(kPiece, '\0');
    size_t filled = 0;
    while (filled < piece.size() && !pieces_->is_done()) {
      auto& body = pieces_->get().body();
      body.data = piece.data() + filled;
      body.size = piece.size() - filled;
      beast::get_lowest_layer(stream_).expires_after(idle);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *pieces_, use_tuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        co_return std::nullopt;
      }
      filled = piece.size() - pieces_->get().body().size;
    }
    if (pieces_->is_done()) complete_ = true;
    if (filled == 0) co_return std::string();
    piece.resize(filled);
    co_return piece;
  }

  bool complete() const { return complete_; }

 private:
  // Pieces of at most this size: a big read is cheap, and one piece is
  // all an upload holds in memory.
  static constexpr size_t kPiece = 256 * 1024;
  static constexpr size_t kRead = 64 * 1024;

  // A client that asked to be told before it sends the body ("Expect:
  // 100-continue", as curl does for large uploads) is told now, when the
  // body is wanted; false when that cannot be written.
  asio::awaitable<bool> continue_if_expected() {
    const auto expect = head_.get()[bhttp::field::expect];
    if (!http::iequals(expect, "100-continue")) co_return true;
    beast::get_lowest_layer(stream_).expires_after(limits_.header_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), use_tuple);
    co_return !ec;
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::empty_body>& head_;
  const ConnLimits& limits_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> pieces_;
  bool used_ = false;
  bool complete_ = false;
  bool failed_ = false;
};

http::Response plain_error(unsigned status, std::string_view text) {
  http::Response r = http::static_response(status, "text/plain; charset=utf-8", text);
  r.close = true;
  return r;
}

// The connection ends after a streamed body that broke off or did not match
// its announced length: the client must see an incomplete reply, never a
// wrong one.
const error_code kBodyBroken = make_error_code(boost::system::errc::io_error);

// Writes all of `buffers`; gives up when the peer takes nothing for `idle`
// (each write that moves bytes starts the time again).
template <class Stream, class Buffers>
asio::awaitable<error_code> write_all(Stream& stream, const Buffers& buffers, std::chrono::milliseconds idle) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    beast::get_lowest_layer(stream).expires_after(idle);
    auto [ec, n] = co_await stream.async_write_some(rest, use_tuple);
    if (ec) co_return ec;
    rest.consume(n);
  }
  co_return error_code{};
}

template <class Stream>
asio::awaitable<error_code> write_streamed(Stream& stream, const http::Response& res, bool head_only,
                                           bool keep_alive, const ConnLimits& limits) {
  bhttp::response<bhttp::empty_body> msg;
  msg.result(res.status);
  msg.version(11);
  for (const auto& [k, v] : res.headers) msg.insert(k, v);
  if (res.length) {
    msg.content_length(*res.length);
  } else {
    msg.chunked(true);
  }
  msg.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr(msg);
  beast::get_lowest_layer(stream).expires_after(limits.header_timeout);
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
  if (ec || head_only) co_return ec;

  uint64_t sent = 0;
  for (;;) {
    beast::get_lowest_layer(stream).expires_never();
    std::optional<std::string> chunk = co_await res.source->next();
    if (!chunk) co_return kBodyBroken;
    if (chunk->empty()) break;
    if (res.length && chunk->size() > *res.length - sent) {
      QLOG(debug, "qorl::http", "a streamed body passed its length of {} bytes; closing", *res.length);
      co_return kBodyBroken;
    }
    sent += chunk->size();
    if (res.length) {
      ec = co_await write_all(stream, std::array{asio::const_buffer(chunk->data(), chunk->size())}, limits.send_idle);
    } else {
      char size_line[24];
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk->size());
      ec = co_await write_all(stream,
                              std::array{asio::const_buffer(size_line, static_cast<size_t>(len)),
                                         asio::const_buffer(chunk->data(), chunk->size()), asio::buffer("\r\n", 2)},
                              limits.send_idle);
    }
    if (ec) co_return ec;
  }
  if (res.length && sent != *res.length) {
    QLOG(debug, "qorl::http", "a streamed body ended at {} of its {} bytes; closing", sent, *res.length);
    co_return kBodyBroken;
  }
  if (!res.length) co_return co_await write_all(stream, std::array{asio::buffer("0\r\n\r\n", 5)}, limits.send_idle);
  co_return error_code{};
}

template <class Stream>
asio::awaitable<error_code> write_response(Stream& stream, const http::Response& res, bool head_only,
                                           bool keep_alive, const ConnLimits& limits) {
  if (res.source) co_return co_await write_streamed(stream, res, head_only, keep_alive, limits);
  bhttp::response<bhttp::span_body<const char>> msg;
  msg.result(res.status);
  msg.version(11);
  for (const auto& [k, v] : res.headers) msg.insert(k, v);
  msg.body() = std::span<const char>(res.body.data(), res.body.size());
  msg.content_length(res.body.size());
  msg.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::span_body<const char>> sr(msg);
  beast::get_lowest_layer(stream).expires_after(limits.header_timeout);
  if (head_only) {
    // The head of the GET reply, Content-Length included, and no body.
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await bhttp::async_write(stream, sr, use_tuple);
  co_return ec;
}

http::Request to_request(const bhttp::request<bhttp::empty_body>& m) {
  http::Request req;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  // An absolute-form target carries the authority; routes see its origin form.
  if (auto sep = req.target.find("://"); req.target.rfind("/", 0) != 0 && sep != std::string::npos) {
    size_t path_at = req.target.find_first_of("/?", sep + 3);
    req.authority = req.target.substr(sep + 3, path_at == std::string::npos ? std::string::npos : path_at - sep - 3);
    req.target = path_at == std::string::npos ? "/" : req.target.substr(path_at);
    if (req.target.front() == '?') req.target.insert(0, "/");
  }
  for (const auto& f : m) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return req;
}

// Runs the handler of a request that has no body while the connection is
// watched: a client that closes the connection or breaks it meanwhile gets
// its handler cancelled (nothing, then, to answer). What the client sends
// ahead (a pipelined request) is read into `buffer`, where the next head is
// parsed from, up to the head limit; past that the client is plainly still
// there and only the handler is waited for.
template <class Stream>
asio::awaitable<std::optional<http::Response>> handle_watched(Stream& stream, beast::flat_buffer& buffer,
                                                              const http::Handler& handler, http::Request req,
                                                              const ConnLimits& limits) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal cancel;
  std::optional<std::optional<http::Response>> outcome;  // set once the handler has ended
  asio::steady_timer ended(ex, asio::steady_timer::time_point::max());
  // Runs on this strand; this frame waits for it before it goes.
  http::start_handler(ex, handler, std::move(req), cancel.slot(), [&](std::optional<http::Response> r) {
    outcome.emplace(std::move(r));
    ended.cancel();
    error_code ignored;
    beast::get_lowest_layer(stream).socket().cancel(ignored);  // the watching read ends
  });
  bool gone = false;
  while (!outcome && !gone) {
    if (buffer.size() >= limits.header_limit) {
      co_await ended.async_wait(use_tuple);
      continue;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    buffer.commit(n);
    gone = ec && !outcome;
  }
  if (gone) {
    cancel.emit(asio::cancellation_type::terminal);
    while (!outcome) co_await ended.async_wait(use_tuple);
    co_return std::nullopt;
  }
  co_return std::move(*outcome);
}

// Serves HTTP/1.1 requests one after another until either side ends the
// connection. `buffer` may already hold the first bytes.
template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, beast::flat_buffer& buffer, const http::Handler& handler,
                               const ConnLimits& limits) {
  for (;;) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits.header_limit));
    // Bodies are limited where they are read (by each route's own limit),
    // not by the size announced in the head.
    parser.body_limit(boost::none);
    beast::get_lowest_layer(stream).expires_after(limits.header_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      co_return;
    }
    if (ec) {
      // A head we cannot read: say so and close.
      bool too_large = ec == bhttp::error::header_limit;
      http::Response res = plain_error(too_large ? 431 : 400, too_large ? "request header too large\n"
                                                                         : "malformed request\n");
      co_await write_response(stream, res, false, false, limits);
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();

    const auto& head = parser.get();
    bool keep_alive = head.keep_alive();
    bool head_only = head.method() == bhttp::verb::head;
    http::Request req = to_request(head);
    req.can_upgrade = true;
    std::shared_ptr<H1Body<Stream>> body;
    if (!parser.is_done()) {
      body = std::make_shared<H1Body<Stream>>(stream, buffer, parser, limits);
      req.body = body;
    }
    // A request with a body notices its client going through its body reads;
    // an upgrade hands the stream over, with nothing read ahead of it.
    http::Response res;
    if (body || beast::websocket::is_upgrade(head)) {
      res = co_await handler(std::move(req));
    } else {
      auto answered = co_await handle_watched(stream, buffer, handler, std::move(req), limits);
      if (!answered) co_return;
      res = std::move(*answered);
    }
    if (res.upgrade && res.status == 101) {
      // The socket now belongs to the WebSocket session; Beast answers the
      // handshake itself.
      std::shared_ptr<http::Upgrade> upgrade = res.upgrade;
      beast::get_lowest_layer(stream).expires_never();
      beast::websocket::stream<Stream&> ws(stream);
      auto [aec] = co_await ws.async_accept(head, use_tuple);
      if (aec) co_return;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        co_await upgrade->plain(ws);
      } else {
        co_await upgrade->tls(ws);
      }
      co_return;
    }
    // Bytes of the body left unread would be taken for the next request.
    bool unread = body && !body->complete();
    bool close = res.close || unread || !keep_alive;
    error_code wec = co_await write_response(stream, res, head_only, !close, limits);
    if (wec || close) co_return;
  }
}

// ---- protocol choice ----

// Reads until the first bytes either are the HTTP/2 preface or cannot be.
template <class Stream>
asio::awaitable<std::optional<bool>> sniff_h2(Stream& stream, beast::flat_buffer& buffer, const ConnLimits& limits) {
  const std::string_view preface = http2::PREFACE;
  beast::get_lowest_layer(stream).expires_after(limits.header_timeout);
  for (;;) {
    std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    size_t n = std::min(got.size(), preface.size());
    if (got.substr(0, n) != preface.substr(0, n)) co_return false;
    if (n == preface.size()) co_return true;
    auto [ec, read] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return std::nullopt;
    buffer.commit(read);
  }
}

template <class Stream>
asio::awaitable<void> serve_connection(Stream& stream, const http::Handler& handler, const ConnLimits& limits,
                                       std::function<void()> close) {
  beast::flat_buffer buffer;
  auto is_h2 = co_await sniff_h2(stream, buffer, limits);
  if (!is_h2) co_return;
  if (!*is_h2) {
    co_await serve_h1(stream, buffer, handler, limits);
    co_return;
  }
  beast::get_lowest_layer(stream).expires_never();
  std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
  http2::Io io;
  io.read_some = [&stream](asio::mutable_buffer b) -> asio::awaitable<std::pair<error_code, size_t>> {
    auto [ec, n] = co_await stream.async_read_some(b, use_tuple);
    co_return std::pair{ec, n};
  };
  io.write = [&stream](asio::const_buffer b) -> asio::awaitable<error_code> {
    auto [ec, n] = co_await asio::async_write(stream, b, use_tuple);
    co_return ec;
  };
  io.close = std::move(close);
  co_await http2::serve(std::move(io), std::move(received), handler);
}

void set_nodelay(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> plain_connection(tcp::socket socket, http::Handler handler, ConnLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve_connection(stream, handler, limits, [&stream] { stream.socket().close(); });
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> tls_connection(tcp::socket socket, tls::Config config, http::Handler handler,
                                     ConnLimits limits) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *config);
  beast::get_lowest_layer(stream).expires_after(limits.tls_handshake);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) {
    // A client that never finishes the handshake is dropped without a word.
    if (ec != beast::error::timeout) QLOG(debug, "qorl::tls", "TLS handshake: {}", ec.message());
    co_return;
  }
  co_await serve_connection(stream, handler, limits,
                            [&stream] { beast::get_lowest_layer(stream).socket().close(); });
  beast::get_lowest_layer(stream).close();
}

bool is_transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

}  // namespace

std::variant<tcp::acceptor, std::string> bind(asio::io_context& io, const std::string& addr, uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto ip = asio::ip::make_address(addr, ec);
  if (!ec) {
    endpoints.emplace_back(ip, port);
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(addr, std::to_string(port), ec);
    if (ec) return "bind: " + ec.message();
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) return std::string("bind: could not resolve to any address");
  }
  error_code last;
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(io);
    acceptor.open(ep.protocol(), last);
    if (last) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), last);
    // "::" means every interface, as 0.0.0.0 does, so it takes IPv4 clients
    // too; any other IPv6 address listens on IPv6 alone.
    if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(!ep.address().is_unspecified()), last);
    acceptor.bind(ep, last);
    if (last) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    return acceptor;
  }
  return "bind: " + last.message();
}

namespace {

// Accepts for ever; each connection gets its own strand. Accept errors are
// retried after a pause (plain HTTP skips refused, aborted and reset ones at
// once) so a flood of failures never spins.
template <class Start>
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool tls, Start start) {
  auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
  for (;;) {
    auto strand = asio::make_strand(io);
    tcp::socket socket(strand);
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) {
      if (!tls && is_transient_accept_error(ec)) continue;
      if (tls) {
        QLOG(warn, "qorl::tls", "accept: {}", ec.message());
      } else {
        QLOG(err, "qorl", "accept error: {}", ec.message());
      }
      asio::steady_timer pause(io, tls ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    set_nodelay(socket);
    start(strand, std::move(socket));
  }
}

}  // namespace

asio::awaitable<void> serve_plain(tcp::acceptor acceptor, http::Handler handler, ConnLimits limits) {
  co_await accept_loop(acceptor, false, [&](auto strand, tcp::socket socket) {
    rt::spawn(strand, plain_connection(std::move(socket), handler, limits));
  });
}

asio::awaitable<void> serve_tls(tcp::acceptor acceptor, tls::Config config, http::Handler handler,
                                ConnLimits limits) {
  co_await accept_loop(acceptor, true, [&](auto strand, tcp::socket socket) {
    rt::spawn(strand, tls_connection(std::move(socket), config, handler, limits));
  });
}

}  // namespace qorl::server
