// The system cursor through XFixes against a private Xvfb: the cursor the
// server shows (the root's, then a window's under the pointer), its change
// notices, and its pixels drawn as RGBA.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/x11/eventually.h"
#include "support/xserver.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrender.h>

namespace platform = qorl::platform;

namespace {

using namespace std::chrono_literals;

using x11test::eventually;

// A client of the test's own: a window covering the screen, whose cursor the
// server shows while the pointer is over it.
class Client {
 public:
  explicit Client(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    const Window root = DefaultRootWindow(dpy_);
    win_ = XCreateSimpleWindow(dpy_, root, 0, 0, 1280, 720, 0, 0, 0);
    XMapWindow(dpy_, win_);
    XWarpPointer(dpy_, None, root, 0, 0, 0, 0, 640, 360);
    XSync(dpy_, False);
  }
  ~Client() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  void define(Cursor c) {
    XDefineCursor(dpy_, win_, c);
    XSync(dpy_, False);
  }
  Cursor font_cursor(unsigned shape) { return XCreateFontCursor(dpy_, shape); }

  // A cursor from premultiplied ARGB pixels, through RENDER.
  Cursor argb_cursor(int w, int h, int hot_x, int hot_y, const std::vector<uint32_t>& argb) {
    const Window root = DefaultRootWindow(dpy_);
    Pixmap pm = XCreatePixmap(dpy_, root, unsigned(w), unsigned(h), 32);
    XImage* img = XCreateImage(dpy_, nullptr, 32, ZPixmap, 0, nullptr, unsigned(w), unsigned(h), 32, 0);
    img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * unsigned(h)));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) XPutPixel(img, x, y, argb[size_t(y * w + x)]);
    GC gc = XCreateGC(dpy_, pm, 0, nullptr);
    XPutImage(dpy_, pm, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
    XFreeGC(dpy_, gc);
    XDestroyImage(img);
    XRenderPictFormat* fmt = XRenderFindStandardFormat(dpy_, PictStandardARGB32);
    Picture pic = XRenderCreatePicture(dpy_, pm, fmt, 0, nullptr);
    Cursor c = XRenderCreateCursor(dpy_, pic, unsigned(hot_x), unsigned(hot_y));
    XRenderFreePicture(dpy_, pic);
    XFreePixmap(dpy_, pm);
    return c;
  }

 private:
  Display* dpy_;
  Window win_ = 0;
};

class X11Cursor : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(server_, 1280, 720);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    source_ = platform::open_cursor_source();
    ASSERT_TRUE(source_);
  }

  void TearDown() override {
    source_.reset();
    ::setenv("DISPLAY", ":-1", 1);
    if (server_) server_->kill();
  }

  // The cursor once its serial is no longer `old`.
  std::optional<platform::SystemCursor> next_cursor(uint64_t old) {
    std::optional<platform::SystemCursor> c;
    eventually([&] {
      c = platform::current_system_cursor(*source_);
      return c && c->serial != old;
    });
    return c;
  }

  std::unique_ptr<testsupport::XServer> server_;
  std::shared_ptr<platform::CursorSource> source_;
};

struct Shape {
  double w, h, hot_x, hot_y;
  bool operator==(const Shape&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.w << "x" << s.h << " hot " << s.hot_x << "," << s.hot_y;
}
Shape shape(const platform::SystemCursor& c) { return {c.width_pt, c.height_pt, c.hot_x_pt, c.hot_y_pt}; }

TEST_F(X11Cursor, TheRootCursorThenAWindowsCursorWithItsNotice) {
  EXPECT_TRUE(platform::has_system_cursor());
  auto root = platform::current_system_cursor(*source_);
  ASSERT_TRUE(root);
  // The server's own "X" cursor.
  EXPECT_EQ(shape(*root), (Shape{16, 16, 7, 7}));
  EXPECT_NE(root->serial, 0u);
  ASSERT_TRUE(platform::render_cursor(*root, 16, 16));

  Client client(server_->display());
  ASSERT_TRUE(client.ok());
  client.define(client.font_cursor(XC_left_ptr));
  auto arrow = next_cursor(root->serial);
  ASSERT_TRUE(arrow);
  EXPECT_EQ(shape(*arrow), (Shape{24, 24, 4, 4}));

  // The change was also told without asking: the source's serial follows.
  EXPECT_TRUE(eventually([&] { return platform::cursor_serial(*source_) == arrow->serial; }));
  client.define(client.font_cursor(XC_crosshair));
  EXPECT_TRUE(eventually([&] {
    auto s = platform::cursor_serial(*source_);
    return s && *s != arrow->serial;
  }));
}

TEST_F(X11Cursor, PixelsComeAsPremultipliedRgbaTopRowFirstAndScale) {
  Client client(server_->display());
  ASSERT_TRUE(client.ok());
  auto before = platform::current_system_cursor(*source_);
  ASSERT_TRUE(before);
  // 2x2: opaque red, opaque green / half-transparent dark red (premultiplied), clear.
  client.define(client.argb_cursor(2, 2, 1, 0, {0xffff0000, 0xff00ff00, 0x80400000, 0x00000000}));
  auto c = next_cursor(before->serial);
  ASSERT_TRUE(c);
  EXPECT_EQ(shape(*c), (Shape{2, 2, 1, 0}));

  const struct {
    uint32_t w, h;
    std::vector<uint8_t> want;
  } cases[] = {
      {2, 2, {255, 0, 0, 255, /**/ 0, 255, 0, 255, /**/ 64, 0, 0, 128, /**/ 0, 0, 0, 0}},
      // Doubled: every pixel repeats in a 2x2 block.
      {4, 2, {255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255,
              64, 0, 0, 128, 64, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Halved: the mean of all four, rounded.
      {1, 1, {80, 64, 0, 160}},
      // One column: each row's two pixels averaged.
      {1, 2, {128, 128, 0, 255, 32, 0, 0, 64}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.w << "x" << tc.h);
    auto rgba = platform::render_cursor(*c, tc.w, tc.h);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(*rgba, tc.want);
  }
  for (auto [w, h] : {std::pair{0u, 2u}, {2u, 0u}, {platform::kMaxCursorSide + 1, 2u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    EXPECT_FALSE(platform::render_cursor(*c, w, h));
  }
}

TEST_F(X11Cursor, ASourceOutlivesItsServerAndReconnects) {
  ASSERT_TRUE(platform::current_system_cursor(*source_));
  server_->kill();
  EXPECT_FALSE(platform::current_system_cursor(*source_));
  EXPECT_FALSE(platform::cursor_serial(*source_));

  START_XVFB_OR_SKIP(server_, 1280, 720);
  ::setenv("DISPLAY", server_->display().c_str(), 1);
  std::optional<platform::SystemCursor> c;
  EXPECT_TRUE(eventually([&] { return bool(c = platform::current_system_cursor(*source_)); }));
  if (c) {
    EXPECT_EQ(shape(*c), (Shape{16, 16, 7, 7}));
  }
}

}  // namespace
