// The X capture stream against a private Xvfb: what reaches the handler is
// compared with what the server itself says is on the screen (XGetImage).
// The platform lists displays through DISPLAY, so each test points it at its
// own server.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/x11/grabber.h"
#include "support/threads.h"
#include "support/xserver.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace platform = qorl::platform;
namespace x11 = qorl::platform::x11;
using namespace std::chrono_literals;
using testsupport::thread_names;

namespace {

constexpr int kW = 1280, kH = 720;
constexpr auto kWait = 5s;  // generous: a failure, not a slow machine, should run out of it

struct Rgb {
  int r = 0, g = 0, b = 0;
};

unsigned long pixel_of(Rgb c) { return (unsigned long)((c.r << 16) | (c.g << 8) | c.b); }

bool near(Rgb a, Rgb b, int tol = 3) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// A root-coordinate rectangle.
struct Box {
  int x, y, w, h;
};

// A delivered sample with its pixels copied out, so the buffer goes back.
struct Frame {
  std::chrono::steady_clock::time_point arrived;  // when the handler was called
  platform::OutputType type = platform::OutputType::Audio;
  bool valid = false;
  std::optional<int64_t> status;
  bool has_info = false;
  std::optional<std::vector<std::optional<platform::DirtyRect>>> dirty;
  uint32_t w = 0, h = 0;
  size_t y_stride = 0, uv_stride = 0;
  std::vector<uint8_t> y, uv;

  // BT.601 video range back to RGB, in floating point.
  Rgb at(int x, int yy) const {
    const double l = y[size_t(yy) * y_stride + size_t(x)] - 16.0;
    const size_t c = size_t(yy / 2) * uv_stride + size_t(x & ~1);
    const double u = uv[c] - 128.0, v = uv[c + 1] - 128.0;
    auto clamp = [](double d) { return int(std::lround(std::clamp(d, 0.0, 255.0))); };
    return {clamp(1.164 * l + 1.596 * v), clamp(1.164 * l - 0.392 * u - 0.813 * v), clamp(1.164 * l + 2.017 * u)};
  }
  int luma(int x, int yy) const { return y[size_t(yy) * y_stride + size_t(x)]; }
};

Frame copy_out(const platform::Sample& s) {
  Frame f;
  f.arrived = std::chrono::steady_clock::now();
  f.type = s.type;
  f.valid = s.valid;
  if (s.info) {
    f.has_info = true;
    f.status = s.info->status;
    f.dirty = s.info->dirty;
  }
  if (s.pixels && s.pixels->lock_read_only()) {
    const auto& p = *s.pixels;
    f.w = p.width();
    f.h = p.height();
    f.y_stride = p.bytes_per_row(0);
    f.uv_stride = p.bytes_per_row(1);
    f.y.assign(p.plane(0), p.plane(0) + f.y_stride * f.h);
    f.uv.assign(p.plane(1), p.plane(1) + f.uv_stride * (f.h / 2));
    s.pixels->unlock_read_only();
  }
  return f;
}

// Gathers what a stream delivers. Optionally keeps the samples themselves
// (and so their buffers) as a consumer that is slow to let go would. Its
// handler shares the collected state, so a stream may outlive the collector.
class Collector {
 public:
  std::shared_ptr<platform::SampleHandler> handler() {
    return std::make_shared<platform::SampleHandler>([s = s_](const platform::Sample& x) { s->add(x); });
  }

  // Keep the latest `n` samples alive (0: keep none).
  void keep(size_t n) {
    std::lock_guard lock(s_->mu);
    s_->keep = n;
    if (n == 0) s_->held.clear();
  }
  std::vector<platform::Sample> held() {
    std::lock_guard lock(s_->mu);
    return s_->held;
  }

  size_t count() {
    std::lock_guard lock(s_->mu);
    return s_->frames.size();
  }
  Frame frame(size_t i) {
    std::lock_guard lock(s_->mu);
    return s_->frames.at(i);
  }
  Frame last() {
    std::lock_guard lock(s_->mu);
    return s_->frames.back();
  }

  bool wait_count(size_t n, std::chrono::milliseconds within = kWait) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, within, [&] { return s_->frames.size() >= n; });
  }

  // Forgets which stream pixels were reported dirty.
  void reset_coverage() {
    std::lock_guard lock(s_->mu);
    std::fill(s_->seen.begin(), s_->seen.end(), false);
  }
  // Waits until every pixel of `r` (stream pixels) was reported dirty since
  // the last reset.
  bool wait_covered(Box r, std::chrono::milliseconds within = kWait) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, within, [&] {
      const State& s = *s_;
      if (s.seen.empty()) return false;
      for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, int(s.h)); ++y)
        for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, int(s.w)); ++x)
          if (!s.seen[size_t(y) * s.w + size_t(x)]) return false;
      return true;
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Frame> frames;
    size_t keep = 0;
    std::vector<platform::Sample> held;
    uint32_t w = 0, h = 0;
    std::vector<bool> seen;  // stream pixels reported dirty

    void add(const platform::Sample& x) {
      Frame f = copy_out(x);
      std::lock_guard lock(mu);
      if (keep > 0) {
        held.push_back(x);
        if (held.size() > keep) held.erase(held.begin());
      }
      mark(f);
      frames.push_back(std::move(f));
      cv.notify_all();
    }

    void mark(const Frame& f) {
      if (seen.empty()) {
        w = f.w;
        h = f.h;
        seen.assign(size_t(w) * h, false);
      }
      auto fill = [&](int x0, int y0, int x1, int y1) {
        for (int y = std::max(y0, 0); y < std::min(y1, int(h)); ++y)
          for (int x = std::max(x0, 0); x < std::min(x1, int(w)); ++x) seen[size_t(y) * w + size_t(x)] = true;
      };
      if (!f.dirty) {
        fill(0, 0, int(w), int(h));
        return;
      }
      for (const auto& r : *f.dirty)
        if (r)
          fill(int(std::floor(r->x)), int(std::floor(r->y)), int(std::ceil(r->x + r->w)),
               int(std::ceil(r->y + r->h)));
    }
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Waits for a callback that delivers one value.
template <class T>
class Promise {
 public:
  void set(T v) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(v);
    ++calls_;
    cv_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds within = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, within, [&] { return value_.has_value(); });
    return value_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  int calls_ = 0;
};

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

class X11Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(server_, kW, kH);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    painter_.reset(XOpenDisplay(server_->display().c_str()));
    ASSERT_TRUE(painter_) << "cannot open " << server_->display();
  }

  void TearDown() override {
    streams_.clear();
    painter_.reset();
    ::setenv("DISPLAY", ":-1", 1);
    if (server_) server_->kill();
  }

  platform::Result<std::shared_ptr<platform::ShareableDisplay>> shareable(platform::DisplayId id) {
    Promise<platform::Result<std::shared_ptr<platform::ShareableDisplay>>> p;
    platform::get_shareable_display(id, [&](auto r) { p.set(std::move(r)); });
    auto got = p.wait();
    if (!got) return std::string("no answer");
    return *got;
  }

  std::shared_ptr<platform::ShareableDisplay> main_display() {
    const auto ids = platform::active_displays();
    if (ids.size() != 1) {
      ADD_FAILURE() << "expected one display, got " << ids.size();
      return nullptr;
    }
    auto r = shareable(ids[0]);
    if (auto* e = std::get_if<std::string>(&r)) {
      ADD_FAILURE() << *e;
      return nullptr;
    }
    return std::get<std::shared_ptr<platform::ShareableDisplay>>(r);
  }

  // Creates and starts a stream of the main display; null (and a failure) when it cannot.
  platform::Stream* start(const platform::VideoConfig& config, std::shared_ptr<platform::SampleHandler> handler,
                          std::function<void(std::string)> on_stopped = nullptr) {
    auto display = main_display();
    if (!display) return nullptr;
    if (!on_stopped) on_stopped = [](std::string why) { ADD_FAILURE() << "stream stopped: " << why; };
    auto created = platform::create_stream(display, "qorl.capture", config, {platform::OutputType::Screen},
                                           std::move(handler), std::move(on_stopped));
    if (auto* e = std::get_if<std::string>(&created)) {
      ADD_FAILURE() << *e;
      return nullptr;
    }
    streams_.push_back(std::move(std::get<std::unique_ptr<platform::Stream>>(created)));
    Promise<std::optional<std::string>> started;
    streams_.back()->start([&](std::optional<std::string> e) { started.set(std::move(e)); });
    auto got = started.wait();
    if (!got) {
      ADD_FAILURE() << "start never answered";
      return nullptr;
    }
    if (*got) {
      ADD_FAILURE() << "start failed: " << **got;
      return nullptr;
    }
    return streams_.back().get();
  }

  static platform::VideoConfig full_size(bool cursor = false) {
    platform::VideoConfig c;
    c.width = kW;
    c.height = kH;
    c.fps = 60;
    c.shows_cursor = cursor;
    return c;
  }

  void fill(Window w, Box b, Rgb c) {
    Display* d = painter_.get();
    GC gc = DefaultGC(d, DefaultScreen(d));
    XSetForeground(d, gc, pixel_of(c));
    XFillRectangle(d, w, gc, b.x, b.y, unsigned(b.w), unsigned(b.h));
    XSync(d, False);
  }
  void fill(Box b, Rgb c) { fill(DefaultRootWindow(painter_.get()), b, c); }

  // The screen as the server has it (no cursor in it).
  std::vector<Rgb> screen() {
    Display* d = painter_.get();
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, kW, kH, AllPlanes, ZPixmap);
    std::vector<Rgb> out(size_t(kW) * kH);
    if (!img) {
      ADD_FAILURE() << "XGetImage failed";
      return out;
    }
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        out[size_t(y) * kW + size_t(x)] = {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
      }
    XDestroyImage(img);
    return out;
  }

  // Every 2x2 block that is one colour on the screen decodes to that colour
  // in `f` (an unscaled frame) within 3 per channel.
  void expect_matches_screen(const Frame& f) {
    ASSERT_EQ(f.w, uint32_t(kW));
    ASSERT_EQ(f.h, uint32_t(kH));
    const auto s = screen();
    int bad = 0, checked = 0;
    for (int y = 0; y < kH; y += 2)
      for (int x = 0; x < kW; x += 2) {
        const Rgb c = s[size_t(y) * kW + size_t(x)];
        auto same = [&](int dx, int dy) {
          const Rgb o = s[size_t(y + dy) * kW + size_t(x + dx)];
          return o.r == c.r && o.g == c.g && o.b == c.b;
        };
        if (!same(1, 0) || !same(0, 1) || !same(1, 1)) continue;
        ++checked;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            const Rgb got = f.at(x + dx, y + dy);
            if (!near(got, c) && ++bad <= 3)
              ADD_FAILURE() << "at " << x + dx << "," << y + dy << " got " << got.r << "," << got.g << ","
                            << got.b << " want " << c.r << "," << c.g << "," << c.b;
          }
      }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(checked, kW * kH / 8) << "too little of the screen was one-coloured to compare";
  }

  std::unique_ptr<testsupport::XServer> server_;
  std::unique_ptr<Display, CloseDisplay> painter_;
  std::vector<std::unique_ptr<platform::Stream>> streams_;
};

TEST_F(X11Stream, TheFirstFrameIsWholeAndMatchesTheScreen) {
  fill({0, 0, kW, kH}, {30, 60, 90});
  fill({100, 100, 300, 200}, {250, 250, 250});
  Collector c;
  ASSERT_TRUE(start(full_size(), c.handler()));
  ASSERT_TRUE(c.wait_count(1));
  const Frame f = c.frame(0);
  EXPECT_EQ(f.type, platform::OutputType::Screen);
  EXPECT_TRUE(f.valid);
  ASSERT_TRUE(f.has_info);
  EXPECT_EQ(f.status, std::optional<int64_t>(0));
  EXPECT_FALSE(f.dirty.has_value()) << "the first frame has no dirty-rectangle entry";
  EXPECT_GE(f.y_stride, size_t(kW));
  EXPECT_GE(f.uv_stride, size_t(kW));
  expect_matches_screen(f);
  // Delivery runs on a thread of its own, named after the stream's label.
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "qorl.capture"), names.end());
}

TEST_F(X11Stream, ThreadsAreNamedAfterTheQueueLabel) {
  const struct {
    std::string label, thread;
  } cases[] = {{"qorl.second", "qorl.second"}, {"qorl.a-long-label", "qorl.a-long-lab"}};
  for (const auto& [label, thread] : cases) {
    SCOPED_TRACE(label);
    auto display = main_display();
    ASSERT_TRUE(display);
    Collector c;
    auto created = platform::create_stream(display, label, full_size(), {platform::OutputType::Screen}, c.handler(),
                                           [](std::string) {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::Stream>>(created));
    auto& s = std::get<std::unique_ptr<platform::Stream>>(created);
    Promise<std::optional<std::string>> started;
    s->start([&](std::optional<std::string> e) { started.set(std::move(e)); });
    ASSERT_TRUE(started.wait());
    ASSERT_TRUE(c.wait_count(1));
    const auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), thread), names.end());
    Promise<bool> done;
    s->stop([&] { done.set(true); });
    EXPECT_TRUE(done.wait());
  }
}

TEST_F(X11Stream, DrawingsComeBackAsDirtyRectanglesWithTheirPixels) {
  fill({0, 0, kW, kH}, {0, 0, 0});
  Collector c;
  ASSERT_TRUE(start(full_size(), c.handler()));
  ASSERT_TRUE(c.wait_count(1));
  c.reset_coverage();

  // A child window: its drawing is damage on the screen like any other.
  Display* d = painter_.get();
  const Window child = XCreateSimpleWindow(d, DefaultRootWindow(d), 900, 400, 200, 150, 0, 0, pixel_of({0, 0, 0}));
  XMapWindow(d, child);
  XSync(d, False);

  const struct {
    Window on;
    Box at;  // in `on`'s coordinates
    Box root;
    Rgb colour;
  } blocks[] = {
      {DefaultRootWindow(d), {10, 10, 80, 40}, {10, 10, 80, 40}, {255, 0, 0}},
      {DefaultRootWindow(d), {301, 121, 77, 61}, {301, 121, 77, 61}, {0, 255, 0}},
      {DefaultRootWindow(d), {503, 199, 64, 64}, {503, 199, 64, 64}, {0, 0, 255}},
      {DefaultRootWindow(d), {1201, 651, 79, 69}, {1201, 651, 79, 69}, {200, 100, 50}},  // the corner
      {DefaultRootWindow(d), {3, 600, 1, 1}, {3, 600, 1, 1}, {255, 255, 255}},         // one pixel
      {child, {20, 30, 100, 60}, {920, 430, 100, 60}, {16, 235, 180}},
  };
  for (const auto& b : blocks) fill(b.on, b.at, b.colour);
  for (const auto& b : blocks) EXPECT_TRUE(c.wait_covered(b.root)) << "never dirty: " << b.root.x << "," << b.root.y;
  // Nothing further is drawn, so the last frame is the screen now.
  std::this_thread::sleep_for(100ms);
  const Frame f = c.last();
  ASSERT_TRUE(f.dirty.has_value());
  EXPECT_EQ(f.status, std::optional<int64_t>(0));
  for (const auto& r : *f.dirty) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->x >= 0 && r->y >= 0 && r->w > 0 && r->h > 0 && r->x + r->w <= kW && r->y + r->h <= kH)
        << r->x << "," << r->y << " " << r->w << "x" << r->h;
  }
  expect_matches_screen(f);
}

TEST_F(X11Stream, AnIdleScreenSendsNothing) {
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "with the cursor" : "without the cursor");
    Collector c;
    ASSERT_TRUE(start(full_size(cursor), c.handler()));
    ASSERT_TRUE(c.wait_count(1));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(c.count(), 1u);
    // ...and a change still gets through afterwards.
    fill({50, 50, 10, 10}, {255, 255, 0});
    EXPECT_TRUE(c.wait_count(2));
    streams_.clear();
  }
}

// No two frames come closer than 1/fps, also not the first two of a burst
// after a quiet second. Only the lower bound is checked, with room for the
// handler's own timing: delays can only push frames further apart.
TEST_F(X11Stream, NoTwoFramesComeWithinAFrameInterval) {
  platform::VideoConfig config = full_size();
  config.fps = 10;  // 100 ms: far more than two damages 2 ms apart need
  constexpr auto kInterval = 100ms, kSlack = 15ms;
  Collector c;
  ASSERT_TRUE(start(config, c.handler()));
  ASSERT_TRUE(c.wait_count(1));
  // Two damages may still land in one frame when the stream thread is slow
  // to wake; a few tries give a burst of two frames on any machine.
  bool burst = false;
  for (int attempt = 0; attempt < 5 && !burst; ++attempt) {
    std::this_thread::sleep_for(1s);
    const size_t before = c.count();
    fill({10, 10, 20, 20}, {attempt * 40 + 20, 0, 0});
    std::this_thread::sleep_for(2ms);
    fill({100, 100, 20, 20}, {0, attempt * 40 + 20, 0});
    ASSERT_TRUE(c.wait_count(before + 1));
    burst = c.wait_count(before + 2, 1s);
  }
  EXPECT_TRUE(burst) << "every pair of damages came in one frame";
  for (size_t i = 1; i < c.count(); ++i)
    EXPECT_GE(c.frame(i).arrived - c.frame(i - 1).arrived, kInterval - kSlack) << "frames " << i - 1 << " and " << i;
}

TEST_F(X11Stream, ScaledStreamsHaveTheConfiguredSizeAndTheScreensColours) {
  const struct {
    uint32_t w, h;
  } sizes[] = {{640, 360}, {960, 540}, {2560, 1440}, {1000, 700}};
  const Box block{400, 200, 320, 240};
  const Rgb back{20, 40, 60}, front{240, 200, 40};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    fill({0, 0, kW, kH}, back);
    Collector c;
    platform::VideoConfig config = full_size();
    config.width = size.w;
    config.height = size.h;
    ASSERT_TRUE(start(config, c.handler()));
    ASSERT_TRUE(c.wait_count(1));
    const double fx = double(size.w) / kW, fy = double(size.h) / kH;
    const Box scaled{int(block.x * fx), int(block.y * fy), int(std::ceil(block.w * fx)), int(std::ceil(block.h * fy))};
    c.reset_coverage();
    fill(block, front);
    ASSERT_TRUE(c.wait_covered(scaled));
    std::this_thread::sleep_for(100ms);
    const Frame f = c.last();
    ASSERT_EQ(f.w, size.w);
    ASSERT_EQ(f.h, size.h);
    // Away from the block's edges (where the filter mixes colours) the
    // colours are the screen's.
    int bad = 0;
    for (uint32_t y = 1; y + 1 < size.h; y += 3)
      for (uint32_t x = 1; x + 1 < size.w; x += 3) {
        const double sx = (x + 0.5) / fx, sy = (y + 0.5) / fy;
        const double margin = 3 / std::min(fx, fy) + 2;
        const bool in = sx > block.x + margin && sx < block.x + block.w - margin && sy > block.y + margin &&
                        sy < block.y + block.h - margin;
        const bool out = sx < block.x - margin || sx > block.x + block.w + margin || sy < block.y - margin ||
                         sy > block.y + block.h + margin;
        if (!in && !out) continue;
        const Rgb want = in ? front : back, got = f.at(int(x), int(y));
        if (!near(got, want) && ++bad <= 3)
          ADD_FAILURE() << "at " << x << "," << y << " got " << got.r << "," << got.g << "," << got.b;
      }
    EXPECT_EQ(bad, 0);
    streams_.clear();
  }
}

TEST_F(X11Stream, EveryFrameShowsTheWholeScreenWhileBuffersRotate) {
  // The consumer keeps the last three samples (as a capturer's slot, pending
  // and current frames do), so each new frame goes to a buffer last filled a
  // few frames ago: only its stale rows are refreshed, and they must be all.
  // Each frame is compared with the first frame of a fresh stream, which
  // builds the picture from scratch, and (unscaled) with the screen.
  const struct {
    uint32_t w, h;
  } sizes[] = {{kW, kH}, {960, 540}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    platform::VideoConfig config = full_size();
    config.width = size.w;
    config.height = size.h;
    fill({0, 0, kW, kH}, {128, 128, 128});
    Collector c;
    c.keep(3);
    ASSERT_TRUE(start(config, c.handler()));
    ASSERT_TRUE(c.wait_count(1));
    const double fx = double(size.w) / kW, fy = double(size.h) / kH;
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      const Box b{40 + (i * 97) % 1100, 20 + (i * 131) % 600, 60 + i * 5, 30 + (i * 7) % 50};
      c.reset_coverage();
      fill(b, {(i * 40) % 256, 255 - (i * 20) % 256, (i * 90) % 256});
      ASSERT_TRUE(c.wait_covered({int(b.x * fx), int(b.y * fy), int(b.w * fx), int(b.h * fy)}));
      // A frame that covered the block may have been followed by none other.
      std::this_thread::sleep_for(50ms);
      const Frame got = c.last();
      Collector fresh;
      const size_t running = streams_.size();
      ASSERT_TRUE(start(config, fresh.handler()));
      ASSERT_TRUE(fresh.wait_count(1));
      streams_.resize(running);
      const Frame want = fresh.frame(0);
      ASSERT_EQ(got.y.size(), want.y.size());
      size_t differ = 0;
      for (size_t k = 0; k < got.y.size(); ++k) differ += got.y[k] != want.y[k];
      for (size_t k = 0; k < got.uv.size(); ++k) differ += got.uv[k] != want.uv[k];
      EXPECT_EQ(differ, 0u) << "bytes that differ from a fresh capture";
      if (size.w == uint32_t(kW)) expect_matches_screen(got);
    }
    streams_.clear();
  }
}

TEST_F(X11Stream, BuffersTheConsumerHoldsAreNeverWritten) {
  fill({0, 0, kW, kH}, {0, 0, 0});
  Collector c;
  c.keep(6);
  platform::VideoConfig config = full_size();
  config.queue_depth = 6;
  ASSERT_TRUE(start(config, c.handler()));
  ASSERT_TRUE(c.wait_count(1));
  // Six frames, each held.
  for (int i = 1; i < 6; ++i) {
    fill({i * 100, i * 50, 200, 200}, {i * 40, 255 - i * 40, 100});
    ASSERT_TRUE(c.wait_count(size_t(i) + 1));
  }
  auto held = c.held();
  ASSERT_EQ(held.size(), 6u);
  const size_t sent = c.count();
  std::vector<Frame> before;
  for (const auto& s : held) before.push_back(copy_out(s));

  // Every buffer is held: drawing goes on, nothing may be written or sent.
  for (int i = 0; i < 10; ++i) fill({0, 0, kW, kH}, {255, i * 20, 0});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.count(), sent) << "a sample was sent with every buffer held";
  for (size_t i = 0; i < held.size(); ++i) {
    const Frame now = copy_out(held[i]);
    EXPECT_TRUE(now.y == before[i].y && now.uv == before[i].uv) << "held buffer " << i << " was written";
  }

  // Letting go brings the kept-back damage, and the screen as it is now.
  held.clear();
  c.keep(0);
  ASSERT_TRUE(c.wait_count(sent + 1));
  std::this_thread::sleep_for(100ms);
  expect_matches_screen(c.last());
}

TEST_F(X11Stream, TheCursorIsDrawnWhereThePointerIsAndFollowsIt) {
  const Rgb back{0, 0, 128};
  fill({0, 0, kW, kH}, back);
  Display* d = painter_.get();
  // A cursor with hard edges and some transparency: the arrow.
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 300, 200);
  XSync(d, False);
  Collector c;
  ASSERT_TRUE(start(full_size(true), c.handler()));
  ASSERT_TRUE(c.wait_count(1));

  // The server's own idea of the cursor, blended over the background, is
  // what the frame shows there (luma compared, as chroma is shared by 2x2).
  auto expect_cursor_at = [&](const Frame& f, int px, int py) {
    std::unique_ptr<XFixesCursorImage, int (*)(void*)> ci(XFixesGetCursorImage(d), XFree);
    ASSERT_TRUE(ci);
    ASSERT_EQ(ci->x, px);
    ASSERT_EQ(ci->y, py);
    int drawn = 0, bad = 0;
    for (int v = 0; v < ci->height; ++v)
      for (int u = 0; u < ci->width; ++u) {
        const int x = px - ci->xhot + u, y = py - ci->yhot + v;
        if (x < 0 || y < 0 || x >= kW || y >= kH) continue;
        const uint32_t p = uint32_t(ci->pixels[size_t(v) * ci->width + size_t(u)]);
        const double a = (p >> 24) / 255.0;
        const double r = ((p >> 16) & 0xff) + (1 - a) * back.r, g = ((p >> 8) & 0xff) + (1 - a) * back.g,
                     b = (p & 0xff) + (1 - a) * back.b;
        const int want = int(std::lround((66 * r + 129 * g + 25 * b) / 256.0 + 16));
        if (a > 0) ++drawn;
        if (std::abs(f.luma(x, y) - want) > 2 && ++bad <= 3)
          ADD_FAILURE() << "cursor pixel " << u << "," << v << " luma " << f.luma(x, y) << " want " << want;
      }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(drawn, 10) << "the cursor has hardly any visible pixels";
  };
  expect_cursor_at(c.last(), 300, 200);

  // Moving the pointer damages where it was and where it is.
  c.reset_coverage();
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 700, 500);
  XSync(d, False);
  ASSERT_TRUE(c.wait_covered({296, 196, 8, 8}));
  ASSERT_TRUE(c.wait_covered({696, 496, 8, 8}));
  std::this_thread::sleep_for(100ms);
  const Frame f = c.last();
  expect_cursor_at(f, 700, 500);
  // The old place shows the background again.
  for (int y = 180; y < 230; ++y)
    for (int x = 280; x < 330; ++x) ASSERT_TRUE(near(f.at(x, y), back)) << x << "," << y;
}

TEST_F(X11Stream, AVanishedServerStopsTheStreamOnceAndTheProcessLives) {
  Collector c;
  Promise<std::string> stopped;
  platform::Stream* s = start(full_size(), c.handler(), [&](std::string why) { stopped.set(std::move(why)); });
  ASSERT_TRUE(s);
  ASSERT_TRUE(c.wait_count(1));
  // Our painter would take the process down with Xlib's default exit.
  painter_.reset();
  server_->kill();
  auto why = stopped.wait();
  ASSERT_TRUE(why);
  EXPECT_FALSE(why->empty());
  // The thread has ended: stop answers at once, and nothing more is said.
  Promise<bool> done;
  s->stop([&] { done.set(true); });
  EXPECT_TRUE(done.wait());
  EXPECT_EQ(stopped.calls(), 1);
}

TEST_F(X11Stream, StopAnswersPromptlyAndEndsDelivery) {
  Collector c;
  platform::Stream* s = start(full_size(), c.handler());
  ASSERT_TRUE(s);
  ASSERT_TRUE(c.wait_count(1));
  Promise<bool> first, second;
  s->stop([&] { first.set(true); });
  s->stop([&] { second.set(true); });  // a second ask is answered too
  EXPECT_TRUE(first.wait());
  EXPECT_TRUE(second.wait());
  const size_t seen = c.count();
  fill({0, 0, 300, 300}, {255, 0, 255});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.count(), seen) << "a sample came after stop's answer";
}

TEST_F(X11Stream, DroppingAStreamWhoseHandlerIsBusyIsSafe) {
  // The handler blocks inside its first call until released; the stream is
  // dropped meanwhile. The delivery thread then finishes on its own, and the
  // handler, owned jointly, goes only when it is done with it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto released = std::make_shared<Promise<bool>>();
  struct Sentinel {
    std::shared_ptr<Promise<bool>> released;
    ~Sentinel() { released->set(true); }
  };
  auto sentinel = std::make_shared<Sentinel>();
  sentinel->released = released;
  auto handler = std::make_shared<platform::SampleHandler>([gate, sentinel](const platform::Sample& s) {
    std::unique_lock lock(gate->mu);
    gate->inside = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    // The buffer is still readable after the stream is gone.
    volatile uint8_t sink = s.pixels->plane(0)[0];
    (void)sink;
  });
  sentinel.reset();
  ASSERT_TRUE(start(full_size(), std::move(handler), [](std::string) {}));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, kWait, [&] { return gate->inside; }));
  }
  streams_.clear();  // returns although the handler is busy
  fill({0, 0, 100, 100}, {1, 2, 3});
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(released->wait()) << "the delivery thread never let go of the handler";
}

TEST_F(X11Stream, DisplaysThatCannotBeCapturedAreNamed) {
  for (platform::DisplayId id : {0u, 12345u, 0xffffffffu}) {
    auto r = shareable(id);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << id;
    EXPECT_EQ(std::get<std::string>(r), "display " + std::to_string(id) + " is not available for capture");
  }
}

TEST_F(X11Stream, BadStreamRequestsAreErrorsNamingTheOutput) {
  auto display = main_display();
  ASSERT_TRUE(display);
  Collector c;
  const struct {
    const char* name;
    std::vector<platform::OutputType> types;
    uint32_t w, h, fps;
    bool with_display, with_handler;
    const char* want;  // the cause, which the caller prefixes
  } cases[] = {
      {"audio", {platform::OutputType::Audio}, kW, kH, 60, true, true, "output type 1 is not captured"},
      {"screen and audio", {platform::OutputType::Screen, platform::OutputType::Audio}, kW, kH, 60, true, true,
       "output type 1 is not captured"},
      {"odd width", {platform::OutputType::Screen}, 641, 360, 60, true, true, "641x360"},
      {"zero height", {platform::OutputType::Screen}, 640, 0, 60, true, true, "640x0"},
      {"no frame rate", {platform::OutputType::Screen}, 640, 360, 0, true, true, "the frame rate is 0"},
      {"no display", {platform::OutputType::Screen}, 640, 360, 60, false, true, "no display"},
      {"no handler", {platform::OutputType::Screen}, 640, 360, 60, true, false, "no sample handler"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    platform::VideoConfig config = full_size();
    config.width = k.w;
    config.height = k.h;
    config.fps = k.fps;
    auto r = platform::create_stream(k.with_display ? display : nullptr, "qorl.capture", config, k.types,
                                     k.with_handler ? c.handler() : nullptr, [](std::string) {});
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_NE(std::get<std::string>(r).find(k.want), std::string::npos) << std::get<std::string>(r);
  }
}

TEST_F(X11Stream, XFixesMeansASystemCursor) { EXPECT_TRUE(platform::has_system_cursor()); }

// Without shared memory (a server without MIT-SHM, or one across a network)
// the grabber fetches through XGetImage and still delivers the same pixels.
TEST_F(X11Stream, GrabbingWithoutSharedMemoryGivesTheSamePixels) {
  fill({0, 0, kW, kH}, {10, 20, 30});
  fill({333, 111, 222, 99}, {200, 150, 100});
  auto opened = x11::Grabber::open(server_->display(), {0, 0, kW, kH}, false);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<x11::Grabber>>(opened)) << std::get<std::string>(opened);
  auto& g = *std::get<std::unique_ptr<x11::Grabber>>(opened);
  EXPECT_FALSE(g.uses_shm());
  ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(g.next(2s)));
  fill({700, 500, 64, 32}, {0, 255, 0});
  auto got = g.next(2s);
  ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(got)) << std::get<std::string>(got);
  EXPECT_FALSE(std::get<std::vector<x11::Rect>>(got).empty());
  Frame f;
  f.w = g.frame().width;
  f.h = g.frame().height;
  f.y_stride = f.uv_stride = f.w;
  f.y = g.frame().y;
  f.uv = g.frame().uv;
  expect_matches_screen(f);
}

}  // namespace
