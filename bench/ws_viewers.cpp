// Many viewers on the real server, one of which never reads: the others must
// keep getting their pings on time, and the stalled one must cost little.
//
//   ws_viewers [--viewers 50] [--seconds 10] [--quick]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/qorl_server.h"
#include "support/ws_client.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int main(int argc, char** argv) {
  int viewers = 50, seconds = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--viewers" && i + 1 < argc) viewers = std::atoi(argv[++i]);
    if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    if (a == "--quick") seconds = 3;
  }
  testsupport::QorlServer server({"--enable-basic-auth=false"});
  if (!server.listening()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const int pid = server.child().pid();
  long rss_start = rss_kib(pid);

  // The stalled viewer: a finished handshake, then never a byte read.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket stalled(io);
  stalled.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  int small = 4096;
  setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  boost::asio::write(stalled, boost::asio::buffer(std::string(
                                  "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));

  std::mutex mutex;
  std::vector<double> gaps_ms;
  std::atomic<int> failed{0}, pings{0};
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int v = 0; v < viewers - 1; ++v) {
    threads.emplace_back([&] {
      testsupport::WsClient ws(server.port(), "/ws");
      if (!ws.open()) {
        ++failed;
        return;
      }
      std::optional<Clock::time_point> last;
      std::vector<double> mine;
      while (Clock::now() < until) {
        auto m = ws.next_of("ping", 3s);
        if (!m) {
          ++failed;
          break;
        }
        auto now = Clock::now();
        ++pings;
        ws.send_text("po," + m->substr(m->find("\"s\":") + 4, m->size() - m->find("\"s\":") - 5));
        if (last) mine.push_back(std::chrono::duration<double, std::milli>(now - *last).count());
        last = now;
      }
      std::lock_guard lock(mutex);
      gaps_ms.insert(gaps_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  long rss_end = rss_kib(pid);

  std::sort(gaps_ms.begin(), gaps_ms.end());
  auto pct = [&](double p) { return gaps_ms.empty() ? 0.0 : gaps_ms[static_cast<size_t>(p * (gaps_ms.size() - 1))]; };
  std::printf("ws_viewers: %d viewers (1 stalled) for %d s: %d pings, %d failed readers\n", viewers, seconds,
              pings.load(), failed.load());
  std::printf("ws_viewers: ping gap ms: median %.1f, p99 %.1f, max %.1f (sent every 500)\n", pct(0.5), pct(0.99),
              gaps_ms.empty() ? 0.0 : gaps_ms.back());
  std::printf("ws_viewers: server RSS %ld KiB -> %ld KiB\n", rss_start, rss_end);
  bool ok = failed == 0 && !gaps_ms.empty() && gaps_ms.back() < 1500;
  std::printf("ws_viewers: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
