// Requests whose client goes away before the answer, on a loopback
// serve_plain with the real /wait and /record routes over a hub: on HTTP/1.1
// (the connection closed, or broken with a reset) and on HTTP/2 (the stream
// reset, or the connection closed) the handler is cancelled, so the wait
// drops its subscription and the recording leaves the hub without writing
// a file; a pipelined request behind a running one is still answered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "hub/hub.h"
#include "record/endpoints.h"
#include "record/recorder.h"
#include "record/wait_route.h"
#include "server/serve_http.h"
#include "support/http_clients.h"
#include "support/net.h"

namespace qorl::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::H2Client;

// /wait and /record on a hub with no pipeline (nothing ever changes, no
// frame ever comes), and /hold, which answers after `ms`.
class Server {
 public:
  Server() {
    recorder_->write = [this](const std::vector<mp4::Frame>& frames, uint32_t w, uint32_t h, uint64_t ms) {
      ++files_written;
      return mp4::write(frames, w, h, ms);
    };
    auto bound = bind(runtime_.context(), "127.0.0.1", 0);
    auto& acceptor = std::get<tcp::acceptor>(bound);
    port_ = acceptor.local_endpoint().port();
    http::Handler handler = [this](http::Request req) { return route(std::move(req)); };
    rt::spawn(runtime_.executor(), serve_plain(std::move(acceptor), std::move(handler)));
  }
  ~Server() { runtime_.shutdown(); }

  uint16_t port() const { return port_; }
  size_t waits() const { return hub_->activity.changes.waiting(); }
  size_t recordings() const { return hub_->clients_snapshot().size(); }

  std::atomic<int> files_written{0};

 private:
  asio::awaitable<http::Response> route(http::Request req) {
    if (req.path() == "/wait") co_return co_await wait::wait(hub_, std::move(req));
    if (req.path() == "/record") co_return co_await record::record(recorder_, std::move(req));
    const std::string ms(req.query().substr(3));
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(ms)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return http::text_response(200, "text/plain", "held " + ms);
  }

  std::shared_ptr<hub::Hub> hub_ = hub::Hub::create();
  std::shared_ptr<record::Recorder> recorder_ = record::Recorder::create(hub_, std::chrono::seconds(300));
  // Last, so its workers stop before the routes' state goes.
  rt::Runtime runtime_{2, "abandon-test"};
  uint16_t port_ = 0;
};

// Waits (up to a generous bound, well below the requests' own 30 and 60 s)
// for something the server does on its own threads.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One way for a client to go away in the middle of a request.
struct Leaving {
  const char* name;
  // Sends `target` as a GET and returns once it is sent; `leave()` then goes.
  std::function<void(uint16_t port, const std::string& target)> ask;
  std::function<void()> leave;
  // The connection is still usable afterwards (an HTTP/2 stream reset).
  std::function<bool()> still_answers = [] { return true; };
};

// HTTP/1.1 over a raw socket: closed (FIN) or reset (RST).
Leaving h1(const char* name, bool reset) {
  auto fd = std::make_shared<int>(-1);
  Leaving l{name, {}, {}};
  l.ask = [fd](uint16_t port, const std::string& target) {
    *fd = testsupport::connect_loopback(port);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(*fd, request.data(), request.size(), 0), ssize_t(request.size()));
  };
  l.leave = [fd, reset] {
    if (reset) {
      linger abort{1, 0};
      setsockopt(*fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(*fd);
  };
  return l;
}

// HTTP/2: the stream reset (the connection then still answers) or the
// whole connection closed.
Leaving h2(const char* name, bool reset_stream) {
  auto client = std::make_shared<std::unique_ptr<H2Client>>();
  auto id = std::make_shared<int32_t>(0);
  Leaving l{name, {}, {}};
  l.ask = [client, id](uint16_t port, const std::string& target) {
    *client = std::make_unique<H2Client>(port);
    *id = (*client)->request("GET", target);
    // Long enough for the request to leave; it is not answered meanwhile.
    (*client)->run_until([] { return false; }, std::chrono::seconds(1));
  };
  l.leave = [client, id, reset_stream] {
    if (reset_stream) {
      (*client)->reset(*id);
      (*client)->run_until([] { return false; }, std::chrono::seconds(1));
    } else {
      client->reset();
    }
  };
  if (reset_stream) {
    l.still_answers = [client] {
      const int32_t next = (*client)->request("GET", "/hold?ms=1");
      return (*client)->run_until([&] { return (*client)->results[next].body == "held 1"; }) &&
             (*client)->results[next].status == "200";
    };
  }
  return l;
}

TEST(AbandonedRequest, TheWaitAndTheRecordingEndWithTheirClient) {
  Server server;
  const Leaving leavings[] = {h1("HTTP/1.1 closed", false), h1("HTTP/1.1 reset", true),
                              h2("HTTP/2 stream reset", true), h2("HTTP/2 connection closed", false)};
  for (const Leaving& leaving : leavings) {
    SCOPED_TRACE(leaving.name);
    {
      SCOPED_TRACE("/wait");
      leaving.ask(server.port(), "/wait?change=1&timeout=60000");
      ASSERT_TRUE(eventually([&] { return server.waits() == 1; })) << "the wait subscribed";
      leaving.leave();
      EXPECT_TRUE(eventually([&] { return server.waits() == 0; })) << "the subscription was dropped";
      EXPECT_TRUE(leaving.still_answers());
    }
    {
      SCOPED_TRACE("/record");
      leaving.ask(server.port(), "/record?seconds=30");
      ASSERT_TRUE(eventually([&] { return server.recordings() == 1; })) << "the recording joined the hub";
      leaving.leave();
      EXPECT_TRUE(eventually([&] { return server.recordings() == 0; })) << "the recording left the hub";
      EXPECT_TRUE(leaving.still_answers());
    }
  }
  EXPECT_EQ(server.files_written.load(), 0) << "no file is written for a recording nobody waits for";
}

TEST(AbandonedRequest, APipelinedRequestBehindARunningOneIsAnswered) {
  Server server;
  const std::string two =
      "GET /hold?ms=300 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /hold?ms=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto got = testsupport::exchange(server.port(), two, 20s);
  EXPECT_TRUE(got.closed);
  const size_t first = got.received.find("held 300"), second = got.received.find("held 1");
  EXPECT_NE(first, std::string::npos) << got.received;
  EXPECT_NE(second, std::string::npos) << got.received;
  EXPECT_LT(first, second) << "answered in order";
}

}  // namespace
}  // namespace qorl::server
