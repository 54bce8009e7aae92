#include "platform/x11/grabber.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "support/xserver.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace x11 = qorl::platform::x11;
using namespace std::chrono_literals;

namespace qorl::platform::x11 {
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
}
}  // namespace qorl::platform::x11

namespace {

struct Rgb {
  int r, g, b;
};

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// The standard BT.601 video-range inverse, in floating point.
Rgb pixel(const x11::Nv12Frame& f, int x, int y) {
  const double yy = f.y[size_t(y) * f.width + x] - 16.0;
  const size_t c = size_t(y / 2) * f.width + size_t(x & ~1);
  const double u = f.uv[c] - 128.0, v = f.uv[c + 1] - 128.0;
  auto clamp = [](double d) { return int(std::lround(std::clamp(d, 0.0, 255.0))); };
  return {clamp(1.164 * yy + 1.596 * v), clamp(1.164 * yy - 0.392 * u - 0.813 * v),
          clamp(1.164 * yy + 2.017 * u)};
}

class X11Grabber : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(server_, 1280, 720);
    painter_.reset(XOpenDisplay(server_->display().c_str()));
    ASSERT_TRUE(painter_) << "cannot open " << server_->display();
  }

  std::unique_ptr<x11::Grabber> open(x11::Rect area) {
    auto g = x11::Grabber::open(server_->display(), area);
    if (auto* err = std::get_if<std::string>(&g)) {
      ADD_FAILURE() << *err;
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<x11::Grabber>>(g));
  }

  // Fills `r` (root coordinates) on the root window and waits for the server.
  void draw(x11::Rect r, Rgb c) {
    Display* d = painter_.get();
    GC gc = DefaultGC(d, DefaultScreen(d));
    XSetForeground(d, gc, (unsigned long)((c.r << 16) | (c.g << 8) | c.b));
    XFillRectangle(d, DefaultRootWindow(d), gc, r.x, r.y, unsigned(r.w), unsigned(r.h));
    XSync(d, False);
  }

  // Calls next until the returned rectangles cover all of `wants` (area
  // coordinates); every rectangle must lie inside the area.
  void capture_until_covered(x11::Grabber& g, x11::Rect area, const std::vector<x11::Rect>& wants) {
    std::vector<bool> seen(size_t(area.w) * area.h, false);
    auto covered = [&] {
      for (const x11::Rect& want : wants)
        for (int y = want.y; y < want.y + want.h; ++y)
          for (int x = want.x; x < want.x + want.w; ++x)
            if (!seen[size_t(y) * area.w + x]) return false;
      return true;
    };
    for (int i = 0; i < 20 && !covered(); ++i) {
      auto got = g.next(1s);
      ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(got)) << std::get<std::string>(got);
      for (const x11::Rect& r : std::get<std::vector<x11::Rect>>(got)) {
        ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && r.x + r.w <= area.w && r.y + r.h <= area.h)
            << r;
        for (int y = r.y; y < r.y + r.h; ++y)
          for (int x = r.x; x < r.x + r.w; ++x) seen[size_t(y) * area.w + x] = true;
      }
    }
    ASSERT_TRUE(covered()) << "damage never covered the drawing";
  }

  // The interior of `r` (area coordinates) decodes to `c` within 3 per channel.
  void expect_colour(const x11::Nv12Frame& f, x11::Rect r, Rgb c) {
    int bad = 0;
    for (int y = r.y + 2; y < r.y + r.h - 2; y += 3)
      for (int x = r.x + 2; x < r.x + r.w - 2; x += 3) {
        const Rgb p = pixel(f, x, y);
        if (std::abs(p.r - c.r) > 3 || std::abs(p.g - c.g) > 3 || std::abs(p.b - c.b) > 3) {
          if (++bad <= 3)
            ADD_FAILURE() << "at " << x << "," << y << " got " << p.r << "," << p.g << "," << p.b << " want "
                          << c.r << "," << c.g << "," << c.b;
        }
      }
    EXPECT_EQ(bad, 0) << "in " << r;
  }

  std::unique_ptr<testsupport::XServer> server_;
  std::unique_ptr<Display, CloseDisplay> painter_;
};

TEST_F(X11Grabber, FirstCallReturnsTheWholeAreaAsEvenNv12) {
  // An odd-sized area off the origin: the frame rounds down to even.
  const x11::Rect area{100, 50, 641, 401};
  draw({0, 0, 1280, 720}, {200, 100, 50});
  auto g = open(area);
  ASSERT_TRUE(g);
  auto got = g->next(2s);
  ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(got)) << std::get<std::string>(got);
  EXPECT_EQ(std::get<std::vector<x11::Rect>>(got), (std::vector<x11::Rect>{{0, 0, 641, 401}}));
  const auto& f = g->frame();
  EXPECT_EQ(f.width, 640u);
  EXPECT_EQ(f.height, 400u);
  EXPECT_EQ(f.y.size(), 640u * 400u);
  EXPECT_EQ(f.uv.size(), 640u * 200u);
  expect_colour(f, {0, 0, 640, 400}, {200, 100, 50});
}

TEST_F(X11Grabber, DrawnBlocksComeBackAsDamageWithTheirColours) {
  const x11::Rect area{100, 50, 641, 401};
  auto g = open(area);
  ASSERT_TRUE(g);
  ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(g->next(2s)));

  struct Block {
    x11::Rect root;  // where it is drawn, root coordinates
    Rgb colour;
  };
  const Block blocks[] = {
      {{110, 60, 80, 40}, {255, 0, 0}},      {{301, 121, 77, 61}, {0, 255, 0}},
      {{503, 199, 64, 64}, {0, 0, 255}},     {{150, 300, 90, 50}, {255, 255, 255}},
      {{400, 330, 51, 33}, {0, 0, 0}},       {{620, 380, 70, 70}, {128, 128, 128}},  // runs off the area
      {{650, 90, 45, 45}, {200, 100, 50}},   {{220, 180, 40, 40}, {16, 235, 180}},
  };
  std::vector<x11::Rect> inside;  // each block's part inside the area, in area coordinates
  for (const Block& b : blocks) {
    draw(b.root, b.colour);
    x11::Rect r{b.root.x - area.x, b.root.y - area.y, b.root.w, b.root.h};
    r.w = std::min(r.w, area.w - r.x);
    r.h = std::min(r.h, area.h - r.y);
    inside.push_back(r);
  }
  capture_until_covered(*g, area, inside);
  for (size_t i = 0; i < inside.size(); ++i) {
    x11::Rect r = inside[i];
    r.w = std::min(r.w, int(g->frame().width) - r.x);
    r.h = std::min(r.h, int(g->frame().height) - r.y);
    expect_colour(g->frame(), r, blocks[i].colour);
  }
}

TEST_F(X11Grabber, ASecondDrawingLeavesTheFirstRegionUnchanged) {
  const x11::Rect area{0, 0, 1280, 720};
  auto g = open(area);
  ASSERT_TRUE(g);
  ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(g->next(2s)));
  const x11::Rect first{40, 40, 200, 120};
  draw(first, {10, 200, 30});
  capture_until_covered(*g, area, {first});
  const x11::Nv12Frame before = g->frame();

  const x11::Rect second{700, 400, 300, 200};
  draw(second, {240, 220, 20});
  capture_until_covered(*g, area, {second});
  const x11::Nv12Frame& after = g->frame();
  expect_colour(after, second, {240, 220, 20});
  expect_colour(after, first, {10, 200, 30});
  for (int y = first.y; y < first.y + first.h; ++y)
    for (int x = first.x; x < first.x + first.w; ++x)
      ASSERT_EQ(after.y[size_t(y) * after.width + x], before.y[size_t(y) * before.width + x]) << x << "," << y;
  for (int y = first.y / 2; y < (first.y + first.h) / 2; ++y)
    for (int x = first.x; x < first.x + first.w; ++x)
      ASSERT_EQ(after.uv[size_t(y) * after.width + x], before.uv[size_t(y) * before.width + x]) << x << "," << y;
}

TEST_F(X11Grabber, TwoBurstsOfOneDrawingAreOneSample) {
  // A terminal draws a keystroke as two bursts a fraction of a millisecond
  // apart; the grab waits for the second, so both come back from one call.
  const x11::Rect area{0, 0, 1280, 720};
  auto g = open(area);
  ASSERT_TRUE(g);
  ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(g->next(2s)));
  Display* d = painter_.get();
  GC gc = DefaultGC(d, DefaultScreen(d));
  const auto fill = [&](x11::Rect r, unsigned long colour) {
    XSetForeground(d, gc, colour);
    XFillRectangle(d, DefaultRootWindow(d), gc, r.x, r.y, unsigned(r.w), unsigned(r.h));
    XFlush(d);
  };
  const int tries = 20;
  int whole = 0, counted = 0;
  for (int i = 0; i < tries; ++i) {
    const x11::Rect glyph{100 + 20 * i, 100, 16, 16}, caret{100 + 20 * i, 130, 4, 16};
    std::variant<std::vector<x11::Rect>, std::string> got;
    std::thread grab([&] { got = g->next(2s); });
    std::this_thread::sleep_for(50ms);  // the grabber waits in poll by now
    const auto start = std::chrono::steady_clock::now();
    fill(glyph, 0xff0000u + unsigned(i));
    // Farther apart than a terminal's bursts, so that a grabber that did not
    // wait would surely have grabbed between them.
    while (std::chrono::steady_clock::now() - start < 600us) {
    }
    fill(caret, 0x00ff00u + unsigned(i));
    const auto gap = std::chrono::steady_clock::now() - start;
    XSync(d, False);
    grab.join();
    ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(got)) << std::get<std::string>(got);
    // A painter held up between its bursts (a loaded machine) proves nothing.
    if (gap > 900us) continue;
    ++counted;
    const auto& rects = std::get<std::vector<x11::Rect>>(got);
    const auto covers = [&](x11::Rect want) {
      return std::any_of(rects.begin(), rects.end(), [&](const x11::Rect& r) {
        return r.x <= want.x && r.y <= want.y && r.x + r.w >= want.x + want.w && r.y + r.h >= want.y + want.h;
      });
    };
    if (covers(glyph) && covers(caret)) ++whole;
    // Whatever this call missed comes with the next one.
    while (!std::get<std::vector<x11::Rect>>(g->next(20ms)).empty()) {
    }
  }
  ASSERT_GE(counted, tries / 2) << "the painter was held up between its bursts too often";
  // Scheduling can still split a pair now and then; as a rule it is one sample.
  EXPECT_GE(whole, counted - counted / 5) << whole << " of " << counted << " pairs in one sample";
}

TEST_F(X11Grabber, AnIdleScreenYieldsNoRectangles) {
  auto g = open({0, 0, 1280, 720});
  ASSERT_TRUE(g);
  ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(g->next(2s)));
  for (int i = 0; i < 3; ++i) {
    auto got = g->next(200ms);
    ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(got)) << std::get<std::string>(got);
    EXPECT_TRUE(std::get<std::vector<x11::Rect>>(got).empty());
  }
}

TEST_F(X11Grabber, DamageOutsideTheAreaIsNotReported) {
  const x11::Rect area{0, 0, 640, 360};
  auto g = open(area);
  ASSERT_TRUE(g);
  ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(g->next(2s)));
  draw({900, 500, 100, 100}, {255, 0, 255});
  auto got = g->next(300ms);
  ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(got)) << std::get<std::string>(got);
  EXPECT_TRUE(std::get<std::vector<x11::Rect>>(got).empty());
}

TEST_F(X11Grabber, AVanishedServerIsAnErrorNotAnExit) {
  auto g = open({0, 0, 1280, 720});
  ASSERT_TRUE(g);
  ASSERT_TRUE(std::holds_alternative<std::vector<x11::Rect>>(g->next(2s)));
  // Our painter would take the process down with Xlib's default exit.
  painter_.reset();
  server_->kill();
  auto got = g->next(5s);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "the X server connection was lost");
  // It stays an error, and the grabber can still be dropped.
  EXPECT_TRUE(std::holds_alternative<std::string>(g->next(100ms)));
  g.reset();
  SUCCEED();
}

TEST_F(X11Grabber, BadAreasAndDisplaysAreErrors) {
  const struct {
    std::string display;  // empty: the test's server
    x11::Rect area;
  } cases[] = {
      {"", {0, 0, 0, 0}},        {"", {0, 0, 1281, 720}}, {"", {-1, 0, 100, 100}},
      {"", {1200, 700, 100, 100}}, {"/nonexistent/socket:0", {0, 0, 100, 100}},
  };
  for (const auto& c : cases) {
    auto g = x11::Grabber::open(c.display.empty() ? server_->display() : c.display, c.area);
    ASSERT_TRUE(std::holds_alternative<std::string>(g)) << c.area;
    EXPECT_NE(std::get<std::string>(g), "") << c.area;
  }
}

TEST(Bgrx2Nv12, KnownColoursGiveVideoRangeValues) {
  const struct {
    Rgb in;
    int y, u, v;
  } cases[] = {
      {{0, 0, 0}, 16, 128, 128},     {{255, 255, 255}, 235, 128, 128}, {{255, 0, 0}, 82, 90, 240},
      {{0, 255, 0}, 144, 54, 34},    {{0, 0, 255}, 41, 240, 110},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bgrx;
    for (int i = 0; i < 16; ++i)
      bgrx.insert(bgrx.end(), {uint8_t(c.in.b), uint8_t(c.in.g), uint8_t(c.in.r), 0});
    x11::Nv12Frame f{4, 4, std::vector<uint8_t>(16), std::vector<uint8_t>(8)};
    x11::bgrx_to_nv12(bgrx.data(), 16, {0, 0, 4, 4}, f);
    for (uint8_t y : f.y) EXPECT_NEAR(y, c.y, 1);
    for (size_t i = 0; i < f.uv.size(); i += 2) {
      EXPECT_NEAR(f.uv[i], c.u, 1);
      EXPECT_NEAR(f.uv[i + 1], c.v, 1);
    }
  }
}

}  // namespace
