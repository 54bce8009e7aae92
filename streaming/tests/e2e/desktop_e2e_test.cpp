// The desktop's cursor and clipboard as a viewer lives them, end to end: the
// real binary on a private Xvfb, a WebSocket viewer, a window of the test's
// own whose cursor the test defines, and xclip as the other program that
// copies and pastes.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/qorl_server.h"
#include "support/subprocess.h"
#include "support/ws_client.h"
#include "support/xserver.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

namespace {

using namespace std::chrono_literals;
using testsupport::QorlServer;
using testsupport::WsClient;

struct CursorSeen {
  unsigned w = 0, h = 0, hot_x = 0, hot_y = 0;
  uint32_t serial = 0;
  bool operator==(const CursorSeen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const CursorSeen& c) {
  return os << c.w << "x" << c.h << " hot " << c.hot_x << "," << c.hot_y << " serial " << c.serial;
}

CursorSeen parse_cursor(const std::string& m) {
  auto u16 = [&](size_t at) { return unsigned(uint8_t(m[at])) << 8 | uint8_t(m[at + 1]); };
  CursorSeen c{u16(2), u16(4), u16(6), u16(8), 0};
  for (size_t i = 10; i < 14; ++i) c.serial = c.serial << 8 | uint8_t(m[i]);
  return c;
}

// What a viewer receives apart from pings: Cursor and ClipImage messages and
// clip notices, in order.
struct Received {
  std::vector<CursorSeen> cursors;
  std::vector<std::string> clips;
  std::vector<std::string> images;  // PNG bytes
};

// Reads for `span`, or until `done` holds. Each read may outlast the span by
// up to a ping interval: a read that times out would end the connection, and
// pings come every 500 ms.
Received receive(WsClient& ws, std::chrono::milliseconds span, const std::function<bool(const Received&)>& done = {}) {
  Received r;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end && !(done && done(r))) {
    auto m = ws.next(5s);
    if (!m) {
      ADD_FAILURE() << "the connection ended";
      break;
    }
    if (m->text) {
      auto j = nlohmann::json::parse(m->data, nullptr, false);
      if (j.is_object() && j["t"] == "clip") r.clips.push_back(j["d"].get<std::string>());
    } else if (!m->data.empty() && m->data[0] == 3 && m->data.size() >= 14) {
      const CursorSeen c = parse_cursor(m->data);
      EXPECT_EQ(m->data.size(), 14 + size_t(c.w) * c.h * 4);
      r.cursors.push_back(c);
    } else if (!m->data.empty() && m->data[0] == 4) {
      r.images.push_back(m->data.substr(1));
    }
  }
  return r;
}

class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override { START_XVFB_OR_SKIP(x_, 640, 480); }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    server_.reset();
    x_.reset();
  }

  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--enable-basic-auth=false");
    server_ = std::make_unique<QorlServer>(args, std::map<std::string, std::optional<std::string>>{
                                                     {"DISPLAY", x_->display()}});
    ASSERT_TRUE(server_->listening()) << server_->log();
  }

  std::unique_ptr<WsClient> viewer() {
    auto ws = std::make_unique<WsClient>(server_->port(), "/ws");
    EXPECT_TRUE(ws->open());
    EXPECT_TRUE(ws->next_of("hello"));
    return ws;
  }

  // A window of the test's own over the whole screen, the pointer in it.
  Window window() {
    dpy_ = XOpenDisplay(x_->display().c_str());
    EXPECT_TRUE(dpy_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    Window w = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect, &a);
    XMapWindow(dpy_, w);
    XWarpPointer(dpy_, None, w, 0, 0, 0, 0, 320, 240);
    XSync(dpy_, False);
    return w;
  }

  // The cursor as XFixes reports it now.
  CursorSeen xfixes_cursor() {
    XFixesCursorImage* img = XFixesGetCursorImage(dpy_);
    EXPECT_TRUE(img);
    if (!img) return {};
    CursorSeen c{img->width, img->height, img->xhot, img->yhot, 0};
    XFree(img);
    return c;
  }

  // xclip -i stays behind as the clipboard's holder: with its output away
  // from our pipes, the call ends when its parent does.
  testsupport::RunResult xclip(const std::string& args, std::string input = {}) {
    return testsupport::run({"/bin/sh", "-c", "exec xclip -display " + x_->display() + " -selection clipboard " + args +
                                             " >/dev/null 2>&1"},
                            {.env = {}, .input = std::move(input)});
  }
  std::string xclip_out(const std::string& target = "") {
    std::vector<std::string> args{"/usr/bin/xclip", "-display", x_->display(), "-selection", "clipboard", "-o"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    return testsupport::run(args).out;
  }
  // Polls xclip -o until it gives `want` (10 s at most, a bound on a hang).
  std::string wait_xclip_out(const std::string& want, const std::string& target = "") {
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      got = xclip_out(target);
      if (got == want) break;
      poll(nullptr, 0, 50);
    }
    return got;
  }

  std::unique_ptr<testsupport::XServer> x_;
  std::unique_ptr<QorlServer> server_;
  Display* dpy_ = nullptr;
};

TEST_F(DesktopE2E, ACursorChangeIsSentOnceWithItsSizeHotspotAndTheNextSerial) {
  start();
  const Window w = window();
  auto ws = viewer();
  // The cursor there is, first, with serial 1.
  Received first = receive(*ws, 10s, [](const Received& r) { return !r.cursors.empty(); });
  ASSERT_EQ(first.cursors.size(), 1u);
  CursorSeen want = xfixes_cursor();
  want.serial = 1;
  EXPECT_EQ(first.cursors[0], want);

  for (unsigned shape : {XC_crosshair, XC_hand2}) {
    XDefineCursor(dpy_, w, XCreateFontCursor(dpy_, shape));
    XSync(dpy_, False);
    Received r = receive(*ws, 10s, [](const Received& r) { return !r.cursors.empty(); });
    ASSERT_EQ(r.cursors.size(), 1u);
    want = xfixes_cursor();
    want.serial = first.cursors[0].serial + (shape == XC_crosshair ? 1 : 2);
    EXPECT_EQ(r.cursors[0], want);
  }
  // Nothing while it stays.
  EXPECT_TRUE(receive(*ws, 700ms).cursors.empty());
  // A viewer that comes later gets the latest at once.
  auto later = viewer();
  Received replay = receive(*later, 10s, [](const Received& r) { return !r.cursors.empty(); });
  ASSERT_FALSE(replay.cursors.empty());
  EXPECT_EQ(replay.cursors[0], want);
}

TEST_F(DesktopE2E, WithTheCursorInTheVideoNoCursorMessageIsSent) {
  start({"--show-cursor"});
  window();
  auto ws = viewer();
  EXPECT_TRUE(receive(*ws, 1500ms).cursors.empty());
}

TEST_F(DesktopE2E, TextCrossesBothWaysOnceAndIsNotEchoed) {
  ASSERT_EQ(xclip("-i", "there before").status, 0);
  ASSERT_EQ(wait_xclip_out("there before"), "there before");  // held by xclip's child now
  start();
  auto ws = viewer();
  ASSERT_EQ(xclip("-i", "copied on the desktop").status, 0);
  Received r = receive(*ws, 10s, [](const Received& r) { return !r.clips.empty(); });
  EXPECT_EQ(r.clips, std::vector<std::string>{"copied on the desktop"}) << "what was there at start is not sent";

  ASSERT_TRUE(ws->send_text("c,from the viewer, with a comma\nand a line"));
  EXPECT_EQ(wait_xclip_out("from the viewer, with a comma\nand a line"), "from the viewer, with a comma\nand a line");
  EXPECT_TRUE(receive(*ws, 800ms).clips.empty()) << "not echoed";
  // The same text copied again on the desktop is not news; another is.
  ASSERT_EQ(xclip("-i", "from the viewer, with a comma\nand a line").status, 0);
  // Held by xclip's child (which offers just these targets), not by us.
  EXPECT_EQ(wait_xclip_out("TARGETS\nUTF8_STRING\n", "TARGETS"), "TARGETS\nUTF8_STRING\n");
  ASSERT_EQ(xclip("-i", "next").status, 0);
  r = receive(*ws, 10s, [](const Received& r) { return !r.clips.empty(); });
  EXPECT_EQ(r.clips, std::vector<std::string>{"next"});
}

// Bytes that start as a PNG file does (nothing on either side decodes them).
std::string png_like(size_t size, unsigned seed) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out.resize(size);
  uint32_t v = seed;
  for (size_t i = 8; i < size; ++i) out[i] = char((v = v * 1664525u + 1013904223u) >> 24);
  return out;
}

TEST_F(DesktopE2E, ImagesCrossBothWaysUpToTheCap) {
  start();
  auto ws = viewer();
  const auto file = std::filesystem::temp_directory_path() / ("kavro-clip-" + std::to_string(getpid()) + ".png");
  const auto copy_file = [&](const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
    return xclip("-t image/png -i " + file.string());
  };

  // 3 MB each way: more than one X request carries, so both ends go in pieces.
  const std::string desktop_image = png_like(3 << 20, 1);
  ASSERT_EQ(copy_file(desktop_image).status, 0);
  Received r = receive(*ws, 15s, [](const Received& r) { return !r.images.empty(); });
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_TRUE(r.images[0] == desktop_image) << "the image arrives whole, byte for byte";

  const std::string viewer_image = png_like(3 << 20, 2);
  ASSERT_TRUE(ws->send_binary(std::string(1, '\x11') + viewer_image));
  EXPECT_TRUE(wait_xclip_out(viewer_image, "image/png") == viewer_image) << "the viewer's image on the clipboard";
  EXPECT_TRUE(receive(*ws, 800ms).images.empty()) << "not echoed";

  // Over 15 MiB: not sent; the next copy still is.
  ASSERT_EQ(copy_file(png_like((15 << 20) + 1, 3)).status, 0);
  EXPECT_TRUE(receive(*ws, 2s).images.empty());
  ASSERT_EQ(xclip("-i", "after the big one").status, 0);
  r = receive(*ws, 15s, [](const Received& r) { return !r.clips.empty(); });
  EXPECT_EQ(r.clips, std::vector<std::string>{"after the big one"});
  std::filesystem::remove(file);
}

TEST_F(DesktopE2E, AClipboardHolderThatNeverAnswersHoldsNothingUp) {
  start();
  auto ws = viewer();
  // The test's window takes the clipboard and never answers a request.
  const Window w = window();
  XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), w, CurrentTime);
  XSync(dpy_, False);
  EXPECT_TRUE(receive(*ws, 1s).clips.empty());
  ASSERT_EQ(xclip("-i", "after the silent one").status, 0);
  Received r = receive(*ws, 30s, [](const Received& r) { return !r.clips.empty(); });
  EXPECT_EQ(r.clips, std::vector<std::string>{"after the silent one"});
  // Viewers' writes land meanwhile too.
  ASSERT_TRUE(ws->send_text("c,from the viewer"));
  EXPECT_EQ(wait_xclip_out("from the viewer"), "from the viewer");
}

TEST_F(DesktopE2E, TheClipboardSwitchLimitsEachDirection) {
  const struct {
    const char* flag;
    bool to_viewers, from_viewers;
  } cases[] = {{"in", false, true}, {"out", true, false}, {"false", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    start({std::string("--enable-clipboard=") + c.flag});
    auto ws = viewer();
    ASSERT_EQ(xclip("-i", std::string("desktop ") + c.flag).status, 0);
    // xclip's parent may end before its child holds the clipboard.
    ASSERT_EQ(wait_xclip_out(std::string("desktop ") + c.flag), std::string("desktop ") + c.flag);
    ASSERT_TRUE(ws->send_text(std::string("c,viewer ") + c.flag));
    // The viewer's write, when it is let through, comes after the desktop's copy.
    if (c.from_viewers) {
      EXPECT_EQ(wait_xclip_out(std::string("viewer ") + c.flag), std::string("viewer ") + c.flag);
    }
    Received r = receive(*ws, 1500ms);
    EXPECT_EQ(r.clips, c.to_viewers ? std::vector<std::string>{std::string("desktop ") + c.flag}
                                    : std::vector<std::string>{});
    if (!c.from_viewers) {
      EXPECT_EQ(xclip_out(), std::string("desktop ") + c.flag);
    }
    // The cursor goes whatever the clipboard does.
    EXPECT_FALSE(receive(*viewer(), 10s, [](const Received& r) { return !r.cursors.empty(); }).cursors.empty());
    server_.reset();
  }
}

TEST_F(DesktopE2E, BadClipboardImagesFromAViewerHarmNothing) {
  start();
  auto ws = viewer();
  ASSERT_TRUE(ws->send_binary(std::string(1, '\x11')));  // the kind alone: nothing
  ASSERT_TRUE(ws->send_text("c,before"));
  EXPECT_EQ(wait_xclip_out("before"), "before");
  // Bytes that are no PNG still go on the clipboard as the viewer's image.
  ASSERT_TRUE(ws->send_binary(std::string("\x11not a png at all")));
  EXPECT_EQ(wait_xclip_out("not a png at all", "image/png"), "not a png at all");
  // A huge one (40 MB) lands as well, and the server goes on serving.
  const std::string huge = png_like(40 << 20, 4);
  ASSERT_TRUE(ws->send_binary(std::string(1, '\x11') + huge));
  ASSERT_TRUE(ws->send_text("c,after"));
  EXPECT_EQ(wait_xclip_out("after"), "after");
  auto other = viewer();
  EXPECT_TRUE(other->open());
}

}  // namespace
