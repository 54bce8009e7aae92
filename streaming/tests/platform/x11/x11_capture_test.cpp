// The capture source over the real X11 stream: a private Xvfb (or Xorg with
// the dummy driver, for mode changes and monitors) that the test draws on
// with Xlib, and a Capturer that must report what changed — rectangles,
// macroblocks, band — and deliver the pixels the server holds.
//
// Each test starts its own server and points DISPLAY at it; the platform's
// query connection finds the previous test's server gone and reopens.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/flags.h"
#include "mac/capture.h"
#include "mac/settings.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/xorg.h"
#include "support/xserver.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qorl {
namespace {

using namespace std::chrono_literals;
using mac::capture::Band;
using mac::capture::Capturer;
using mac::capture::PumpStatus;
using mac::capture::Rect;
using Level = spdlog::level::level_enum;
using Clock = std::chrono::steady_clock;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A rectangle of root pixels filled with one colour.
struct Block {
  int x, y, w, h;
  Rgb colour;
};

// The test's own connection to its server, for drawing and reading back.
// Closed before the server is killed: Xlib's default handler would end the
// process when it finds the server gone.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Painter() { close(); }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool ok() const { return dpy_ != nullptr; }

  void fill(const Block& b) {
    Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetForeground(dpy_, gc, (unsigned long)(b.colour.r << 16 | b.colour.g << 8 | b.colour.b));
    XFillRectangle(dpy_, root, gc, b.x, b.y, unsigned(b.w), unsigned(b.h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  // The root pixels of the area, row-major.
  std::vector<Rgb> image(int x, int y, int w, int h) {
    std::vector<Rgb> out;
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!img) {
      ADD_FAILURE() << "XGetImage failed";
      return out;
    }
    EXPECT_EQ(img->red_mask, 0xff0000ul);
    EXPECT_EQ(img->blue_mask, 0xfful);
    out.reserve(size_t(w) * size_t(h));
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) {
        const unsigned long p = XGetPixel(img, col, row);
        out.push_back({int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)});
      }
    XDestroyImage(img);
    return out;
  }

  void close() {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

 private:
  Display* dpy_;
};

// BT.601 video range, the capture's colour space.
int luma_of(Rgb c) { return int(std::lround(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255)); }

Rgb rgb_of(int y, int u, int v) {
  auto clamp = [](double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); };
  const double c = 1.164383 * (y - 16), d = u - 128, e = v - 128;
  return {clamp(c + 1.596027 * e), clamp(c - 0.391762 * d - 0.812968 * e), clamp(c + 2.017232 * d)};
}

// Compares the capturer's current frame with the root pixels of its area.
// Every pixel's luma must match; where the 2x2 block sharing one chroma
// sample is a single colour on screen, the whole colour must (within ±3).
void expect_frame_matches(const Capturer& c, const std::vector<Rgb>& screen) {
  ASSERT_TRUE(c.current);
  ASSERT_TRUE(c.current->locked());
  const auto& buf = c.current->buffer();
  ASSERT_EQ(buf.width(), c.width);
  ASSERT_EQ(buf.height(), c.height);
  ASSERT_EQ(screen.size(), size_t(c.width) * c.height);
  const uint8_t* yp = buf.plane(0);
  const uint8_t* uvp = buf.plane(1);
  const size_t ys = buf.bytes_per_row(0), uvs = buf.bytes_per_row(1);
  const uint32_t w = c.width;
  int luma_bad = 0, colour_bad = 0;
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb want = screen[size_t(y) * w + x];
      const int luma = yp[y * ys + x];
      if (std::abs(luma - luma_of(want)) > 2 && luma_bad++ < 5)
        ADD_FAILURE() << "luma at (" << x << ", " << y << "): " << luma << ", want " << luma_of(want);
      const uint32_t x0 = x & ~1u, y0 = y & ~1u;
      bool flat = true;
      for (uint32_t dy = 0; dy < 2; ++dy)
        for (uint32_t dx = 0; dx < 2; ++dx) {
          const Rgb o = screen[size_t(y0 + dy) * w + x0 + dx];
          flat = flat && o.r == want.r && o.g == want.g && o.b == want.b;
        }
      if (!flat) continue;
      const uint8_t* uv = uvp + (y / 2) * uvs + x0;
      const Rgb got = rgb_of(luma, uv[0], uv[1]);
      if ((std::abs(got.r - want.r) > 3 || std::abs(got.g - want.g) > 3 || std::abs(got.b - want.b) > 3) &&
          colour_bad++ < 5)
        ADD_FAILURE() << "colour at (" << x << ", " << y << "): " << got.r << "," << got.g << "," << got.b
                      << ", want " << want.r << "," << want.g << "," << want.b;
    }
  EXPECT_EQ(luma_bad, 0);
  EXPECT_EQ(colour_bad, 0);
}

// Pumps until `done` holds for what a pump reported or `limit` passes,
// waking on the capturer's descriptor like the capture loop does.
bool pump_until(Capturer& c, const std::function<bool(PumpStatus)>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done(c.pump())) return true;
    if (Clock::now() >= end) return false;
    pollfd p{c.fd, POLLIN, 0};
    poll(&p, 1, 50);
  }
}

// What the capture loop does with what it took: nothing is left over.
void take_all(Capturer& c) {
  c.take_mb_map();
  c.rects.clear();
  c.band.reset();
  c.first_damage.reset();
  c.dirty = false;
  c.promote();
}

std::vector<size_t> marked(const std::vector<uint8_t>& map) {
  std::vector<size_t> out;
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_LE(map[i], 1) << "block " << i;
    if (map[i]) out.push_back(i);
  }
  return out;
}

// Every macroblock that a block (in stream pixels) touches, as map indexes.
std::vector<size_t> blocks_touched(const std::vector<Block>& blocks, uint64_t cols) {
  std::set<size_t> out;
  for (const Block& b : blocks)
    for (int row = b.y / 16; row <= (b.y + b.h - 1) / 16; ++row)
      for (int col = b.x / 16; col <= (b.x + b.w - 1) / 16; ++col) out.insert(size_t(row) * cols + size_t(col));
  return {out.begin(), out.end()};
}

// Stream pixels covered by the rectangles, as a w x h mask.
std::vector<bool> coverage(const std::vector<Rect>& rects, uint32_t w, uint32_t h) {
  std::vector<bool> mask(size_t(w) * h, false);
  for (const Rect& r : rects)
    for (uint32_t y = r.y0; y < std::min(r.y1, h); ++y)
      for (uint32_t x = r.x0; x < std::min(r.x1, w); ++x) mask[size_t(y) * w + x] = true;
  return mask;
}

bool covers(const std::vector<Rect>& rects, const std::vector<Block>& blocks, uint32_t w, uint32_t h) {
  const auto mask = coverage(rects, w, h);
  for (const Block& b : blocks)
    for (int y = b.y; y < b.y + b.h; ++y)
      for (int x = b.x; x < b.x + b.w; ++x)
        if (!mask[size_t(y) * w + size_t(x)]) return false;
  return true;
}

int count(const testsupport::LogCapture& log, Level level, const std::string& text) {
  int n = 0;
  for (const auto& [l, t] : log.sink->lines) n += l == level && t == text;
  return n;
}

class X11Capture : public ::testing::Test {
 protected:
  // As in the server: a frame's wake-up written while the capturer is being
  // dropped (a restart, the end of a test) meets a closed pipe and must only
  // fail, not end the process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    capturer_.reset();
    painter_.reset();
    // Nothing of ours may point at a server that is gone.
    ::setenv("DISPLAY", ":-1", 1);
    xvfb_.reset();
    xorg_.reset();
  }

  void use(const std::string& display) {
    ::setenv("DISPLAY", display.c_str(), 1);
    painter_ = std::make_unique<Painter>(display);
    ASSERT_TRUE(painter_->ok()) << "cannot open " << display;
  }

  // mac::init from a clean state, as the program's start-up runs it.
  static void init(const Flags& flags) {
    {
      std::lock_guard lock(mac::SETTINGS.mutex);
      mac::SETTINGS.value = mac::Settings{};
    }
    mac::init(flags);
  }

  void open() {
    auto opened = Capturer::open();
    if (auto* err = std::get_if<std::string>(&opened)) FAIL() << "Capturer::open: " << *err;
    capturer_ = std::move(std::get<std::unique_ptr<Capturer>>(opened));
  }

  // Pumps for `span` and expects that nothing arrived.
  void expect_idle(std::chrono::milliseconds span) {
    Capturer& c = *capturer_;
    pump_until(c, [](PumpStatus) { return false; }, span);
    EXPECT_TRUE(c.rects.empty()) << mac::capture::rects_text(c.rects);
    EXPECT_FALSE(c.pending);
    EXPECT_FALSE(c.band);
    EXPECT_FALSE(c.first_damage);
    EXPECT_FALSE(c.dirty);
    EXPECT_TRUE(marked(c.mb_map).empty());
  }

  // Draws the blocks (stream pixels, drawn at the origin on the root) and
  // pumps until the rectangles cover them.
  void draw_and_pump(const std::vector<Block>& blocks, int origin_x = 0, int origin_y = 0) {
    for (Block b : blocks) {
      b.x += origin_x;
      b.y += origin_y;
      painter_->fill(b);
    }
    Capturer& c = *capturer_;
    EXPECT_TRUE(pump_until(c, [&](PumpStatus) { return covers(c.rects, blocks, c.width, c.height); }, 5s))
        << "rects " << mac::capture::rects_text(c.rects);
  }

  std::unique_ptr<testsupport::XServer> xvfb_;
  std::unique_ptr<testsupport::XorgServer> xorg_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<Capturer> capturer_;
};

// ---- Xvfb ----

TEST_F(X11Capture, OpensAtTheScreenSizeAndReportsExactlyWhatWasDrawn) {
  START_XVFB_OR_SKIP(xvfb_, 1280, 720);
  use(xvfb_->display());
  init({});
  testsupport::LogCapture log("qorl::mac::capture");
  open();
  if (HasFatalFailure()) return;
  Capturer& c = *capturer_;
  const uint32_t id = mac::display();

  EXPECT_EQ(c.width, 1280u);
  EXPECT_EQ(c.height, 720u);
  EXPECT_EQ(c.mb_cols, 80u);
  EXPECT_EQ(c.mb_map.size(), 80u * 45u);
  EXPECT_EQ(count(log, Level::info, "capturing display " + std::to_string(id) + " with X11 at 1280x720"), 1);
  EXPECT_EQ(count(log, Level::warn, "no frame from X11 yet"), 0);
  {
    std::lock_guard lock(mac::GEOMETRY.mutex);
    ASSERT_TRUE(mac::GEOMETRY.value);
    const auto& g = *mac::GEOMETRY.value;
    EXPECT_EQ(g.display, id);
    EXPECT_EQ(g.stream_w, 1280u);
    EXPECT_EQ(g.bounds.x, 0);
    EXPECT_EQ(g.bounds.y, 0);
    EXPECT_EQ(g.bounds.w, 1280);
    EXPECT_EQ(g.bounds.h, 720);
  }
  // The first frame is whole: every block damaged, every row in the band.
  ASSERT_TRUE(c.current);
  EXPECT_FALSE(c.pending);
  EXPECT_EQ(c.rects, (std::vector<Rect>{{0, 0, 1280, 720}}));
  EXPECT_EQ(c.band, (Band{0, 720}));
  EXPECT_EQ(marked(c.mb_map).size(), c.mb_map.size());
  EXPECT_TRUE(c.dirty);
  EXPECT_TRUE(c.first_damage);
  expect_frame_matches(c, painter_->image(0, 0, 1280, 720));
  const PumpStatus status = c.pump();
  EXPECT_NE(status, PumpStatus::Rebuild);
  EXPECT_NE(status, PumpStatus::Stopped);
  take_all(c);

  // Edges around macroblock borders: two pixels across one (15..16), a block
  // that is exactly one macroblock, odd places and sizes, the last row and
  // column.
  const std::vector<Block> blocks = {
      {15, 5, 2, 3, {200, 40, 40}},         // columns 0 and 1 of row 0
      {32, 48, 16, 16, {40, 180, 60}},      // exactly one block: column 2, row 3
      {333, 201, 47, 9, {30, 60, 220}},     // odd start and size
      {640, 400, 160, 80, {250, 250, 250}}, // several whole blocks
      {1270, 710, 10, 10, {120, 90, 10}},   // the bottom-right block
  };
  const uint64_t events = mac::capture::DAMAGE_EVENTS.load();
  const auto before_draw = Clock::now();
  draw_and_pump(blocks);
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(marked(c.mb_map), blocks_touched(blocks, c.mb_cols));
  // The damage reported is what was drawn, nothing outside it.
  const auto mask = coverage(c.rects, c.width, c.height);
  std::vector<Rect> drawn_rects;
  for (const Block& b : blocks)
    drawn_rects.push_back({uint32_t(b.x), uint32_t(b.y), uint32_t(b.x + b.w), uint32_t(b.y + b.h)});
  const auto drawn = coverage(drawn_rects, c.width, c.height);
  EXPECT_TRUE(mask == drawn) << mac::capture::rects_text(c.rects);
  EXPECT_EQ(c.band, (Band{5, 720}));
  EXPECT_EQ(mac::capture::DAMAGE_EVENTS.load() - events, c.rects.size());
  EXPECT_TRUE(c.dirty);
  ASSERT_TRUE(c.first_damage);
  EXPECT_GE(*c.first_damage, before_draw);

  ASSERT_TRUE(c.pending);
  c.promote();
  EXPECT_FALSE(c.pending);
  expect_frame_matches(c, painter_->image(0, 0, 1280, 720));

  // The map handed over is the damaged one; a clean one of the same size stays.
  const auto map = c.take_mb_map();
  EXPECT_EQ(marked(map), blocks_touched(blocks, c.mb_cols));
  EXPECT_EQ(c.mb_map.size(), map.size());
  EXPECT_TRUE(marked(c.mb_map).empty());
}

TEST_F(X11Capture, AnIdleScreenBringsNothing) {
  START_XVFB_OR_SKIP(xvfb_, 1280, 720);
  use(xvfb_->display());
  init({});
  open();
  if (HasFatalFailure()) return;
  take_all(*capturer_);
  expect_idle(500ms);

  // After a change the screen goes quiet again.
  draw_and_pump({{100, 100, 20, 20, {10, 200, 200}}});
  take_all(*capturer_);
  expect_idle(500ms);
}

TEST_F(X11Capture, AServerThatGoesAwayStopsTheStreamAndNotTheProcess) {
  START_XVFB_OR_SKIP(xvfb_, 640, 480);
  use(xvfb_->display());
  init({});
  testsupport::LogCapture log("qorl::mac::stream");
  open();
  if (HasFatalFailure()) return;
  Capturer& c = *capturer_;
  EXPECT_NE(c.pump(), PumpStatus::Stopped);

  painter_->close();
  // The platform reopens its query connection by name after a loss: the
  // number of a server that is gone may soon belong to someone else's.
  ::setenv("DISPLAY", ":-1", 1);
  xvfb_->kill();
  // Pumping goes on meanwhile, geometry checks of a server that is gone included.
  EXPECT_TRUE(pump_until(c, [](PumpStatus s) { return s == PumpStatus::Stopped; }, 10s));
  int warned = 0;
  for (const auto& [level, text] : log.sink->lines)
    warned += level == Level::warn && text.rfind("screen capture stopped: ", 0) == 0;
  EXPECT_EQ(warned, 1);
  pump_until(c, [](PumpStatus) { return false; }, 1500ms);

  const auto began = Clock::now();
  capturer_.reset();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  RecordProperty("drop_ms", int(took.count()));
  // The stop waits at most 2 s; this bound is only against a hang.
  EXPECT_LT(took, 3s);
}

// ---- Xorg with the dummy driver ----

TEST_F(X11Capture, AModeChangeAsksForARestart) {
  START_XORG_OR_SKIP(xorg_, testsupport::XorgOptions{});
  use(xorg_->display());
  init({});
  testsupport::LogCapture log("qorl::mac::capture");
  open();
  if (HasFatalFailure()) return;
  Capturer& c = *capturer_;
  ASSERT_EQ(c.width, 1920u);
  ASSERT_EQ(c.height, 1080u);
  take_all(c);
  // Over a second of pumping: the geometry was checked and found the same.
  EXPECT_FALSE(pump_until(c, [](PumpStatus s) { return s == PumpStatus::Rebuild; }, 1200ms));

  auto r = testsupport::xrandr(xorg_->display(), {"--output", "DUMMY0", "--mode", "1280x720"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(pump_until(c, [](PumpStatus s) { return s == PumpStatus::Rebuild; }, 2500ms));
  EXPECT_EQ(count(log, Level::info, "display changed; restarting capture"), 1);
}

// Monitor A is the output's 1920x1080 at the left; B is 1280x720 to its
// right, with no output behind it, on a 3200x1080 screen.
class X11CaptureTwoMonitors : public X11Capture {
 protected:
  void SetUp() override {
    START_XORG_OR_SKIP(xorg_, testsupport::XorgOptions{});
    use(xorg_->display());
    if (HasFatalFailure()) return;
    auto r = testsupport::xrandr(xorg_->display(), {"--fb", "3200x1080", "--setmonitor", "A", "1920/508x1080/286+0+0",
                                                    "DUMMY0", "--setmonitor", "B", "1280/338x720/190+1920+0", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each monitor in a colour of its own before the capture starts.
    painter_->fill({0, 0, 1920, 1080, {200, 40, 40}});
    painter_->fill({1920, 0, 1280, 1080, {30, 60, 220}});

    init({{"display", "1"}});
    ids_ = mac::active_displays();
    ASSERT_EQ(ids_.size(), 2u);
    ASSERT_EQ(mac::display(), ids_[1]);
    open();
  }

  std::vector<uint32_t> ids_;
};

TEST_F(X11CaptureTwoMonitors, TheSecondMonitorIsCapturedAlone) {
  Capturer& c = *capturer_;
  EXPECT_EQ(c.width, 1280u);
  EXPECT_EQ(c.height, 720u);
  {
    std::lock_guard lock(mac::GEOMETRY.mutex);
    ASSERT_TRUE(mac::GEOMETRY.value);
    EXPECT_EQ(mac::GEOMETRY.value->display, ids_[1]);
    EXPECT_EQ(mac::GEOMETRY.value->bounds.x, 1920);
    EXPECT_EQ(mac::GEOMETRY.value->bounds.y, 0);
    EXPECT_EQ(mac::GEOMETRY.value->bounds.w, 1280);
    EXPECT_EQ(mac::GEOMETRY.value->bounds.h, 720);
    EXPECT_EQ(mac::GEOMETRY.value->stream_w, 1280u);
  }
  // The first frame is the second monitor's blue only.
  expect_frame_matches(c, painter_->image(1920, 0, 1280, 720));
  take_all(c);

  // Drawn on the first monitor only, and below the second: nothing.
  painter_->fill({100, 100, 300, 200, {40, 180, 60}});
  painter_->fill({1920, 720, 1280, 100, {40, 180, 60}});
  expect_idle(500ms);

  // Drawn on the second: its own coordinates, its own pixels.
  const std::vector<Block> blocks = {{100, 50, 64, 48, {250, 250, 250}}, {1276, 716, 4, 4, {40, 180, 60}}};
  draw_and_pump(blocks, 1920);
  EXPECT_EQ(marked(c.mb_map), blocks_touched(blocks, c.mb_cols));
  c.promote();
  expect_frame_matches(c, painter_->image(1920, 0, 1280, 720));
}

// A monitor that moves within a screen of the same size: no restart, the
// geometry follows, and so must the picture, or the viewer would see one
// place while its clicks land on another.
TEST_F(X11CaptureTwoMonitors, AMovedMonitorIsFollowedWithoutARestart) {
  Capturer& c = *capturer_;
  take_all(c);
  auto r = testsupport::xrandr(xorg_->display(), {"--delmonitor", "B", "--setmonitor", "B",
                                                  "1280/338x720/190+1920+360", "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The stream starts over with a whole frame of the monitor's new place.
  const Rect whole{0, 0, 1280, 720};
  EXPECT_TRUE(pump_until(
      c,
      [&](PumpStatus) {
        std::lock_guard lock(mac::GEOMETRY.mutex);
        return mac::GEOMETRY.value && mac::GEOMETRY.value->bounds.y == 360 &&
               std::find(c.rects.begin(), c.rects.end(), whole) != c.rects.end();
      },
      3s))
      << "the stream did not start over on the moved monitor; rects " << mac::capture::rects_text(c.rects);
  EXPECT_NE(c.pump(), PumpStatus::Rebuild);
  {
    std::lock_guard lock(mac::GEOMETRY.mutex);
    ASSERT_TRUE(mac::GEOMETRY.value);
    EXPECT_EQ(mac::GEOMETRY.value->bounds.x, 1920);
    EXPECT_EQ(mac::GEOMETRY.value->bounds.y, 360);
  }
  take_all(c);
  draw_and_pump({{500, 300, 40, 40, {250, 250, 250}}}, 1920, 360);
  c.promote();
  expect_frame_matches(c, painter_->image(1920, 360, 1280, 720));
}

}  // namespace
}  // namespace qorl
