// The real server's memory while one viewer asks for keyframes as fast as it
// can (acknowledging every frame it gets) beside a well-behaved viewer, on
// its own 1920x1080 Xvfb with moving content.
//
//   kf_spam [--seconds 30] [--baseline 5] [--quick]
//
// A keyframe request skips flow control, so every pass becomes a whole-screen
// keyframe queued to every viewer: the figures to watch are the server's peak
// RSS against its RSS before the spam, and what each viewer still gets.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/qorl_server.h"
#include "support/ws_client.h"
#include "support/xserver.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr int kWidth = 1920, kHeight = 1080;

// ---- the server's memory ----

// A "VmRSS:"-style field of /proc/PID/status in KiB, or -1.
long status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// Samples VmRSS every 10 ms and keeps the largest.
class RssSampler {
 public:
  explicit RssSampler(int pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const long kib = status_kib(pid, "VmRSS:");
            if (kib > peak_) peak_ = kib;
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  long take_peak() { return peak_.exchange(0); }

 private:
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

struct Stats {
  uint64_t encoded = 0, keyframes = 0;
  std::string backlog;  // per video client: frames in flight and the oldest's age
};

Stats server_stats(testsupport::QorlServer& server) {
  auto r = testsupport::curl({server.url("/stats")});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded()) return {};
  Stats s{j.value("encoded", uint64_t{0}), j.value("keyframes", uint64_t{0}), ""};
  for (const auto& c : j["clients"]) {
    if (!c.value("video", false)) continue;
    s.backlog += " client " + std::to_string(c.value("id", 0)) + ": " + std::to_string(c.value("inflight", 0)) +
                 " frames, oldest " + std::to_string(c.value("oldest_ms", 0)) + " ms;";
  }
  return s;
}

// ---- moving content ----

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct DestroyImage {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;
using ImagePtr = std::unique_ptr<XImage, DestroyImage>;

ImagePtr make_image(Display* d, int w, int h) {
  // XDestroyImage frees the pixels with free().
  auto* pixels = static_cast<char*>(std::calloc(size_t(w) * h, 4));
  return ImagePtr(XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, pixels, w, h, 32, 0));
}

// A gradient desktop with a 480x270 patch of small coloured blocks (as dense
// as text) gliding over it at about 60 Hz; the patch's blocks change a little
// on every step.
class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    root_ = DefaultRootWindow(d_.get());
    gc_ = DefaultGC(d_.get(), DefaultScreen(d_.get()));
    background_ = make_image(d_.get(), kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        XPutPixel(background_.get(), x, y, uint32_t(x * 255 / kWidth) << 16 | uint32_t(y * 255 / kHeight) << 8 | 0x60);
      }
    }
    patch_ = make_image(d_.get(), kPatchW, kPatchH);
    std::mt19937 random(7);
    for (int i = 0; i < 1024; ++i) step_blocks(random);
    XPutImage(d_.get(), root_, gc_, background_.get(), 0, 0, 0, 0, kWidth, kHeight);
    XSync(d_.get(), False);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  bool ok() const { return d_ != nullptr; }

 private:
  static constexpr int kPatchW = 480, kPatchH = 270, kBlock = 6;

  // Recolours a few hundred blocks of the patch.
  void step_blocks(std::mt19937& random) {
    for (int i = 0; i < 300; ++i) {
      const int bx = int(random() % (kPatchW / kBlock)) * kBlock, by = int(random() % (kPatchH / kBlock)) * kBlock;
      const uint32_t colour = random() & 0xffffff;
      for (int y = by; y < by + kBlock; ++y) {
        for (int x = bx; x < bx + kBlock; ++x) XPutPixel(patch_.get(), x, y, colour);
      }
    }
  }

  void run(std::stop_token stop) {
    std::mt19937 random(11);
    int x = 0, y = 0, dx = 7, dy = 5;
    for (auto next = Clock::now(); !stop.stop_requested(); next += 16ms) {
      const int ox = x, oy = y;
      x += dx;
      y += dy;
      if (x < 0 || x + kPatchW > kWidth) dx = -dx, x += 2 * dx;
      if (y < 0 || y + kPatchH > kHeight) dy = -dy, y += 2 * dy;
      step_blocks(random);
      XPutImage(d_.get(), root_, gc_, background_.get(), ox, oy, ox, oy, kPatchW, kPatchH);
      XPutImage(d_.get(), root_, gc_, patch_.get(), 0, 0, x, y, kPatchW, kPatchH);
      XSync(d_.get(), False);
      std::this_thread::sleep_until(next);
    }
  }

  DisplayPtr d_;
  Window root_ = 0;
  GC gc_ = nullptr;
  ImagePtr background_, patch_;
  std::jthread thread_;  // last: stopped and joined before the images go
};

// ---- viewers ----

uint32_t be32(const char* p) {
  auto b = [&](int i) { return uint32_t(uint8_t(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// What one viewer got.
struct Tally {
  std::atomic<uint64_t> frames{0}, keyframes{0}, bytes{0};
};

// Counts a video message; true when it starts a new frame.
bool count(Tally& t, const char* data, size_t size, uint32_t& last) {
  if (size <= 16 || uint8_t(data[0]) != 1) return false;
  t.bytes += size;
  const uint32_t seq = be32(data + 2);
  if (seq == last) return false;
  last = seq;
  ++t.frames;
  if (uint8_t(data[1]) & 1) ++t.keyframes;
  return true;
}

// The well-behaved viewer: acknowledges every frame as its first message comes.
void good_viewer(uint16_t port, std::stop_token stop, Tally& tally, std::atomic<bool>& failed) {
  testsupport::WsClient ws(port, "/ws");
  if (!ws.open() || !ws.next_of("hello") || !ws.send_text("v,1")) {
    failed = true;
    return;
  }
  uint32_t last = 0;
  while (!stop.stop_requested()) {
    auto m = ws.next(3s);  // pings come every 500 ms
    if (!m) {
      failed = true;
      return;
    }
    if (!m->text && count(tally, m->data.data(), m->data.size(), last)) ws.send_text("a," + std::to_string(last));
  }
  ws.close();
}

using Ws = beast::websocket::stream<beast::tcp_stream>;

struct Spam {
  std::deque<std::string> acks;  // waiting to go; touched only on the spammer's thread
  std::atomic<uint64_t> requests{0};
  Tally tally;
  std::atomic<bool> failed{false};
};

asio::awaitable<void> spam_reader(Ws& ws, Spam& spam) {
  beast::flat_buffer buffer;
  uint32_t last = 0;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return;
    const auto data = buffer.cdata();
    if (!ws.got_text() && count(spam.tally, static_cast<const char*>(data.data()), data.size(), last)) {
      spam.acks.push_back("a," + std::to_string(last));
    }
    buffer.consume(buffer.size());
  }
}

// Writes without pause: pending acknowledgements first, else another "kf".
asio::awaitable<void> spam_writer(Ws& ws, Spam& spam, Clock::time_point until) {
  std::string out;
  while (Clock::now() < until) {
    if (!spam.acks.empty()) {
      out = std::move(spam.acks.front());
      spam.acks.pop_front();
    } else {
      out = "kf";
      ++spam.requests;
    }
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(out), use_tuple);
    if (ec) {
      spam.failed = true;
      co_return;
    }
  }
  co_await ws.async_close(beast::websocket::close_code::normal, use_tuple);
}

void spammer(uint16_t port, Clock::time_point until, Spam& spam) {
  asio::io_context io;
  Ws ws(io);
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
  if (!ec) ws.write(asio::buffer(std::string("v,1")), ec);
  if (ec) {
    spam.failed = true;
    return;
  }
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(io, spam_reader(ws, spam), rethrow);
  asio::co_spawn(io, spam_writer(ws, spam, until), rethrow);
  // The close waits behind the requests still queued in the socket; after
  // 5 s the socket is simply closed.
  io.run_until(until + 5s);
  beast::get_lowest_layer(ws).socket().close(ec);
  io.run();
}

double per_second(uint64_t n, std::chrono::duration<double> span) { return n / std::max(span.count(), 1e-9); }

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30, baseline = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    if (a == "--baseline" && i + 1 < argc) baseline = std::atoi(argv[++i]);
    if (a == "--quick") seconds = 5, baseline = 2;
  }

  auto started = testsupport::XServer::start(kWidth, kHeight);
  if (auto* error = std::get_if<std::string>(&started)) {
    std::fprintf(stderr, "kf_spam: cannot start Xvfb: %s\n", error->c_str());
    return 1;
  }
  auto& x = std::get<testsupport::XServer>(started);
  testsupport::QorlServer server({"--enable-basic-auth=false"}, {{"DISPLAY", x.display()}});
  if (!server.listening()) {
    std::fprintf(stderr, "kf_spam: server did not start\n%s", server.log().c_str());
    return 1;
  }
  const int pid = server.child().pid();
  const long rss_start = status_kib(pid, "VmRSS:");
  RssSampler sampler(pid);
  Painter painter(x.display());
  if (!painter.ok()) {
    std::fprintf(stderr, "kf_spam: cannot draw on %s\n", x.display().c_str());
    return 1;
  }

  // Phase 1: the good viewer alone. Phase 2: the spammer beside it. Phase 3:
  // the spammer's requests still queued in its socket are worked off while it
  // closes, and the server settles with the good viewer alone.
  const auto t0 = Clock::now();
  const auto spam_from = t0 + std::chrono::seconds(baseline), spam_until = spam_from + std::chrono::seconds(seconds);
  Tally good;
  std::atomic<bool> good_failed{false};
  std::jthread good_thread([&](std::stop_token stop) { good_viewer(server.port(), stop, good, good_failed); });

  std::this_thread::sleep_until(spam_from);
  const uint64_t good_before = good.frames, good_keys_before = good.keyframes, good_bytes_before = good.bytes;
  const Stats stats_before = server_stats(server);
  const long rss_before = status_kib(pid, "VmRSS:");
  const long peak_before = sampler.take_peak();
  Spam spam;
  std::jthread spam_thread([&] { spammer(server.port(), spam_until, spam); });

  std::this_thread::sleep_until(spam_until);
  const std::chrono::duration<double> spam_span = Clock::now() - spam_from;
  const uint64_t good_during = good.frames - good_before, good_keys_during = good.keyframes - good_keys_before;
  const uint64_t good_bytes_during = good.bytes - good_bytes_before;
  const uint64_t spam_requests = spam.requests, spam_frames = spam.tally.frames, spam_keys = spam.tally.keyframes,
                 spam_bytes = spam.tally.bytes;
  const Stats stats_during = server_stats(server);
  spam_thread.join();
  const std::chrono::duration<double> closing = Clock::now() - spam_until;
  const Stats stats_closed = server_stats(server);
  const long peak_during = sampler.take_peak();
  std::this_thread::sleep_for(2s);
  good_thread.request_stop();
  good_thread.join();
  const long rss_end = status_kib(pid, "VmRSS:");
  const long hwm = status_kib(pid, "VmHWM:");
  const std::string log = server.log();

  const std::chrono::duration<double> base_span = std::chrono::seconds(baseline);
  const uint64_t encoded = stats_during.encoded - stats_before.encoded;
  const uint64_t keyframes = stats_during.keyframes - stats_before.keyframes;
  std::printf("kf_spam: %dx%d, %d s alone, %d s with the spammer\n", kWidth, kHeight, baseline, seconds);
  std::printf("kf_spam: server RSS KiB: start %ld, before spam %ld (peak %ld), peak during spam %ld, end %ld, "
              "VmHWM %ld\n",
              rss_start, rss_before, peak_before, peak_during, rss_end, hwm);
  std::printf("kf_spam: peak during spam / RSS before spam: %.2f\n",
              rss_before > 0 ? double(peak_during) / double(rss_before) : 0.0);
  std::printf("kf_spam: good viewer alone: %.1f frames/s (%.1f keyframes/s)\n", per_second(good_before, base_span),
              per_second(good_keys_before, base_span));
  std::printf("kf_spam: good viewer during spam: %.1f frames/s (%.1f keyframes/s), %.1f MB/s\n",
              per_second(good_during, spam_span), per_second(good_keys_during, spam_span),
              per_second(good_bytes_during, spam_span) / 1e6);
  std::printf("kf_spam: spammer: %.0f kf requests written/s, %.1f frames/s (%.1f keyframes/s), %.1f MB/s\n",
              per_second(spam_requests, spam_span), per_second(spam_frames, spam_span),
              per_second(spam_keys, spam_span), per_second(spam_bytes, spam_span) / 1e6);
  std::printf("kf_spam: server during spam: %.1f frames/s encoded, %.1f keyframes/s\n",
              per_second(encoded, spam_span), per_second(keyframes, spam_span));
  std::printf("kf_spam: in flight as the spam ended:%s\n", stats_during.backlog.c_str());
  std::printf("kf_spam: the spammer's close took %.1f s; %llu more keyframes meanwhile (requests still queued)\n",
              closing.count(), static_cast<unsigned long long>(stats_closed.keyframes - stats_during.keyframes));
  const bool ok = !good_failed && !spam.failed && good_during > 0;
  if (!ok) {
    std::printf("kf_spam: a viewer failed (good %d, spammer %d)\n%s", int(good_failed.load()),
                int(spam.failed.load()), log.c_str());
  }
  std::printf("kf_spam: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
