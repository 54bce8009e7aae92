// Display changes as a viewer lives through them, end to end: the real binary
// on a private Xorg with the dummy driver, and a WebSocket viewer that watches,
// acknowledges every frame and has ffmpeg decode what it kept. A mode changed
// behind the server's back, and a viewer switching the stream to another
// monitor and back.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/qorl_server.h"
#include "support/subprocess.h"
#include "support/video_checks.h"
#include "support/ws_client.h"
#include "support/xorg.h"
#include "support/xserver.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using testsupport::QorlServer;
using testsupport::be32;
using testsupport::hex;
using testsupport::last_picture;
using testsupport::Rgb;
using testsupport::screen_size;
using testsupport::set_root;
using testsupport::WsClient;

// One viewer session as the browser's worker runs it: it watches ("v,1"),
// acknowledges every frame, keeps each stripe's access units since the latest
// hello, each from a keyframe on (a hello starts the stream over), and notes the
// "close" notice and what came after it.
class Viewer {
 public:
  // A session that got its hello, or nullptr when the server turned it away
  // (it does so at once while a display switch is under way).
  static std::unique_ptr<Viewer> connect(uint16_t port) {
    auto v = std::unique_ptr<Viewer>(new Viewer(port));
    if (!v->ws_.open()) return nullptr;
    auto hello = v->ws_.next_of("hello", 3s);
    if (!hello) return nullptr;
    v->hello = nlohmann::ordered_json::parse(*hello);
    return v;
  }

  // Connects until a session is let in, for up to `within`.
  static std::unique_ptr<Viewer> reconnect(uint16_t port, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto v = connect(port)) return v;
      poll(nullptr, 0, 100);
    }
    return nullptr;
  }

  bool send(const std::string& text) { return ws_.send_text(text); }
  void close() { ws_.close(); }

  // Handles messages for `span` or until `done` holds after one. False when
  // the connection ended. Reads wait 2 s at most: pings come every 500 ms,
  // and a read that times out would end the connection.
  bool read(std::chrono::milliseconds span, const std::function<bool()>& done = [] { return false; }) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      auto m = ws_.next(2s);
      if (!m) return false;
      if (m->text) {
        auto j = nlohmann::ordered_json::parse(m->data);
        if (j["t"] == "hello") {
          hello = j;
          units.clear();  // a new layout, or a stream that starts over
          frames = 0;
          last_seq_ = 0;  // a rebuild numbers its frames from 1 again
          ++hellos;
          if (close_notices) ++after_close;
        } else if (j["t"] == "close") {
          ++close_notices;
          close_text = m->data;
        }
      } else if (m->data.size() > 16 && uint8_t(m->data[0]) == 1) {
        const uint32_t seq = be32(m->data, 2);
        if (seq != last_seq_) {
          last_seq_ = seq;
          ++frames;
          if (close_notices) ++after_close;
          ws_.send_text("a," + std::to_string(seq));
        }
        // A stripe's stream starts at a keyframe: what comes before one is
        // dropped, as the browser's decoder drops it.
        auto& stripe = units[uint8_t(m->data[10])];
        if (!stripe.empty() || (uint8_t(m->data[1]) & 1)) stripe.push_back(m->data.substr(16));
      }
      if (done()) return true;
    }
    return true;
  }

  // Reads until a hello of w x h; nullopt when none came within `within`.
  std::optional<nlohmann::ordered_json> hello_of(int w, int h, std::chrono::milliseconds within) {
    int seen = hellos;
    bool found = false;
    read(within, [&] {
      if (hellos == seen) return false;
      seen = hellos;
      found = hello["w"] == w && hello["h"] == h;
      return found;
    });
    if (!found) return std::nullopt;
    return hello;
  }

  nlohmann::ordered_json hello;
  std::map<int, std::vector<std::string>> units;  // stripe -> access units since the latest hello
  int frames = 0;                                 // since the latest hello
  int hellos = 0;                                 // after the first
  int close_notices = 0;
  std::string close_text;
  int after_close = 0;  // hellos and frames that came after a "close"

 private:
  explicit Viewer(uint16_t port) : ws_(port, "/ws") {}
  WsClient ws_;
  uint32_t last_seq_ = 0;
};

// Every stripe of the viewer's stream decodes, at the hello's width and the
// stripe's height, to a picture of one colour (within ±4).
void expect_picture_of(const Viewer& v, Rgb colour) {
  const int w = v.hello["w"].get<int>();
  const auto& stripes = v.hello["stripes"];
  ASSERT_FALSE(stripes.empty()) << v.hello.dump();
  ASSERT_EQ(v.units.size(), stripes.size()) << "not every stripe was sent since the hello";
  testsupport::TempDir dir;
  for (size_t s = 0; s < stripes.size(); ++s) {
    const int h = stripes[s][1].get<int>();
    auto rgb = last_picture(v.units.at(int(s)), w, h, dir.path().string());
    ASSERT_FALSE(rgb.empty()) << "stripe " << s << " gave no " << w << "x" << h << " picture";
    size_t off = 0, first = 0;
    for (size_t p = 0; p < rgb.size(); p += 3) {
      const bool near = std::abs(rgb[p] - colour.r) <= 4 && std::abs(rgb[p + 1] - colour.g) <= 4 &&
                        std::abs(rgb[p + 2] - colour.b) <= 4;
      if (!near && off++ == 0) first = p;
    }
    EXPECT_EQ(off, 0u) << "stripe " << s << ": " << off << " pixels are not " << hex(colour) << "; the first, at ("
                       << first / 3 % w << ", " << first / 3 / w << "), is " << hex({rgb[first], rgb[first + 1],
                                                                                    rgb[first + 2]});
  }
}

// Reads until every stripe has had a keyframe since the latest hello, then a
// while longer so that the last picture settles.
void watch_until_settled(Viewer& v) {
  auto keyed = [&] {
    size_t n = 0;
    for (const auto& [stripe, units] : v.units) n += !units.empty();
    return n == v.hello["stripes"].size();
  };
  ASSERT_TRUE(v.read(5s, keyed)) << "connection ended";
  ASSERT_TRUE(keyed()) << v.frames << " frames since the hello, not every stripe keyed";
  ASSERT_TRUE(v.read(1500ms)) << "connection ended";
}

// Fills root rectangles, each with one colour, over a connection of the test's
// own that is closed again before the server can go (Xlib's default handler
// would end the process on a lost server). The root keeps what is drawn: no
// window manager or window covers it.
struct Fill {
  int x, y, w, h;
  Rgb colour;
};

void fill_root(const std::string& display, const std::vector<Fill>& fills) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  for (const Fill& f : fills) {
    XSetForeground(dpy, gc, (unsigned long)(f.colour.r << 16 | f.colour.g << 8 | f.colour.b));
    XFillRectangle(dpy, root, gc, f.x, f.y, unsigned(f.w), unsigned(f.h));
  }
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

// The rows the hello's stripes cover, checked to follow each other from 0.
int stripes_height(const nlohmann::ordered_json& hello) {
  int y = 0;
  for (const auto& s : hello["stripes"]) {
    EXPECT_EQ(s[0].get<int>(), y) << hello.dump();
    y += s[1].get<int>();
  }
  return y;
}

// ---- a mode changed behind the server's back ----

TEST(DisplayE2E, AnExternalModeChangeRebuildsTheStreamAtTheNewSize) {
  std::unique_ptr<testsupport::XorgServer> x;
  START_XORG_OR_SKIP(x, testsupport::XorgOptions{});
  ASSERT_EQ(screen_size(x->display()), (std::pair{1920, 1080}));
  const Rgb before{200, 60, 40}, after{40, 90, 210};
  set_root(x->display(), before);
  QorlServer server({"--enable-basic-auth=false"}, {{"DISPLAY", x->display()}});
  ASSERT_TRUE(server.listening()) << server.log();

  auto v = Viewer::connect(server.port());
  ASSERT_TRUE(v) << server.log();
  ASSERT_EQ(v->hello["w"], 1920);
  ASSERT_EQ(v->hello["h"], 1080);
  ASSERT_TRUE(v->send("v,1"));
  watch_until_settled(*v);
  expect_picture_of(*v, before);

  auto r = testsupport::xrandr(x->display(), {"--output", "DUMMY0", "--mode", "1280x720"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(screen_size(x->display()), (std::pair{1280, 720}));

  // The capture source notices within about a second, and the rebuild sends
  // every viewer a new hello.
  auto hello = v->hello_of(1280, 720, 8s);
  ASSERT_TRUE(hello) << "last hello " << v->hello.dump() << "\n" << server.log();
  EXPECT_EQ(stripes_height(*hello), 720);
  EXPECT_TRUE(server.wait_log("capturing 1280x720 @ ")) << server.log();

  // The same session watches on; its stream starts over at the new size.
  set_root(x->display(), after);
  watch_until_settled(*v);
  EXPECT_EQ(v->hello["w"], 1280) << "another rebuild: " << v->hello.dump();
  expect_picture_of(*v, after);
}

// ---- a viewer switching monitors ----

// Monitor A is the output's 1920x1080 at the left; B is 1280x720 to its right
// with no output behind it, on a 3200x1080 screen. Under B the screen goes on
// for 360 rows that belong to no monitor.
class DisplaySwitchE2E : public ::testing::Test {
 protected:
  static constexpr Rgb kA{200, 40, 40}, kB{30, 60, 220}, kBelowB{40, 180, 60};

  void SetUp() override {
    START_XORG_OR_SKIP(x_, testsupport::XorgOptions{});
    auto r = testsupport::xrandr(x_->display(), {"--fb", "3200x1080", "--setmonitor", "A", "1920/508x1080/286+0+0",
                                                 "DUMMY0", "--setmonitor", "B", "1280/338x720/190+1920+0", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    fill_root(x_->display(), {{0, 0, 1920, 1080, kA}, {1920, 0, 1280, 720, kB}, {1920, 720, 1280, 360, kBelowB}});
    Display* dpy = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(dpy, nullptr);
    // A monitor's id is the atom of its name.
    a_ = uint32_t(XInternAtom(dpy, "A", True));
    b_ = uint32_t(XInternAtom(dpy, "B", True));
    XCloseDisplay(dpy);
    ASSERT_NE(a_, 0u);
    ASSERT_NE(b_, 0u);
  }

  // The hello's display list with `selected` captured: main (A) first.
  nlohmann::ordered_json displays(uint32_t selected) const {
    return {{"selected", selected},
            {"available", {{{"id", a_}, {"name", "Display 1 \u00b7 Main"}}, {{"id", b_}, {"name", "Display 2"}}}}};
  }

  std::unique_ptr<testsupport::XorgServer> x_;
  uint32_t a_ = 0, b_ = 0;
};

// Asking for the display being captured, or for one that is not there,
// switches nothing: the asking viewer gets a fresh hello and watches on.
TEST_F(DisplaySwitchE2E, AskingForTheCapturedOrAMissingDisplayGivesAFreshHello) {
  QorlServer server({"--enable-basic-auth=false"}, {{"DISPLAY", x_->display()}});
  ASSERT_TRUE(server.listening()) << server.log();
  auto v = Viewer::connect(server.port());
  ASSERT_TRUE(v) << server.log();
  EXPECT_EQ(v->hello["displays"].dump(), displays(a_).dump());
  ASSERT_TRUE(v->send("v,1"));
  watch_until_settled(*v);

  struct Case {
    std::string id;
    const char* warning;  // logged, or nullptr
  } cases[] = {
      {std::to_string(a_), nullptr},
      {"4000000000", "display switch: display is no longer connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ds," + c.id);
    const int hellos = v->hellos;
    ASSERT_TRUE(v->send("ds," + c.id));
    ASSERT_TRUE(v->read(5s, [&] { return v->hellos > hellos; })) << "connection ended";
    ASSERT_EQ(v->hellos, hellos + 1);
    EXPECT_EQ(v->hello["w"], 1920);
    EXPECT_EQ(v->hello["displays"].dump(), displays(a_).dump());
    if (c.warning) {
      EXPECT_TRUE(server.wait_log(c.warning)) << server.log();
    }
    // The fresh hello comes with a keyframe: the stream goes on from it.
    watch_until_settled(*v);
    EXPECT_EQ(v->close_notices, 0);
    expect_picture_of(*v, kA);
  }
}

// Where the pointer is, in root pixels.
std::pair<int, int> pointer(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) {
    ADD_FAILURE() << "cannot open " << display;
    return {-1, -1};
  }
  Window root = 0, child = 0;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  return {rx, ry};
}

// "ds" closes every session with a "close" notice; the viewer reconnects and
// is streamed the other monitor, its pointer lands on that monitor, and it
// can switch back. The sessions of before the switch get nothing more and can
// no longer move the pointer. With dynamic resolution on, B (no output, so no
// modes) loses "resize" from the hello, and A has it again.
TEST_F(DisplaySwitchE2E, ASwitchClosesTheSessionsAndTheNextOneStreamsTheOtherMonitor) {
  QorlServer server({"--enable-basic-auth=false", "--enable-resize"}, {{"DISPLAY", x_->display()}});
  ASSERT_TRUE(server.listening()) << server.log();

  auto v = Viewer::connect(server.port());
  ASSERT_TRUE(v) << server.log();
  EXPECT_EQ(v->hello["w"], 1920);
  EXPECT_EQ(v->hello["h"], 1080);
  EXPECT_EQ(v->hello["displays"].dump(), displays(a_).dump());
  EXPECT_TRUE(v->hello.contains("resize")) << v->hello.dump();
  ASSERT_TRUE(v->send("v,1"));
  watch_until_settled(*v);
  expect_picture_of(*v, kA);

  struct Step {
    const char* name;
    uint32_t to;
    int x, y, w, h;  // the monitor, in root pixels
    Rgb colour;
    bool resize;
  } steps[] = {
      {"to B", b_, 1920, 0, 1280, 720, kB, false},
      {"back to A", a_, 0, 0, 1920, 1080, kA, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A bystander: every session is closed, not only the asking one.
    auto other = Viewer::connect(server.port());
    ASSERT_TRUE(other) << server.log();

    ASSERT_TRUE(v->send("ds," + std::to_string(step.to)));
    ASSERT_TRUE(v->read(5s, [&] { return v->close_notices > 0; })) << "the session ended without a close notice";
    ASSERT_EQ(v->close_notices, 1) << server.log();
    EXPECT_EQ(v->close_text, R"({"t":"close"})");
    ASSERT_TRUE(other->read(3s, [&] { return other->close_notices > 0; }));
    EXPECT_EQ(other->close_notices, 1);
    other->close();

    // The viewer's page reconnects; the asking session stays open meanwhile.
    auto next = Viewer::reconnect(server.port(), 10s);
    ASSERT_TRUE(next) << server.log();
    EXPECT_EQ(next->hello["w"], step.w) << next->hello.dump();
    EXPECT_EQ(next->hello["h"], step.h) << next->hello.dump();
    EXPECT_EQ(stripes_height(next->hello), step.h);
    EXPECT_EQ(next->hello["displays"].dump(), displays(step.to).dump());
    EXPECT_EQ(next->hello.contains("resize"), step.resize) << next->hello.dump();
    ASSERT_TRUE(next->send("v,1"));
    watch_until_settled(*next);
    expect_picture_of(*next, step.colour);

    // Where a move to stream pixel (x, y) lands. The X server keeps the
    // pointer on the outputs' area, so on B, which has no output, it stops at
    // A's right edge; it still shows the move aimed at B's rows and beyond A.
    auto landing = [&](int x, int y) { return std::pair{std::min(step.x + x, 1919), step.y + y}; };

    // The old session is out of the hub: over the whole rebuild it got no
    // frame and no hello, and its input goes nowhere.
    ASSERT_TRUE(v->send("m,300,200"));
    EXPECT_TRUE(v->read(1s)) << "the server ended the old session itself";
    EXPECT_EQ(v->after_close, 0) << "frames or hellos after the close notice";
    EXPECT_EQ(v->close_notices, 1);
    EXPECT_NE(pointer(x_->display()), landing(300, 200))
        << "a session of before the switch moved the pointer";
    v->close();

    // The new session's pointer lands on the monitor it sees.
    ASSERT_TRUE(next->send("m,100,150"));
    const auto want = landing(100, 150);
    EXPECT_TRUE(next->read(5s, [&] { return pointer(x_->display()) == want; }));
    EXPECT_EQ(pointer(x_->display()), want);
    v = std::move(next);
  }
  v->close();

  // The server still ends cleanly after its switches.
  server.child().kill(SIGTERM);
  auto ended = server.child().wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0) << ended->err;
}

}  // namespace

namespace {

// A recording lives through frames of one display only: a switch ends it
// with what it had, sized as at its first frame.
TEST_F(DisplaySwitchE2E, ASwitchEndsARecordingWithWhatItHad) {
  QorlServer server({"--enable-basic-auth=false"}, {{"DISPLAY", x_->display()}});
  ASSERT_TRUE(server.listening()) << server.log();
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "r.mp4").string();
  const auto started = std::chrono::steady_clock::now();
  auto recording = std::async(std::launch::async, [&] {
    return testsupport::curl({"-o", file, "-w", "%{http_code}", server.url("/record?seconds=30")});
  });
  // The recording has its first frame once the encoder served a client.
  std::this_thread::sleep_for(1500ms);
  auto v = Viewer::connect(server.port());
  ASSERT_TRUE(v) << server.log();
  ASSERT_TRUE(v->send("ds," + std::to_string(b_)));
  auto r = recording.get();
  EXPECT_EQ(r.out, "200") << r.err << server.log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "ended by the switch, not its 30 s";
  auto probe = testsupport::run({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-of", "json", file});
  ASSERT_EQ(probe.status, 0) << probe.err;
  auto j = nlohmann::json::parse(probe.out);
  EXPECT_EQ(j["streams"][0]["width"], 1920);
  EXPECT_EQ(j["streams"][0]["height"], 1080);
}

}  // namespace
