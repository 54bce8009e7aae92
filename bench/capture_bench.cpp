// The X11 capture path against its anchors, under a private 1920x1080 Xvfb:
//  1. a full frame (every row damaged: grab + BGRX -> NV12) against memcpy of
//     the same BGRX bytes, the floor of any grab;
//  2. a one-glyph frame against the full frame, which is what damage-driven
//     grabbing is for (glyphs drawn one after another, as in typing; one
//     drawn right after a full repaint is shown too, slower for cold caches);
//  3. the time from a drawing request on another connection to the sample
//     reaching a stream's handler.
// Every figure is a median over repetitions, the two sides of a ratio taken
// in turns so drift in clock speed or cache state hits them alike.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "platform/x11/grabber.h"
#include "support/xserver.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace platform = qorl::platform;
namespace x11 = qorl::platform::x11;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

template <class T>
using Result = platform::Result<T>;

constexpr int kWidth = 1920, kHeight = 1080;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "capture_bench: %s\n", why.c_str());
  std::exit(1);
}

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

void fill(Display* d, int x, int y, int w, int h, unsigned long colour) {
  GC gc = DefaultGC(d, DefaultScreen(d));
  XSetForeground(d, gc, colour);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, unsigned(w), unsigned(h));
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Cost {
  double wall = 0, cpu = 0;  // ms; cpu is this thread's alone (the server's share is not in it)
};

// One next() that must bring back damage; the painter has already synced, so
// the damage notice is on its way.
Cost timed_next(x11::Grabber& g) {
  const double c0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  auto got = g.next(2s);
  const Cost cost{ms_since(t0), thread_cpu_ms() - c0};
  if (auto* e = std::get_if<std::string>(&got)) die("grab: " + *e);
  if (std::get<std::vector<x11::Rect>>(got).empty()) die("no damage came back");
  return cost;
}

void grab_costs(const std::string& display) {
  DisplayPtr painter(XOpenDisplay(display.c_str()));
  if (!painter) die("cannot open " + display);
  auto opened = x11::Grabber::open(display, {0, 0, kWidth, kHeight});
  if (auto* e = std::get_if<std::string>(&opened)) die(*e);
  auto& g = *std::get<std::unique_ptr<x11::Grabber>>(opened);
  if (!g.uses_shm()) std::printf("note: no MIT-SHM, grabbing through XGetImage\n");
  timed_next(g);  // the first, whole frame

  const size_t bytes = size_t(kWidth) * kHeight * 4;
  std::vector<uint8_t> src(bytes, 0x5a), dst(bytes, 0);
  std::vector<double> full, copy, glyph, convert, full_cpu, glyph_cpu;
  std::vector<uint8_t> bgrx(bytes);
  for (size_t i = 0; i < bytes; ++i) bgrx[i] = uint8_t(i * 2654435761u >> 13);
  x11::Nv12Frame nv12{kWidth, kHeight, std::vector<uint8_t>(size_t(kWidth) * kHeight),
                      std::vector<uint8_t>(size_t(kWidth) * kHeight / 2)};

  const int reps = 101;
  // A sweep through more memory than any cache holds, before each side of the
  // full-frame ratio: a frame's pixels are never in cache when it is grabbed,
  // and 2 x 8 MB of memcpy buffers would otherwise stay in a large L3.
  std::vector<uint8_t> sweep(size_t(128) << 20);
  auto evict = [&] {
    for (size_t k = 0; k < sweep.size(); k += 64) sweep[k] = uint8_t(sweep[k] + 1);
  };
  // Full frames, each with the anchors measured beside it; and a glyph drawn
  // just after each full frame, when every cache is cold from the repaint.
  std::vector<double> glyph_cold;
  for (int i = 0; i < reps + 3; ++i) {
    fill(painter.get(), 0, 0, kWidth, kHeight, (i & 1) ? 0x204080 : 0xc0a060);
    XSync(painter.get(), False);
    evict();
    const Cost f = timed_next(g);

    fill(painter.get(), 100 + (i * 37) % 1600, 100 + (i * 53) % 800, 8, 16, (i & 1) ? 0xffffff : 0x000000);
    XSync(painter.get(), False);
    const Cost cold = timed_next(g);

    evict();
    auto t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    const double c = ms_since(t0);

    evict();
    t0 = Clock::now();
    x11::bgrx_to_nv12(bgrx.data(), size_t(kWidth) * 4, {0, 0, kWidth, kHeight}, nv12);
    const double v = ms_since(t0);
    if (i < 3) continue;  // warm-up
    full.push_back(f.wall);
    full_cpu.push_back(f.cpu);
    copy.push_back(c);
    convert.push_back(v);
    glyph_cold.push_back(cold.wall);
  }
  // Glyphs one after another, like typing: a block somewhere new each time.
  for (int i = 0; i < 3 * reps + 3; ++i) {
    fill(painter.get(), 100 + (i * 37) % 1600, 100 + (i * 53) % 800, 8, 16, (i & 1) ? 0xffffff : 0x000000);
    XSync(painter.get(), False);
    const Cost gl = timed_next(g);
    if (i < 3) continue;
    glyph.push_back(gl.wall);
    glyph_cpu.push_back(gl.cpu);
  }
  const double f = percentile(full, 0.5), c = percentile(copy, 0.5), gl = percentile(glyph, 0.5);
  std::printf("1080p full frame (damage + grab + BGRX->NV12): %.3f ms; memcpy of its %.1f MB BGRX: %.3f ms\n",
              f, double(bytes) / 1e6, c);
  std::printf("    (BGRX->NV12 of another 1080p buffer alone: %.3f ms; all three with caches cold)\n",
              percentile(convert, 0.5));
  std::printf("  ratio full / memcpy = %.2f (target <= 3)\n", f / c);
  std::printf("one-glyph (8x16) frame, while typing: %.3f ms\n", gl);
  std::printf("  ratio glyph / full = %.3f (target <= 0.05)\n", gl / f);
  const double fc = percentile(full_cpu, 0.5), gc = percentile(glyph_cpu, 0.5);
  std::printf("  (this thread's CPU time alone: full %.3f ms, glyph %.3f ms, ratio %.3f; the rest of a\n"
              "   glyph's wall time is waiting for the X server's reply to its grab)\n",
              fc, gc, gc / fc);
  std::printf("one-glyph frame right after a full repaint (caches cold): %.3f ms, ratio %.3f\n",
              percentile(glyph_cold, 0.5), percentile(glyph_cold, 0.5) / f);
}

// Draws on one connection and waits for the stream's handler to see it.
void latency(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  auto ids = platform::active_displays();
  if (ids.empty()) die("no display listed");

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::shared_ptr<platform::ShareableDisplay>>> found;
  platform::get_shareable_display(ids[0], [&](auto r) {
    std::lock_guard lock(mu);
    found = std::move(r);
    cv.notify_all();
  });
  std::shared_ptr<platform::ShareableDisplay> shareable;
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return found.has_value(); })) die("no shareable display");
    if (auto* e = std::get_if<std::string>(&*found)) die(*e);
    shareable = std::get<std::shared_ptr<platform::ShareableDisplay>>(*found);
  }

  // The handler stamps each sample whose damage reaches the probe's corner.
  uint64_t samples = 0;
  Clock::time_point last_seen;
  int probe_x = 0, probe_y = 0;
  auto handler = std::make_shared<platform::SampleHandler>([&](const platform::Sample& s) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    bool hit = !s.info || !s.info->dirty;
    if (s.info && s.info->dirty)
      for (const auto& r : *s.info->dirty)
        if (r && r->x <= probe_x && r->y <= probe_y && r->x + r->w > probe_x && r->y + r->h > probe_y) hit = true;
    if (!hit) return;
    ++samples;
    last_seen = now;
    cv.notify_all();
  });
  platform::VideoConfig config{kWidth, kHeight, 60, false, 6};
  auto created = platform::create_stream(shareable, "capture", config, {platform::OutputType::Screen}, handler,
                                         [](std::string why) { die("stream stopped: " + why); });
  if (auto* e = std::get_if<std::string>(&created)) die(*e);
  auto stream = std::move(std::get<std::unique_ptr<platform::Stream>>(created));
  std::optional<std::optional<std::string>> started;
  stream->start([&](std::optional<std::string> e) {
    std::lock_guard lock(mu);
    started = std::move(e);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return started.has_value() && samples > 0; })) die("no first frame");
    if (*started) die(**started);
  }

  DisplayPtr painter(XOpenDisplay(display.c_str()));
  if (!painter) die("cannot open " + display);
  std::vector<double> lat;
  const int draws = 300;
  for (int i = 0; i < draws; ++i) {
    // Slower than the frame rate, so pacing does not add to what is measured.
    std::this_thread::sleep_for(20ms);
    const int x = 50 + (i * 41) % 1700, y = 50 + (i * 67) % 900;
    uint64_t before = 0;
    {
      std::lock_guard lock(mu);
      before = samples;
      probe_x = x + 1;
      probe_y = y + 1;
    }
    const auto t0 = Clock::now();
    fill(painter.get(), x, y, 8, 16, (i & 1) ? 0xffffff : 0x102030);
    XFlush(painter.get());
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 2s, [&] { return samples > before; })) die("a drawing never arrived");
    lat.push_back(std::chrono::duration<double, std::milli>(last_seen - t0).count());
  }
  std::printf("drawing request -> sample at the handler (%d draws, 60 fps stream): p50 %.3f ms, p99 %.3f ms\n",
              draws, percentile(lat, 0.5), percentile(lat, 0.99));
  bool stopped = false;
  stream->stop([&] {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_for(lock, 2s, [&] { return stopped; });
}

}  // namespace

int main() {
  auto started = testsupport::XServer::start(kWidth, kHeight);
  if (auto* e = std::get_if<std::string>(&started)) die("cannot start Xvfb: " + *e);
  auto& server = std::get<testsupport::XServer>(started);
  grab_costs(server.display());
  latency(server.display());
  return 0;
}
