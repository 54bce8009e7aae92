#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime.h"
#include "server/http2.h"
#include "support/http_clients.h"
#include "support/subprocess.h"

namespace qorl::http2 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using testsupport::H2Client;
using testsupport::has_header_named;
using testsupport::parse_reply;
using testsupport::pattern;
using testsupport::Reply;

constexpr std::chrono::milliseconds IDLE{1000};

constexpr char X_BYTES[] = "hello over h2\n\0\x01\xfe\xff";
constexpr std::string_view X_BODY(X_BYTES, sizeof X_BYTES - 1);

// ---- The routes the test server answers.

struct State {
  std::shared_ptr<const std::string> big = std::make_shared<const std::string>(pattern(1 << 20));
  std::atomic<bool> b_started{false};
  std::atomic<int> uploads{0};  // /upload handlers started
  std::atomic<int> no_body{0};  // read_all gave nullopt
  std::atomic<int> heads{0};
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

size_t query_number(std::string_view query, std::string_view key) {
  size_t value = 0;
  auto at = query.find(std::string(key) + "=");
  if (at != std::string_view::npos) {
    auto digits = query.substr(at + key.size() + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
  }
  return value;
}

asio::awaitable<http::Response> route(std::shared_ptr<State> st, http::Request req) {
  const std::string_view path = req.path();
  if (req.method == "HEAD") ++st->heads;
  if (path == "/x") {
    http::Response r = http::static_response(200, "text/plain", X_BODY);
    // Fields of an HTTP/1.1 connection, and a length the body contradicts.
    r.header("X-Test", "Value One")
        .header("Connection", "keep-alive")
        .header("Keep-Alive", "timeout=5")
        .header("Transfer-Encoding", "chunked")
        .header("Content-Length", "999");
    co_return r;
  }
  if (path == "/request") {
    std::string text = "method=" + req.method + "\ntarget=" + req.target + "\nauthority=" + req.authority +
                       "\npath=" + std::string(req.path()) + "\nquery=" + std::string(req.query()) +
                       "\nx-one=" + std::string(req.header("X-One").value_or("-")) +
                       "\ncookie=" + std::string(req.header("Cookie").value_or("-")) +
                       "\nbody=" + (req.has_body() ? "yes" : "no") + "\n";
    co_return http::text_response(200, "text/plain", std::move(text));
  }
  if (path == "/big") co_return http::shared_response(200, "application/octet-stream", st->big);
  if (path == "/upload") {
    ++st->uploads;
    if (!req.body) co_return http::text_response(200, "application/octet-stream", "");
    auto body = co_await req.body->read_all(query_number(req.query(), "limit"));
    if (!body) {
      ++st->no_body;
      co_return http::text_response(413, "text/plain", "too large\n");
    }
    co_return http::text_response(200, "application/octet-stream", std::move(*body));
  }
  if (path == "/a") {
    // Answers only once /b has started: serialised requests would time out here.
    for (int i = 0; i < 2000 && !st->b_started; ++i) co_await sleep_for(10ms);
    if (!st->b_started) co_return http::text_response(500, "text/plain", "b never started\n");
    co_return http::text_response(200, "text/plain", "a");
  }
  if (path == "/b") {
    st->b_started = true;
    co_return http::text_response(200, "text/plain", "b");
  }
  if (path == "/slow") {
    co_await sleep_for(3 * IDLE);
    co_return http::text_response(200, "text/plain", "slow");
  }
  if (path == "/empty") {
    http::Response r;
    r.status = 204;
    co_return r;
  }
  if (path == "/switch") {
    http::Response r;
    r.status = 101;
    r.header("Upgrade", "websocket").header("Connection", "Upgrade");
    co_return r;
  }
  co_return http::text_response(404, "text/plain", "not found\n");
}

// ---- A loopback server that hands each connection to serve().

asio::awaitable<std::pair<boost::system::error_code, size_t>> read_some(std::shared_ptr<tcp::socket> s,
                                                                         asio::mutable_buffer b) {
  auto [ec, n] = co_await s->async_read_some(b, use_tuple);
  co_return std::pair{ec, n};
}

asio::awaitable<boost::system::error_code> write_all(std::shared_ptr<tcp::socket> s, asio::const_buffer b) {
  auto [ec, n] = co_await asio::async_write(*s, b, use_tuple);
  co_return ec;
}

Io tcp_io(std::shared_ptr<tcp::socket> s) {
  return Io{
      [s](asio::mutable_buffer b) { return read_some(s, b); },
      [s](asio::const_buffer b) { return write_all(s, b); },
      [s] {
        boost::system::error_code ec;
        s->shutdown(tcp::socket::shutdown_both, ec);
        s->close(ec);
      },
  };
}

class Server {
 public:
  Server() : acceptor_(runtime_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    rt::spawn(acceptor_.get_executor(), accept_loop());
  }
  ~Server() { runtime_.shutdown(); }

  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int accepted() const { return accepted_; }
  State& state() { return *state_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      ++accepted_;
      // Small frames (WINDOW_UPDATE, SETTINGS ACK) must not wait for Nagle.
      socket.set_option(tcp::no_delay(true), ec);
      rt::spawn(acceptor_.get_executor(), connection(std::make_shared<tcp::socket>(std::move(socket)), state_));
    }
  }

  static asio::awaitable<void> connection(std::shared_ptr<tcp::socket> socket, std::shared_ptr<State> st) {
    std::string first(PREFACE.size(), '\0');
    auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(first), use_tuple);
    if (ec) co_return;
    // Named, not temporaries of the co_await expression: g++ 12 can destroy
    // such temporaries twice.
    Io io = tcp_io(socket);
    http::Handler handler = [st](http::Request req) { return route(st, std::move(req)); };
    co_await serve(std::move(io), std::move(first), std::move(handler), IDLE);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  rt::Runtime runtime_{2, "h2-test"};
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
};

// ---- Clients: curl, raw bytes, and an nghttp2 client for what curl cannot send.

testsupport::RunResult curl(const std::vector<std::string>& args, std::string input = {}) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--http2-prior-knowledge", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::RunOptions options;
  options.input = std::move(input);
  options.timeout = 90s;
  return testsupport::run(argv, options);
}

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

std::vector<Frame> parse_frames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    uint32_t length = b(0) << 16 | b(1) << 8 | b(2);
    if (bytes.size() < 9 + length) break;
    Frame f;
    f.type = static_cast<uint8_t>(b(3));
    f.flags = static_cast<uint8_t>(b(4));
    f.stream = (b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8)) & 0x7fffffffu;
    f.payload = std::string(bytes.substr(9, length));
    frames.push_back(std::move(f));
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

std::optional<uint32_t> goaway_code(std::string_view bytes) {
  for (const auto& f : parse_frames(bytes)) {
    if (f.type == NGHTTP2_GOAWAY && f.payload.size() >= 8) {
      auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(f.payload[i])); };
      return b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7);
    }
  }
  return std::nullopt;
}

std::string frame_bytes(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16 & 0xff);
  f += static_cast<char>(payload.size() >> 8 & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift & 0xff);
  f += payload;
  return f;
}

const std::string EMPTY_SETTINGS = frame_bytes(NGHTTP2_SETTINGS, 0, 0, "");

struct RawResult {
  std::string received;
  bool ended = false;  // the server closed the connection
};

// Sends `bytes` and reads until the server closes the connection, or gives
// up after `patience`.
RawResult send_raw(uint16_t port, const std::string& bytes, std::chrono::seconds patience = 30s) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(bytes));
  RawResult r;
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    pollfd p{s.native_handle(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      r.received.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      r.ended = true;
      break;
    }
  }
  return r;
}

// ---- Tests

class Http2 : public ::testing::Test {
 protected:
  Server server;
};

TEST_F(Http2, AnswersWithStatusHeadersAndTheExactBody) {
  auto run = curl({"-D-", server.url("/x")});
  ASSERT_EQ(run.status, 0) << run.err;
  Reply r = parse_reply(run.out);
  EXPECT_EQ(r.status, "HTTP/2 200");
  EXPECT_EQ(r.body, X_BODY);
  std::vector<std::string> expected = {"content-type: text/plain", "x-test: Value One",
                                       "content-length: " + std::to_string(X_BODY.size())};
  for (const auto& h : expected) {
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), h), r.headers.end()) << h << "\n" << run.out;
  }
  for (std::string_view dropped : {"connection", "keep-alive", "transfer-encoding"}) {
    EXPECT_FALSE(has_header_named(r, dropped)) << dropped;
  }
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.starts_with("content-length:"); }),
            1);
}

TEST_F(Http2, HeadAndBodilessRepliesCarryNoData) {
  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::optional<std::string> length;  // nullopt: no content-length at all
  };
  const Case cases[] = {
      {{"-I", server.url("/x")}, "HTTP/2 200", std::to_string(X_BODY.size())},
      {{"-I", server.url("/big")}, "HTTP/2 200", std::to_string(1 << 20)},
      {{"-D-", server.url("/empty")}, "HTTP/2 204", std::nullopt},
      // A protocol switch cannot happen over HTTP/2.
      {{"-D-", server.url("/switch")}, "HTTP/2 400", "0"},
  };
  for (const auto& c : cases) {
    auto run = curl(c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    Reply r = parse_reply(run.out);
    EXPECT_EQ(r.status, c.status) << run.out;
    EXPECT_EQ(r.body, "") << c.args[1];
    if (c.length) {
      EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), "content-length: " + *c.length), r.headers.end())
          << run.out;
    } else {
      EXPECT_FALSE(has_header_named(r, "content-length")) << run.out;
    }
    EXPECT_FALSE(has_header_named(r, "upgrade")) << run.out;
  }
  EXPECT_EQ(server.state().heads, 2);
}

TEST_F(Http2, FillsTheRequestFromPseudoHeadersAndFields) {
  auto run = curl({"-H", "X-One: 1", "-H", "Cookie: a=1", server.url("/request?q=1&r=2")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(run.out, "method=GET\ntarget=/request?q=1&r=2\nauthority=" + authority +
                         "\npath=/request\nquery=q=1&r=2\nx-one=1\ncookie=a=1\nbody=no\n");
}

TEST_F(Http2, JoinsCookieFieldsSplitByTheClient) {
  H2Client client(server.port());
  int32_t id = client.request("GET", "/request", {{"cookie", "a=1"}, {"x-one", "one"}, {"cookie", "b=2"}});
  ASSERT_TRUE(client.run());
  EXPECT_EQ(client.results[id].status, "200");
  EXPECT_NE(client.results[id].body.find("\nx-one=one\ncookie=a=1; b=2\n"), std::string::npos)
      << client.results[id].body;
}

TEST_F(Http2, LargeResponseArrivesCompleteThroughFlowControl) {
  auto run = curl({server.url("/big")});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.size(), server.state().big->size());
  EXPECT_TRUE(run.out == *server.state().big);

  // curl opens 32 MiB windows; this client keeps the initial 64 KiB ones, so
  // the body goes out only as WINDOW_UPDATEs come back.
  H2Client client(server.port());
  const int32_t id = client.request("GET", "/big");
  ASSERT_TRUE(client.run());
  EXPECT_EQ(client.results[id].status, "200");
  ASSERT_EQ(client.results[id].body.size(), server.state().big->size());
  EXPECT_TRUE(client.results[id].body == *server.state().big);
}

TEST_F(Http2, PostedBodyIsReadAndEchoed) {
  struct Case {
    size_t size;
    size_t limit;
  };
  // Up to a few KiB, exactly at the limit, and beyond one flow-control window.
  const Case cases[] = {{0, 65536}, {5000, 65536}, {4096, 4096}, {300000, 1 << 20}};
  for (const auto& c : cases) {
    const std::string body = pattern(c.size);
    auto run = curl({"--data-binary", "@-", "-H", "Content-Type: application/octet-stream",
                     server.url("/upload?limit=" + std::to_string(c.limit))},
                    body);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), body.size()) << c.size;
    EXPECT_TRUE(run.out == body) << c.size;
  }
  EXPECT_EQ(server.state().no_body, 0);
}

TEST_F(Http2, BodyOverTheLimitResetsItsStreamAndTheConnectionCarriesOn) {
  H2Client client(server.port());
  const int32_t over = client.request("POST", "/upload?limit=1000", {}, pattern(20000));
  // The route never reads it, and it is more than one stream window (256 KiB).
  const int32_t unread = client.request("POST", "/x", {}, pattern(600000));
  const int32_t beside = client.request("GET", "/x");
  ASSERT_TRUE(client.run());
  // The route's answer is sent, then the stream is reset so the client stops sending.
  EXPECT_EQ(client.results[over].status, "413");
  EXPECT_EQ(client.results[over].reset, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client.results[unread].status, "200");
  EXPECT_EQ(client.results[unread].reset, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client.results[beside].status, "200");
  EXPECT_EQ(client.results[beside].body, X_BODY);
  EXPECT_EQ(server.state().no_body, 1);

  const int32_t after = client.request("POST", "/upload?limit=1000", {}, pattern(1000));
  ASSERT_TRUE(client.run());
  EXPECT_EQ(client.results[after].status, "200");
  EXPECT_EQ(client.results[after].body, pattern(1000));
  EXPECT_EQ(server.accepted(), 1);
}

// Waits (up to a generous bound) for something the server does on its own threads.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST_F(Http2, BodyReadEndsEmptyWhenTheStreamOrConnectionDies) {
  {
    H2Client client(server.port());
    const int32_t upload = client.request("POST", "/upload?limit=100000", {}, pattern(5000), false);
    ASSERT_TRUE(client.run_until([&] { return server.state().uploads == 1; }));
    client.reset(upload);
    const int32_t beside = client.request("GET", "/x");
    ASSERT_TRUE(client.run());
    EXPECT_EQ(client.results[beside].status, "200");
    EXPECT_TRUE(eventually([&] { return server.state().no_body == 1; }));
  }
  {
    auto client = std::make_unique<H2Client>(server.port());
    client->request("POST", "/upload?limit=100000", {}, pattern(5000), false);
    ASSERT_TRUE(client->run_until([&] { return server.state().uploads == 2; }));
    client.reset();  // the connection goes away mid-body
    EXPECT_TRUE(eventually([&] { return server.state().no_body == 2; }));
  }
}

// curl 7.88.1 cannot carry this: with --parallel-immediate it opens a
// connection per URL, and without it the second transfer fails on the reused
// prior-knowledge connection ("Error in the HTTP2 framing layer") before
// sending anything. The nghttp2 client puts both streams on one connection.
TEST_F(Http2, RequestsOnOneConnectionAreAnsweredConcurrently) {
  H2Client client(server.port());
  const int32_t a = client.request("GET", "/a");  // waits until /b has started
  const int32_t b = client.request("GET", "/b");
  ASSERT_TRUE(client.run(60s));
  EXPECT_EQ(client.results[a].status, "200") << client.results[a].body;
  EXPECT_EQ(client.results[a].body, "a");
  EXPECT_EQ(client.results[b].status, "200");
  EXPECT_EQ(client.results[b].body, "b");
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(Http2, MalformedInputEndsTheConnectionWithGoaway) {
  const std::string settings_too_short = frame_bytes(NGHTTP2_SETTINGS, 0, 0, "12345");
  const std::pair<std::string, std::string> cases[] = {
      {"bad preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + EMPTY_SETTINGS},
      {"HTTP/1.1 after the preface", std::string(PREFACE) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"SETTINGS of a bad size", std::string(PREFACE) + settings_too_short},
      {"HEADERS on stream 0", std::string(PREFACE) + EMPTY_SETTINGS +
                                  frame_bytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 0, "\x82")},
      {"undecodable header block", std::string(PREFACE) + EMPTY_SETTINGS +
                                       frame_bytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                                                   1, "\xff\xff\xff\xff\xff")},
  };
  for (const auto& [name, bytes] : cases) {
    RawResult r = send_raw(server.port(), bytes);
    EXPECT_TRUE(r.ended) << name;
    auto code = goaway_code(r.received);
    ASSERT_TRUE(code.has_value()) << name;
    EXPECT_NE(*code, NGHTTP2_NO_ERROR) << name;
  }
  // The server is still serving.
  auto run = curl({server.url("/x")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, X_BODY);
}

TEST_F(Http2, IdleConnectionIsClosed) {
  RawResult r = send_raw(server.port(), std::string(PREFACE) + EMPTY_SETTINGS);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(goaway_code(r.received), NGHTTP2_NO_ERROR);
}

TEST_F(Http2, OpenStreamKeepsTheConnectionPastTheIdleTime) {
  auto run = curl({server.url("/slow")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "slow");
}

}  // namespace
}  // namespace qorl::http2
