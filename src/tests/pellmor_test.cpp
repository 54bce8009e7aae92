// The tunnel relay client against a loopback relay of our own (a small Python
// script with an HTTP side, a control listener and a public port) and a real
// local TCP server standing in for the streaming child.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "devices/http_client.h"
#include "devices/pellmor.h"
#include "support/fake_relay.h"
#include "support/fake_service.h"
#include "support/qorl_server.h"
#include "support/subprocess.h"

namespace kavro::devices::pellmor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::FakeRelay;
using Strand = asio::strand<asio::any_io_executor>;

// ---- the relay, the child and a public client -----------------------------

int listen_on(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void set_read_limit(int fd) {
  timeval tv{20, 0};  // a generous deadline, so a broken test ends instead of hanging
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything until the end of the stream; nullopt on an error or time-out.
std::optional<std::string> read_to_end(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(out) : std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The streaming child's stand-in: reads each connection to its end, then
// answers "got:" and everything it read, and closes. An answer that comes
// back proves the end of the stream crossed the tunnel while the other
// direction stayed open.
class LocalServer {
 public:
  LocalServer() { start(0); }
  ~LocalServer() {
    stop_listening();
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

  void stop_listening() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    fd_ = -1;
  }
  void listen_again() { start(port_); }

 private:
  void start(uint16_t port) {
    fd_ = listen_on(port);
    ASSERT_GE(fd_, 0);
    port_ = port_of(fd_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([c] {
          set_read_limit(c);
          auto got = read_to_end(c);
          if (got) send_all(c, "got:" + *got);
          ::close(c);
        });
      }
    });
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// A viewer on the relay's public port.
class PublicClient {
 public:
  explicit PublicClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    set_read_limit(fd_);
  }
  ~PublicClient() { ::close(fd_); }
  bool send(std::string_view data) { return send_all(fd_, data); }
  void finish() { ::shutdown(fd_, SHUT_WR); }
  std::optional<std::string> read_to_end() { return pellmor::read_to_end(fd_); }

 private:
  int fd_;
};

// ---- running the client -----------------------------------------------------

// Tunnel::open's result boxed, since a spawned coroutine's result must have a
// default value.
asio::awaitable<std::unique_ptr<std::variant<Tunnel, Error>>> open_boxed(std::string base,
                                                                         std::optional<std::string> token,
                                                                         Limits limits) {
  auto http = std::get<std::shared_ptr<HttpClient>>(http_client(co_await asio::this_coro::executor));
  auto opening = Tunnel::open(http, std::move(base), std::move(token), limits);
  auto got = co_await std::move(opening);
  co_return std::make_unique<std::variant<Tunnel, Error>>(std::move(got));
}

class RelayTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
  }

  Strand strand() { return Strand(asio::any_io_executor(pool_.get_executor())); }

  std::variant<Tunnel, Error> open(const std::string& base, std::optional<std::string> token = std::nullopt,
                                   Limits limits = {}) {
    auto opening = open_boxed(base, std::move(token), limits);
    return std::move(*asio::co_spawn(strand(), std::move(opening), asio::use_future).get());
  }
  Tunnel open_ok(Limits limits = {}) {
    auto got = open(relay_.url(), "t", limits);
    if (auto* e = std::get_if<Error>(&got)) ADD_FAILURE() << e->joined();
    return std::get<Tunnel>(std::move(got));
  }
  std::string open_error(const std::string& base, Limits limits = {}) {
    auto got = open(base, std::nullopt, limits);
    if (std::holds_alternative<Tunnel>(got)) return "(opened)";
    return std::get<Error>(got).joined();
  }

  // Runs Tunnel::serve on a strand of its own until it ends or is aborted.
  // The task is bound to `stop`, which must outlive it: dropping a Serving
  // aborts the task and waits for its end.
  struct Serving {
    explicit Serving(Strand s) : strand(std::move(s)) {}
    Serving(Serving&&) = default;
    ~Serving() {
      if (!done.valid()) return;
      abort();
      EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    }
    Strand strand;
    std::shared_ptr<asio::cancellation_signal> stop = std::make_shared<asio::cancellation_signal>();
    std::future<void> done;
    bool ended() { return done.wait_for(0s) == std::future_status::ready; }
    void abort() {
      asio::post(strand, [stop = stop] { stop->emit(asio::cancellation_type::terminal); });
    }
  };
  Serving serve(Tunnel tunnel, uint16_t port) {
    Serving s(strand());
    auto serving = Tunnel::serve(std::move(tunnel), port);
    s.done = asio::co_spawn(s.strand, std::move(serving), asio::bind_cancellation_slot(s.stop->slot(), asio::use_future));
    return s;
  }

  asio::thread_pool pool_{4};
  testsupport::TempDir dir_;
  FakeRelay relay_{dir_.path()};
};

// ---- the acquire reply and the texts ------------------------------------------

TEST(PellmorAcquire, RepliesAreReadStrictly) {
  const AcquireResponse base{"tk", "relay.example", 7000, std::nullopt, std::nullopt};
  struct Case {
    std::string body;
    std::optional<AcquireResponse> expected;  // nullopt: a parse error
  };
  auto with = [&](std::optional<std::string> url, std::optional<std::string> scheme) {
    AcquireResponse r = base;
    r.url = std::move(url);
    r.scheme = std::move(scheme);
    return r;
  };
  const std::string head = R"("token":"tk","hostname":"relay.example","control_port":7000)";
  const std::vector<Case> cases = {
      {"{" + head + "}", base},
      {" {" + head + "} \n\t", base},
      {"{" + head + R"(,"url":"a.b:1","scheme":"https"})", with("a.b:1", "https")},
      {"{" + head + R"(,"url":null,"scheme":null})", base},
      {"{" + head + R"(,"extra":{"x":1,"x":2},"more":[1,"two"]})", base},
      {R"({"token":"tk","hostname":"relay.example","control_port":0})",
       AcquireResponse{"tk", "relay.example", 0, std::nullopt, std::nullopt}},
      {R"({"token":"tk","hostname":"relay.example","control_port":65535})",
       AcquireResponse{"tk", "relay.example", 65535, std::nullopt, std::nullopt}},
      {"{" + head + R"(,"token":"again"})", std::nullopt},
      {R"({"hostname":"relay.example","control_port":7000})", std::nullopt},
      {R"({"token":"tk","control_port":7000})", std::nullopt},
      {R"({"token":"tk","hostname":"relay.example"})", std::nullopt},
      {R"({"token":1,"hostname":"relay.example","control_port":7000})", std::nullopt},
      {R"({"token":"tk","hostname":"relay.example","control_port":"7000"})", std::nullopt},
      {R"({"token":"tk","hostname":"relay.example","control_port":70000})", std::nullopt},
      {R"({"token":"tk","hostname":"relay.example","control_port":-1})", std::nullopt},
      {R"({"token":"tk","hostname":"relay.example","control_port":7000.5})", std::nullopt},
      {"{" + head + R"(,"url":5})", std::nullopt},
      {"{" + head + R"(,"scheme":true})", std::nullopt},
      {"{" + head + "} x", std::nullopt},
      {"{" + head + "}{}", std::nullopt},
      {R"(["tk","relay.example",7000])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_acquire_response(c.body);
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<AcquireResponse>(got)) << c.body << ": " << std::get<std::string>(got);
      EXPECT_EQ(std::get<AcquireResponse>(got), *c.expected) << c.body;
    } else {
      EXPECT_TRUE(std::holds_alternative<std::string>(got)) << c.body;
    }
  }
  EXPECT_EQ(std::get<std::string>(read_acquire_response("{" + head + R"(,"token":"again"})")),
            "duplicate field `token`");
  EXPECT_EQ(std::get<std::string>(read_acquire_response(R"({"token":"tk","control_port":1})")),
            "missing field `hostname`");
}

TEST(PellmorAcquire, UrlsQuotesAndLimits) {
  for (const char* base : {"http://r.example/base", "http://r.example/base/", "http://r.example/base//"}) {
    EXPECT_EQ(acquire_url(base), "http://r.example/base/acquire?mode=http") << base;
  }
  const std::vector<std::pair<std::string, std::string>> quotes = {
      {"", R"("")"},
      {"ok", R"("ok")"},
      {"OK now", R"("OK now")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[1m\x7f", R"("\u{1b}[1m\u{7f}")"},
      {"caf\xc3\xa9 \xc2\x85", "\"caf\xc3\xa9 \\u{85}\""},
  };
  for (const auto& [text, expected] : quotes) EXPECT_EQ(quote(text), expected) << text;
  // The sound bounds: the relay's answers are awaited 30 s, its lines read up to 64 KiB.
  EXPECT_EQ(Limits{}.connect, 10s);
  EXPECT_EQ(Limits{}.reply, 30s);
  EXPECT_EQ(Limits{}.line, 65536u);
}

// ---- opening a tunnel -----------------------------------------------------

TEST_F(RelayTest, PellmorAcquireRequestAndRegistration) {
  struct Case {
    std::string base_suffix;
    std::optional<std::string> token;
    std::optional<std::string> authorization;  // nullopt: no such header
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt},
      {"/", std::string(""), "Bearer "},
      {"//", std::string("s3cret"), "Bearer s3cret"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    auto got = open(relay_.url(c.base_suffix), c.token);
    ASSERT_TRUE(std::holds_alternative<Tunnel>(got)) << std::get<Error>(got).joined();
    const Tunnel& t = std::get<Tunnel>(got);
    EXPECT_EQ(t.url, "http://127.0.0.1:" + std::to_string(relay_.public_port()));
    EXPECT_EQ(t.token, "tok-1");
    EXPECT_EQ(t.relay, (Endpoint{"127.0.0.1", static_cast<uint16_t>(relay_.control_port())}));

    auto acquires = relay_.seen("acquire");
    ASSERT_EQ(acquires.size(), ++n);
    const json& a = acquires.back()["acquire"];
    EXPECT_EQ(a["method"], "POST");
    EXPECT_EQ(a["path"], "/acquire?mode=http");
    EXPECT_EQ(a["body"], "");
    std::optional<std::string> authorization;
    std::string content_type, length;
    for (const auto& h : a["headers"]) {
      if (h[0] == "Authorization") authorization = h[1];
      if (h[0] == "Content-Type") content_type = h[1];
      if (h[0] == "Content-Length") length = h[1];
    }
    EXPECT_EQ(authorization, c.authorization);
    EXPECT_EQ(content_type, "application/json");
    EXPECT_EQ(length, "0");
  }
  EXPECT_EQ(relay_.lines("REGISTER"), std::vector<std::string>(3, "REGISTER tok-1\n"));
}

TEST_F(RelayTest, PellmorOpenFailures) {
  const std::string valid = R"("token":"tk","hostname":"127.0.0.1","control_port":{control})";
  struct Case {
    int status;
    std::string body;
    std::string expected;  // the joined chain, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {403, "  denied \n", "Pellmor refused the tunnel with HTTP 403: denied"},
      {500, "", "Pellmor refused the tunnel with HTTP 500: "},
      {200, "{" + valid + R"(,"url":""})", "Pellmor did not return a tunnel URL"},
      {200, "{" + valid + "}", "Pellmor did not return a tunnel URL"},
      {200, "{" + valid + R"(,"url":null})", "Pellmor did not return a tunnel URL"},
      {200, R"({"token":"tk","hostname":"127.0.0.1","control_port":70000,"url":"x"})",
       "Pellmor sent an invalid response: ..."},
      {200, "not json", "Pellmor sent an invalid response: ..."},
      {200, R"({"token":"tk","hostname":"127.0.0.1","control_port":1,"url":"x"})",
       "Could not connect to Pellmor: Connection refused"},
  };
  for (const Case& c : cases) {
    relay_.script_acquire(c.status, c.body);
    const std::string got = open_error(relay_.url());
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.body << " gave " << got;
      EXPECT_GT(got.size(), c.expected.size()) << "the parser's message is kept below";
    } else {
      EXPECT_EQ(got, c.expected) << c.body;
    }
  }
  // Schemes of the public URL.
  for (const auto& [scheme, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"", "http://"}, {R"(,"scheme":"")", "http://"}, {R"(,"scheme":"https")", "https://"}}) {
    relay_.script_acquire(200, "{" + valid + R"(,"url":"pub.example:443")" + scheme + "}");
    auto got = open(relay_.url());
    ASSERT_TRUE(std::holds_alternative<Tunnel>(got)) << std::get<Error>(got).joined();
    EXPECT_EQ(std::get<Tunnel>(got).url, prefix + "pub.example:443");
  }
  // Nothing listens: the exchange itself fails.
  const int closed = listen_on(0);
  const uint16_t port = port_of(closed);
  ::close(closed);
  const std::string unreachable = open_error("http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(unreachable.starts_with("Could not reach Pellmor: ")) << unreachable;
}

TEST_F(RelayTest, PellmorRegisterAnswers) {
  struct Case {
    std::string reply;
    bool close;
    std::string expected;  // "" when registered
  };
  const std::string refused = "Pellmor did not register the tunnel: Pellmor replied ";
  const std::vector<Case> cases = {
      {"OK\n", false, ""},
      {"OK\r\n", false, ""},
      {" OK \n", false, ""},
      {"OK\nOPEN s9\n", false, ""},
      {"ok\n", false, refused + R"("ok")"},
      {"OK now\n", false, refused + R"("OK now")"},
      {"\"no\"\t\\\r\n", false, refused + R"("\"no\"\t\\")"},
      {"", true, refused + R"("")"},
      {"OK", true, ""},
      {std::string(70000, 'x') + "\n", false,
       "Pellmor did not register the tunnel: Pellmor sent a line longer than 64 KiB"},
      {"", false, "Pellmor did not register the tunnel: Pellmor replied nothing within 1 s"},
  };
  Limits limits;
  limits.reply = 1s;  // the silent relay's case; the default is 30 s
  for (const Case& c : cases) {
    relay_.script_register(c.reply, c.close);
    auto got = open(relay_.url(), "t", limits);
    if (c.expected.empty()) {
      EXPECT_TRUE(std::holds_alternative<Tunnel>(got)) << c.reply << ": " << std::get<Error>(got).joined();
    } else {
      ASSERT_TRUE(std::holds_alternative<Error>(got)) << c.reply;
      EXPECT_EQ(std::get<Error>(got).joined(), c.expected);
    }
  }
}

// ---- serving ----------------------------------------------------------------

TEST_F(RelayTest, PellmorControlLines) {
  LocalServer child;
  auto serving = serve(open_ok(), child.port());
  relay_.send_control("OPEN\ta-1\n  OPEN b-2 extra\nOPEN\nopen x\nHELLO y\n\n   \nOPEN\r\n");
  relay_.send_control("OPEN c-3\r\nOPEN \xe2\x80\x83" "d-4\n");
  const std::vector<std::string> expected = {"DATA tok-1 a-1\n", "DATA tok-1 b-2\n", "DATA tok-1 c-3\n",
                                             "DATA tok-1 d-4\n"};
  EXPECT_TRUE(eventually([&] { return relay_.lines("DATA").size() >= expected.size(); }));
  auto data = relay_.lines("DATA");
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, expected);
  EXPECT_FALSE(serving.ended());
  serving.abort();
  EXPECT_EQ(serving.done.wait_for(20s), std::future_status::ready);
}

TEST_F(RelayTest, RelayEndToEndManyStreamsWithHalfClose) {
  LocalServer child;
  auto serving = serve(open_ok(), child.port());
  constexpr int STREAMS = 4;
  std::vector<std::unique_ptr<PublicClient>> clients;
  std::vector<std::string> payloads;
  for (int i = 0; i < STREAMS; ++i) {
    clients.push_back(std::make_unique<PublicClient>(relay_.public_port()));
    std::string p;
    for (int k = 0; p.size() < 300000; ++k) p += std::to_string(i) + ":" + std::to_string(k) + ",";
    payloads.push_back(p);
  }
  // All streams are open at once before any of them finishes.
  for (int i = 0; i < STREAMS; ++i) ASSERT_TRUE(clients[i]->send(payloads[i].substr(0, 1000)));
  EXPECT_TRUE(eventually([&] { return child.accepted() == STREAMS; }));
  std::vector<std::thread> senders;
  for (int i = 0; i < STREAMS; ++i) {
    senders.emplace_back([&, i] {
      clients[i]->send(payloads[i].substr(1000));
      clients[i]->finish();
    });
  }
  for (int i = 0; i < STREAMS; ++i) {
    auto got = clients[i]->read_to_end();
    ASSERT_TRUE(got) << "stream " << i;
    EXPECT_EQ(got->size(), payloads[i].size() + 4);
    EXPECT_TRUE(*got == "got:" + payloads[i]) << "stream " << i;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(relay_.lines("DATA").size(), static_cast<size_t>(STREAMS));
  EXPECT_FALSE(serving.ended());
}

TEST_F(RelayTest, RelayBytesAfterOkGoToTheChildFirst) {
  relay_.script_data("OK\r\nhello ");
  LocalServer child;
  auto serving = serve(open_ok(), child.port());
  PublicClient viewer(relay_.public_port());
  viewer.send("world");
  viewer.finish();
  EXPECT_EQ(viewer.read_to_end(), "got:hello world");
}

TEST_F(RelayTest, RelayFailedDataHandshakeCostsTheChildNothing) {
  LocalServer child;
  auto serving = serve(open_ok(), child.port());
  for (const auto& [reply, close] : std::vector<std::pair<std::string, bool>>{
           {"NO\n", false}, {"", true}, {std::string(70000, 'y'), false}}) {
    relay_.script_data(reply, close);
    PublicClient viewer(relay_.public_port());
    viewer.send("x");
    EXPECT_EQ(viewer.read_to_end(), "") << reply.substr(0, 10);
  }
  relay_.script_data("OK\n");
  PublicClient viewer(relay_.public_port());
  viewer.send("fine");
  viewer.finish();
  EXPECT_EQ(viewer.read_to_end(), "got:fine");
  EXPECT_EQ(child.accepted(), 1);
  EXPECT_FALSE(serving.ended());
}

TEST_F(RelayTest, RelayRefusedLocalPortEndsOnlyThatStream) {
  LocalServer child;
  auto serving = serve(open_ok(), child.port());
  PublicClient first(relay_.public_port());
  first.send("one");
  EXPECT_TRUE(eventually([&] { return child.accepted() == 1; }));

  child.stop_listening();
  PublicClient refused(relay_.public_port());
  refused.send("two");
  EXPECT_EQ(refused.read_to_end(), "");

  child.listen_again();
  PublicClient third(relay_.public_port());
  third.send("three");
  third.finish();
  EXPECT_EQ(third.read_to_end(), "got:three");
  first.finish();
  EXPECT_EQ(first.read_to_end(), "got:one");
  EXPECT_FALSE(serving.ended());
}

TEST_F(RelayTest, RelayEndsWithItsControlConnection) {
  struct Case {
    std::string name;
    std::function<void(RelayTest&, Serving&)> end;
  };
  const std::vector<Case> cases = {
      {"relay closes", [](RelayTest& t, Serving&) { t.relay_.close_control(); }},
      {"over-long line", [](RelayTest& t, Serving&) { t.relay_.send_control("OPEN " + std::string(70000, 'z')); }},
      {"not UTF-8", [](RelayTest& t, Serving&) { t.relay_.send_control("OPEN \u00ff\u00fe\n", true); }},
      {"aborted", [](RelayTest&, Serving& s) { s.abort(); }},
  };
  for (const Case& c : cases) {
    LocalServer child;
    auto serving = serve(open_ok(), child.port());
    PublicClient running(relay_.public_port());
    running.send("part");
    EXPECT_TRUE(eventually([&] { return child.accepted() == 1; })) << c.name;
    c.end(*this, serving);
    EXPECT_EQ(serving.done.wait_for(20s), std::future_status::ready) << c.name;
    // The running relay is aborted: the viewer's stream ends without an answer.
    EXPECT_EQ(running.read_to_end(), "") << c.name;
  }
}

}  // namespace
}  // namespace kavro::devices::pellmor
