// How long the desktop's sound takes to reach a viewer: the real server on a
// private Xvfb and PulseAudio, a WebSocket viewer listening, and short tone
// bursts written into the default sink. Beside the viewer, a plain
// PulseAudio recording of the same sink's monitor with 10 ms fragments (what
// any capture of that sound gets at best) is the anchor; the difference is
// what the server adds: its 10 ms frames, Opus and the WebSocket.
//
//   audio_latency [--bursts 40] [--quick]
#include <poll.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_server.h"
#include "support/qorl_server.h"
#include "support/ws_client.h"
#include "support/xserver.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr int kChunk = 480;  // 10 ms

std::unique_ptr<pa_simple, void (*)(pa_simple*)> open_simple(pa_stream_direction_t dir, const char* device) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.tlength = kChunk * 2 * 2;  // 20 ms
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = kChunk * 2;  // 10 ms
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "audio_latency", dir, device, "bench", &spec, nullptr, &attr, &error);
  if (!s) std::fprintf(stderr, "pa_simple_new(%s): error %d\n", device, error);
  return {s, pa_simple_free};
}

struct Stats {
  double median = 0, p95 = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int bursts = 40;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bursts" && i + 1 < argc) bursts = std::max(1, std::atoi(argv[++i]));
    if (a == "--quick") bursts = 8;
  }
  auto x = testsupport::XServer::start(640, 480);
  if (auto* e = std::get_if<std::string>(&x)) return std::fprintf(stderr, "Xvfb: %s\n", e->c_str()), 1;
  auto& xs = std::get<testsupport::XServer>(x);
  auto p = testsupport::PulseServer::start();
  if (auto* e = std::get_if<std::string>(&p)) return std::fprintf(stderr, "PulseAudio: %s\n", e->c_str()), 1;
  auto pulse = std::move(std::get<std::unique_ptr<testsupport::PulseServer>>(p));
  pulse->use_in_this_process();

  testsupport::QorlServer server({"--enable-basic-auth=false"},
                                 {{"DISPLAY", xs.display()}, {"PULSE_SERVER", pulse->server()}});
  if (!server.listening()) return std::fprintf(stderr, "server: %s\n", server.log().c_str()), 1;
  testsupport::WsClient ws(server.port(), "/ws");
  if (!ws.open() || !ws.next_of("hello") || !ws.send_text("au,1") || !server.wait_log("audio capture started"))
    return std::fprintf(stderr, "viewer: %s\n", server.log().c_str()), 1;

  auto player = open_simple(PA_STREAM_PLAYBACK, "speakers");
  auto monitor = open_simple(PA_STREAM_RECORD, "speakers.monitor");
  if (!player || !monitor) return 1;

  // The player writes 10 ms at a time, in real time (the write blocks), a
  // burst when asked; the anchor reads the monitor in 10 ms fragments.
  std::atomic<bool> done{false}, burst{false};
  std::atomic<int64_t> burst_at{0}, anchor_at{0};
  std::thread play([&] {
    std::vector<int16_t> silence(kChunk, 0), tone(kChunk);
    for (int i = 0; i < kChunk; ++i) tone[i] = int16_t(16000 * std::sin(2 * M_PI * 440 * i / kRate));
    int error = 0;
    while (!done) {
      const bool loud = burst.exchange(false);
      if (loud) burst_at = Clock::now().time_since_epoch().count();
      pa_simple_write(player.get(), (loud ? tone : silence).data(), kChunk * 2, &error);
    }
  });
  std::thread anchor([&] {
    std::vector<int16_t> buf(kChunk / 2);
    int error = 0;
    while (!done) {
      if (pa_simple_read(monitor.get(), buf.data(), buf.size() * 2, &error) < 0) break;
      if (std::any_of(buf.begin(), buf.end(), [](int16_t s) { return std::abs(s) > 1000; }) && anchor_at == 0)
        anchor_at = Clock::now().time_since_epoch().count();
    }
  });

  std::vector<double> viewer_ms, anchor_ms, added_ms;
  int missed = 0;
  for (int b = 0; b < bursts; ++b) {
    // Quiet for a while, so the last burst's packets are through.
    const auto quiet_end = Clock::now() + 300ms;
    while (Clock::now() < quiet_end) ws.next(1s);
    anchor_at = 0;
    burst_at = 0;
    burst = true;
    std::optional<Clock::time_point> heard;
    const auto limit = Clock::now() + 2s;
    while (!heard && Clock::now() < limit) {
      auto m = ws.next(5s);
      if (!m) break;
      if (!m->text && !m->data.empty() && m->data[0] == 2) heard = Clock::now();
    }
    const int64_t at = burst_at, an = anchor_at;
    if (!heard || at == 0 || an == 0) {
      ++missed;
      continue;
    }
    const Clock::time_point t0{Clock::duration(at)}, ta{Clock::duration(an)};
    viewer_ms.push_back(ms(*heard - t0));
    anchor_ms.push_back(ms(ta - t0));
    added_ms.push_back(ms(*heard - ta));
  }
  done = true;
  ws.close();
  play.join();
  anchor.join();  // its reads keep coming every 5 ms
  player.reset();
  monitor.reset();

  const Stats v = stats(viewer_ms), a = stats(anchor_ms), d = stats(added_ms);
  std::printf("system sound to a viewer, %d bursts (%d missed); the frame is 10 ms\n", bursts, missed);
  std::printf("%-34s %10s %10s\n", "", "median ms", "p95 ms");
  std::printf("%-34s %10.1f %10.1f\n", "anchor: monitor read (10 ms frags)", a.median, a.p95);
  std::printf("%-34s %10.1f %10.1f\n", "kavro: Audio message at the viewer", v.median, v.p95);
  std::printf("%-34s %10.1f %10.1f\n", "added by kavro", d.median, d.p95);
  if (a.median > 0) std::printf("ratio viewer/anchor (median): %.2f\n", v.median / a.median);
  return missed == bursts ? 1 : 0;
}
