// The tunnel relay client's cost: bytes/s into a local sink and the round
// trip of one byte to a local echo, through Tunnel::serve and the loopback
// relay of the tests (a Python script that splices the public connection
// with the client's data connection), against a direct loopback connection
// to the same server in the same run. The Python relay's own copying is part
// of the tunnelled figures.
//
// Usage: build/bench/relay_throughput [megabytes] [round trips]   (default 64, 2000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "devices/http_client.h"
#include "devices/pellmor.h"
#include "support/subprocess.h"

namespace {

namespace asio = boost::asio;
namespace pellmor = kavro::devices::pellmor;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "relay_throughput: %s\n", what);
  std::exit(1);
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) die("send failed");
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// The local server: the first byte picks echo ('E') or sink ('S', which
// answers the byte count at the end of the stream).
int start_server() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) die("listen failed");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([fd] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c] {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buf(1 << 16);
        char mode = 0;
        size_t total = 0;
        for (;;) {
          ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          size_t skip = 0;
          if (!mode) mode = buf[0], skip = 1;
          if (mode == 'E' && static_cast<size_t>(n) > skip) send_all(c, buf.data() + skip, static_cast<size_t>(n) - skip);
          total += static_cast<size_t>(n) - skip;
        }
        if (mode == 'S') {
          std::string count = std::to_string(total);
          send_all(c, count.data(), count.size());
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

double throughput_mb_s(int port, size_t megabytes) {
  int fd = connect_to(port);
  std::vector<char> chunk(1 << 16, 'x');
  const auto start = Clock::now();
  send_all(fd, "S", 1);
  const size_t total = megabytes << 20;
  for (size_t sent = 0; sent < total; sent += chunk.size()) send_all(fd, chunk.data(), chunk.size());
  ::shutdown(fd, SHUT_WR);
  char answer[64] = {};
  size_t got = 0;
  for (ssize_t n; (n = ::recv(fd, answer + got, sizeof answer - 1 - got, 0)) > 0;) got += static_cast<size_t>(n);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (std::strtoull(answer, nullptr, 10) != total) die("the sink did not get every byte");
  return static_cast<double>(megabytes) / seconds;
}

// Median and 95th percentile of one-byte round trips, in microseconds.
std::pair<double, double> round_trip_us(int port, int rounds) {
  int fd = connect_to(port);
  send_all(fd, "E", 1);
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    send_all(fd, "p", 1);
    char c;
    if (::recv(fd, &c, 1, 0) != 1) die("no echo");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 95 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  const auto log = std::filesystem::temp_directory_path() / ("relay_bench_" + std::to_string(::getpid()) + ".log");
  testsupport::Child relay({"/usr/bin/python3", std::string(KAVRO_TEST_SUPPORT) + "/fake_relay.py", log.string()});
  int http = 0, control = 0, pub = 0;
  const std::string ready = relay.read_err_until(" ready", std::chrono::seconds(10));
  if (std::sscanf(ready.c_str(), "http %d control %d public %d", &http, &control, &pub) != 3) die("no relay");

  const int local = start_server();
  asio::thread_pool pool(4);
  asio::strand<asio::any_io_executor> strand(asio::any_io_executor(pool.get_executor()));
  auto client = std::get<std::shared_ptr<kavro::devices::HttpClient>>(kavro::devices::http_client(pool.get_executor()));
  auto opening = pellmor::Tunnel::open(client, "http://127.0.0.1:" + std::to_string(http), std::nullopt);
  std::promise<void> registered;
  auto opened = [&]() -> asio::awaitable<void> {
    auto got = co_await std::move(opening);
    if (!std::holds_alternative<pellmor::Tunnel>(got)) die("the tunnel did not open");
    registered.set_value();
    auto serving = pellmor::Tunnel::serve(std::get<pellmor::Tunnel>(std::move(got)), static_cast<uint16_t>(local));
    co_await std::move(serving);
  };
  asio::co_spawn(strand, opened, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  registered.get_future().wait();

  const double direct = throughput_mb_s(local, megabytes);
  const double tunnel = throughput_mb_s(pub, megabytes);
  const auto [direct_p50, direct_p95] = round_trip_us(local, rounds);
  const auto [tunnel_p50, tunnel_p95] = round_trip_us(pub, rounds);
  std::printf("throughput (%zu MiB into a sink): direct %.0f MiB/s, tunnel %.0f MiB/s (%.3f of direct)\n", megabytes,
              direct, tunnel, tunnel / direct);
  std::printf("round trip of 1 byte (%d rounds): direct p50 %.0f us p95 %.0f us; tunnel p50 %.0f us p95 %.0f us\n",
              rounds, direct_p50, direct_p95, tunnel_p50, tunnel_p95);
  std::filesystem::remove(log);
  std::fflush(stdout);
  _exit(0);  // the serving task and the server threads stay up to the end
}
