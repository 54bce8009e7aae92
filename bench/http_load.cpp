// Load on the real server: many keep-alive clients on /healthz while slow
// clients hold connections with unfinished request heads.
//
//   http_load [--clients 200] [--slow 50] [--seconds 10] [--quick]
//
// Prints requests per second, and checks that every well-formed request got
// its answer and that the slow clients were dropped by the header time-out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "support/qorl_server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Totals {
  std::atomic<uint64_t> sent{0}, answered{0}, failed{0};
};

asio::awaitable<void> keep_alive_client(uint16_t port, std::chrono::steady_clock::time_point until, Totals& t) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    ++t.failed;
    co_return;
  }
  s.set_option(tcp::no_delay(true));
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  while (std::chrono::steady_clock::now() < until) {
    ++t.sent;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    if (wec) {
      ++t.failed;
      co_return;
    }
    // A reply ends with the two-byte body "ok" after its head.
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos && buf.size() >= end + 4 + 2) {
        buf.erase(0, end + 6);
        ++t.answered;
        break;
      }
      char tmp[4096];
      auto [rec, n] = co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (rec) {
        ++t.failed;
        co_return;
      }
      buf.append(tmp, n);
    }
  }
}

int main(int argc, char** argv) {
  int clients = 200, slow = 50, seconds = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
    if (a == "--slow" && i + 1 < argc) slow = std::atoi(argv[++i]);
    if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    if (a == "--quick") seconds = 3;
  }
  testsupport::QorlServer server({"--enable-basic-auth=false"});
  if (!server.listening()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  uint16_t port = server.port();

  // Slow clients: half a request head, then nothing.
  asio::io_context slow_io;  // outlives the sockets below
  std::vector<tcp::socket> slow_sockets;
  for (int i = 0; i < slow; ++i) {
    tcp::socket s(slow_io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: 127")));
    slow_sockets.push_back(std::move(s));
  }
  auto slow_start = std::chrono::steady_clock::now();

  Totals t;
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::seconds(seconds);
  for (int i = 0; i < clients; ++i) asio::co_spawn(io, keep_alive_client(port, until, t), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The header time-out (30 s) drops every slow client.
  int dropped = 0;
  for (auto& s : slow_sockets) {
    auto left = 40s - (std::chrono::steady_clock::now() - slow_start);
    s.non_blocking(false);
    timeval tv{std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(left).count()), 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(&c, 1), ec);
    if (n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset)) ++dropped;
  }

  std::printf("http_load: %d keep-alive clients for %.1f s: %.0f requests/s, %llu sent, %llu answered, %llu failed\n",
              clients, elapsed, static_cast<double>(t.answered) / elapsed,
              static_cast<unsigned long long>(t.sent.load()), static_cast<unsigned long long>(t.answered.load()),
              static_cast<unsigned long long>(t.failed.load()));
  std::printf("http_load: %d of %d slow clients dropped by the header time-out\n", dropped, slow);
  bool ok = t.failed == 0 && t.sent == t.answered && dropped == slow;
  std::printf("http_load: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
