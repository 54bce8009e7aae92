// Streamed replies (a body made while it is sent) on a loopback serve_plain,
// over HTTP/1.1 and HTTP/2: the framing, the exact bytes, what the client
// sees when the body breaks off or misses its announced length, the
// connection afterwards, and that a source is dropped when its client goes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "server/serve_http.h"
#include "support/http_clients.h"
#include "support/net.h"
#include "support/subprocess.h"

namespace qorl::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::H2Client;
using testsupport::header_value;
using testsupport::pattern;
using testsupport::Reply;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Short, so the stalled-client test ends soon; sources slower than this
// must still be waited for (only a write without progress counts).
constexpr ConnLimits LIMITS{.send_idle = 1000ms};

// What a scripted source gives: these many bytes of the pattern per call,
// in order, then the end, or a failure in its place.
struct Script {
  std::vector<size_t> chunks{};
  bool fails = false;
  std::chrono::milliseconds delay{0};  // before each answer of next()
  std::optional<uint64_t> length{};    // the length the reply announces
};

size_t total(const std::vector<size_t>& chunks) { return std::accumulate(chunks.begin(), chunks.end(), size_t{0}); }

// Shared with the sources, which the server may drop after the test looked.
struct Counters {
  std::atomic<int> next_calls{0};
  std::atomic<int> destroyed{0};
};

class ScriptedSource final : public http::BodySource {
 public:
  ScriptedSource(Script script, std::shared_ptr<Counters> counters)
      : script_(std::move(script)), counters_(std::move(counters)) {}
  ~ScriptedSource() override { ++counters_->destroyed; }

  asio::awaitable<std::optional<std::string>> next() override {
    ++counters_->next_calls;
    if (script_.delay > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor, script_.delay);
      co_await timer.async_wait(use_tuple);
    }
    if (index_ < script_.chunks.size()) {
      const size_t n = script_.chunks[index_++];
      std::string chunk = pattern(n, offset_);
      offset_ += n;
      co_return chunk;
    }
    if (script_.fails) co_return std::nullopt;
    co_return std::string();
  }

 private:
  Script script_;
  std::shared_ptr<Counters> counters_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

// serve_plain on 127.0.0.1 whose routes each answer with a fresh scripted source.
class Server {
 public:
  Server() {
    auto bound = bind(runtime_.context(), "127.0.0.1", 0);
    auto& acceptor = std::get<tcp::acceptor>(bound);
    port_ = acceptor.local_endpoint().port();
    http::Handler handler = [this](http::Request req) { return route(std::move(req)); };
    rt::spawn(runtime_.executor(), serve_plain(std::move(acceptor), std::move(handler), LIMITS));
  }
  ~Server() { runtime_.shutdown(); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  uint16_t port() const { return port_; }

  std::shared_ptr<Counters> add(const std::string& path, Script script) {
    auto counters = std::make_shared<Counters>();
    std::lock_guard lock(mutex_);
    routes_[path] = Route{std::move(script), counters};
    return counters;
  }

 private:
  struct Route {
    Script script;
    std::shared_ptr<Counters> counters;
  };

  asio::awaitable<http::Response> route(http::Request req) {
    std::optional<Route> found;
    {
      std::lock_guard lock(mutex_);
      if (auto it = routes_.find(std::string(req.path())); it != routes_.end()) found = it->second;
    }
    if (!found) co_return http::text_response(404, "text/plain", "not found\n");
    http::Response res;
    res.header("Content-Type", "application/octet-stream").header("X-Source", "scripted");
    res.length = found->script.length;
    res.source = std::make_shared<ScriptedSource>(std::move(found->script), found->counters);
    co_return res;
  }

  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  // Last, so its workers stop before the routes go.
  rt::Runtime runtime_{2, "stream-test"};
  uint16_t port_ = 0;
};

// Waits (up to a generous bound) for something the server does on its own threads.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Case {
  std::string name;
  Script script;
  bool head = false;
  // Where the body breaks off: the client must see an error after exactly
  // these first bytes. nullopt: the whole body arrives.
  std::optional<size_t> broken_after{};
};

const std::vector<size_t> SEVERAL = {1, 65536, 300000, 17, 1 << 20};

const Case CASES[] = {
    {.name = "length", .script = {.chunks = SEVERAL, .length = total(SEVERAL)}},
    {.name = "no-length", .script = {.chunks = SEVERAL}},
    {.name = "empty-length", .script = {.length = 0}},
    {.name = "empty-no-length", .script = {}},
    // Slower than send_idle between chunks: only a stalled write is given up.
    {.name = "slow", .script = {.chunks = {1000, 70000, 5}, .delay = 1200ms}},
    {.name = "head-length", .script = {.chunks = SEVERAL, .length = total(SEVERAL)}, .head = true},
    {.name = "head-no-length", .script = {.chunks = SEVERAL}, .head = true},
    {.name = "fails-length", .script = {.chunks = {300000, 5}, .fails = true, .length = 400000}, .broken_after = 300005},
    {.name = "fails-no-length", .script = {.chunks = {300000, 5}, .fails = true}, .broken_after = 300005},
    {.name = "fails-at-once", .script = {.fails = true, .length = 10}, .broken_after = 0},
    {.name = "short", .script = {.chunks = {1000, 300000}, .length = 400000}, .broken_after = 301000},
    // The chunk that would pass the length is not sent at all.
    {.name = "over-in-chunk", .script = {.chunks = {600, 600}, .length = 1000}, .broken_after = 600},
};

// Far more than socket buffers hold, for clients that stop taking it;
// bounded all the same.
const Script ENDLESS{.chunks = std::vector<size_t>(4096, 65536), .length = uint64_t{4096} * 65536};

struct Protocol {
  std::string name;
  std::string curl_flag;
  std::string status;  // curl's status line of a 200
  bool chunked;        // a body of unknown length is sent chunked (else it just ends)
  int broken_exit;     // curl's exit when a body breaks off
  // curl shows what arrived before the break. Over HTTP/2 it drops what it
  // still held when the stream is reset, so there the exact bytes are
  // checked with the nghttp2 client (BrokenBodyIsResetAfterExactlyTheBytesGiven).
  bool keeps_partial;
};

const Protocol HTTP1{"http1", "--http1.1", "HTTP/1.1 200 OK", true, 18, true};            // partial file
const Protocol HTTP2{"http2", "--http2-prior-knowledge", "HTTP/2 200", false, 92, false};  // stream error

testsupport::RunResult curl(const Protocol& p, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", p.curl_flag, "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::RunOptions options;
  options.timeout = 90s;
  return testsupport::run(argv, options);
}

class StreamedReply : public ::testing::TestWithParam<Protocol> {
 protected:
  Server server;
};

TEST_P(StreamedReply, ClientGetsTheAnnouncedHeadAndExactlyTheBytesGiven) {
  const Protocol& p = GetParam();
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    auto counters = server.add("/" + c.name, c.script);
    auto run = curl(p, {c.head ? "-I" : "-D-", server.url("/" + c.name)});
    Reply r = testsupport::parse_reply(run.out);
    if (!c.broken_after || p.keeps_partial) {
      EXPECT_EQ(r.status, p.status) << run.out;
      EXPECT_EQ(header_value(r, "content-type"), "application/octet-stream");
      EXPECT_EQ(header_value(r, "x-source"), "scripted");
      if (c.script.length) {
        EXPECT_EQ(header_value(r, "content-length"), std::to_string(*c.script.length));
        EXPECT_EQ(header_value(r, "transfer-encoding"), std::nullopt);
      } else {
        EXPECT_EQ(header_value(r, "content-length"), std::nullopt);
        EXPECT_EQ(header_value(r, "transfer-encoding"),
                  p.chunked ? std::optional<std::string>("chunked") : std::nullopt);
      }
    }

    if (c.head) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(r.body, "");
    } else if (!c.broken_after) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(r.body.size(), total(c.script.chunks));
      EXPECT_TRUE(r.body == pattern(total(c.script.chunks)));
    } else {
      EXPECT_EQ(run.status, p.broken_exit) << run.err;
      // Never a byte past the break (and so never past the length).
      if (p.keeps_partial) {
        EXPECT_EQ(r.body.size(), *c.broken_after);
      } else {
        EXPECT_LE(r.body.size(), *c.broken_after);
      }
      EXPECT_TRUE(r.body == pattern(r.body.size()));
    }
    // Every reply, whole or not, lets go of its source.
    EXPECT_TRUE(eventually([&] { return counters->destroyed == 1; }));
    if (c.head) {
      EXPECT_EQ(counters->next_calls, 0);
    } else if (!c.broken_after) {
      EXPECT_EQ(counters->next_calls, static_cast<int>(c.script.chunks.size()) + 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamedReply, ::testing::Values(HTTP1, HTTP2),
                         [](const auto& info) { return info.param.name; });

class StreamedReplyHttp1 : public ::testing::Test {
 protected:
  Server server;
};

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(StreamedReplyHttp1, ConnectionIsReusedOnlyAfterAWholeReply) {
  server.add("/after", {.chunks = {5}, .length = 5});
  struct Case {
    std::string name;
    Script script;
    bool reused;
  };
  const Case cases[] = {
      {"whole-length", {.chunks = {70000, 3}, .length = 70003}, true},
      {"whole-chunked", {.chunks = {70000, 3}}, true},
      {"fails", {.chunks = {70000}, .fails = true, .length = 70003}, false},
      {"fails-chunked", {.chunks = {70000}, .fails = true}, false},
      {"short", {.chunks = {70000}, .length = 70003}, false},
      // The client has all it was told of; the server must still not carry on.
      {"over-after-whole", {.chunks = {70003, 1}, .length = 70003}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.add("/" + c.name, c.script);
    // curl's view: new connections per URL; the second transfer is whole
    // whatever became of the first.
    auto run = curl(HTTP1, {"-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} %{http_code} ",
                            server.url("/" + c.name), server.url("/after")});
    EXPECT_EQ(run.out, c.reused ? "1 200 0 200 " : "1 200 1 200 ") << run.err;

    // The server's: a request sent right behind is answered only after a whole reply.
    const std::string two = "GET /" + c.name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                            "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const testsupport::Exchange ex = testsupport::exchange(server.port(), two, 60s);
    EXPECT_TRUE(ex.closed);
    EXPECT_EQ(count(ex.received, "HTTP/1.1 200 OK\r\n"), c.reused ? 2u : 1u);
  }
}

TEST_F(StreamedReplyHttp1, ClientThatStopsReadingIsGivenUpAndTheSourceDropped) {
  auto counters = server.add("/endless", ENDLESS);
  const int fd = testsupport::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // Nothing is read until the server has given up.
  EXPECT_TRUE(eventually([&] { return counters->destroyed == 1; }));
  EXPECT_LT(counters->next_calls, static_cast<int>(ENDLESS.chunks.size()));

  // Then the connection is closed: what was buffered, and the end.
  size_t received = 0;
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char buf[65536];
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      received += static_cast<size_t>(n);
    } else {
      closed = true;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(received, total(ENDLESS.chunks));
}

TEST(StreamedReplyHttp2, StreamResetByTheClientDropsItsSourceAndOthersCarryOn) {
  Server server;
  auto endless_counters = server.add("/endless", ENDLESS);
  server.add("/slow", {.chunks = {1000, 70000, 5}, .delay = 300ms});
  server.add("/after", {.chunks = {70000, 5}, .length = 70005});

  H2Client client(server.port());
  const int32_t big = client.request("GET", "/endless");
  const int32_t slow = client.request("GET", "/slow");
  ASSERT_TRUE(client.run_until([&] { return client.results[big].body.size() >= 200000; }, 60s));
  client.reset(big);
  const int32_t after = client.request("GET", "/after");
  ASSERT_TRUE(client.run(60s));

  EXPECT_LT(client.results[big].body.size(), total(ENDLESS.chunks));
  EXPECT_TRUE(eventually([&] { return endless_counters->destroyed == 1; }));
  EXPECT_LT(endless_counters->next_calls, static_cast<int>(ENDLESS.chunks.size()));
  EXPECT_EQ(client.results[slow].status, "200");
  EXPECT_EQ(client.results[slow].reset, std::nullopt);
  EXPECT_TRUE(client.results[slow].body == pattern(71005));
  EXPECT_EQ(client.results[after].status, "200");
  EXPECT_EQ(client.results[after].reset, std::nullopt);
  EXPECT_TRUE(client.results[after].body == pattern(70005));
}

TEST(StreamedReplyHttp2, BrokenBodyIsResetAfterExactlyTheBytesGiven) {
  Server server;
  std::vector<Case> broken;
  for (const auto& c : CASES) {
    if (c.broken_after) broken.push_back(c);
  }
  // Over HTTP/1.1 this client has every announced byte before the source
  // gives more, so only the connection's end can show it (see
  // ConnectionIsReusedOnlyAfterAWholeReply); HTTP/2 still resets the stream.
  broken.push_back({.name = "over-after-whole", .script = {.chunks = {1000, 1}, .length = 1000}, .broken_after = 1000});

  // All on one connection, beside a whole reply.
  H2Client client(server.port());
  std::vector<std::pair<int32_t, std::shared_ptr<Counters>>> streams;
  for (const auto& c : broken) {
    auto counters = server.add("/" + c.name, c.script);
    streams.emplace_back(client.request("GET", "/" + c.name), counters);
  }
  server.add("/whole", {.chunks = SEVERAL, .length = total(SEVERAL)});
  const int32_t whole = client.request("GET", "/whole");
  ASSERT_TRUE(client.run(60s));

  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(broken[i].name);
    const H2Client::Result& res = client.results[streams[i].first];
    EXPECT_EQ(res.status, "200");
    EXPECT_EQ(res.reset, NGHTTP2_INTERNAL_ERROR);
    EXPECT_EQ(res.body.size(), *broken[i].broken_after);
    EXPECT_TRUE(res.body == pattern(*broken[i].broken_after));
    EXPECT_TRUE(eventually([&] { return streams[i].second->destroyed == 1; }));
  }
  EXPECT_EQ(client.results[whole].status, "200");
  EXPECT_EQ(client.results[whole].reset, std::nullopt);
  EXPECT_TRUE(client.results[whole].body == pattern(total(SEVERAL)));
}

}  // namespace
}  // namespace qorl::server
