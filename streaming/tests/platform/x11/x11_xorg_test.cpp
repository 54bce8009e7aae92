// Display modes and monitors on a private Xorg with the dummy driver (Xvfb's
// RandR cannot switch modes): the X platform's modes, mode changes and their
// restoring, and the desktop layer's mode list and display list on top.
//
// Each test starts its own server and points DISPLAY at it. The platform keeps
// one query connection for the process; when the whole binary runs, it finds
// the previous test's server gone and reopens on the next one.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/flags.h"
#include "base/process.h"
#include "mac/screen.h"
#include "mac/settings.h"
#include "platform/platform.h"
#include "platform/x11/restore.h"
#include "support/subprocess.h"
#include "support/log_capture.h"
#include "support/xorg.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include "platform/x11/randr_calls.h"

namespace qorl {
namespace {

using mac::screen::Screen;
using Size = std::pair<uint32_t, uint32_t>;
using Level = spdlog::level::level_enum;

// Besides the standard 60 Hz modes: a second 1600x900 near 60 Hz, which the
// server lists before the standard one, and modes at other rates. The server
// adds its built-in VESA modes to these.
testsupport::XorgOptions xorg_options(const std::string& start_mode = "1920x1080") {
  testsupport::XorgOptions o;
  o.extra_modelines = {
      "\"1600x900_60.00\" 119.00 1600 1696 1864 2128 900 901 904 932 -hsync +vsync",
      "\"1920x1080_75.00\" 220.64 1920 2056 2264 2608 1080 1081 1084 1128 -hsync +vsync",
      "\"1280x720_50.00\" 60.47 1280 1328 1456 1632 720 721 724 741 -hsync +vsync",
  };
  o.start_mode = start_mode;
  return o;
}

// What a fresh client sees of the screen: the mode xrandr marks current on
// the dummy output, the screen size, and the physical size the server reports.
struct Seen {
  std::string mode;
  int w = 0, h = 0;
  int mm_w = 0, mm_h = 0;
};

std::optional<Seen> seen(const std::string& display) {
  auto r = testsupport::xrandr(display, {});
  if (r.status != 0) {
    ADD_FAILURE() << "xrandr: " << r.err;
    return std::nullopt;
  }
  Seen s;
  std::istringstream in(r.out);
  bool dummy0 = false;
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find(" current "); line.rfind("Screen 0:", 0) == 0 && at != std::string::npos)
      std::sscanf(line.c_str() + at, " current %d x %d", &s.w, &s.h);
    if (line.rfind("DUMMY", 0) == 0) dummy0 = line.rfind("DUMMY0 ", 0) == 0;
    if (dummy0 && line.rfind("   ", 0) == 0 && line.find('*') != std::string::npos)
      s.mode = line.substr(3, line.find(' ', 3) - 3);
  }
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) {
    ADD_FAILURE() << "cannot open " << display;
    return std::nullopt;
  }
  s.mm_w = DisplayWidthMM(dpy, DefaultScreen(dpy));
  s.mm_h = DisplayHeightMM(dpy, DefaultScreen(dpy));
  XCloseDisplay(dpy);
  return s;
}

// A monitor's id: the atom of its name, which the server has already interned.
platform::DisplayId monitor_id(const std::string& display, const char* name) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return 0;
  const Atom atom = XInternAtom(dpy, name, True);
  XCloseDisplay(dpy);
  return platform::DisplayId(atom);
}

int count(const testsupport::LogCapture& log, Level level, const std::string& text) {
  int n = 0;
  for (const auto& [l, t] : log.sink->lines) n += l == level && t == text;
  return n;
}

std::string join(const std::vector<Size>& sizes) {
  std::string out;
  for (const auto& [w, h] : sizes) out += (out.empty() ? "" : ", ") + std::to_string(w) + "x" + std::to_string(h);
  return out;
}

class Xorg : public ::testing::Test {
 protected:
  void SetUp() override { start(xorg_options()); }

  void TearDown() override {
    // Nothing of ours may point at a server that is gone.
    ::setenv("DISPLAY", ":-1", 1);
    server_.reset();
  }

  // Replaces the test's server (the old one goes first) and points DISPLAY at it.
  void start(const testsupport::XorgOptions& options) {
    server_.reset();
    START_XORG_OR_SKIP(server_, options);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
  }

  const std::string& display() const { return server_->display(); }

  // mac::init from a clean state, as the program's start-up runs it.
  static void init(const Flags& flags) {
    {
      std::lock_guard lock(mac::SETTINGS.mutex);
      mac::SETTINGS.value = mac::Settings{};
    }
    {
      std::lock_guard lock(mac::screen::SIZES.mutex);
      mac::screen::SIZES.value.clear();
    }
    mac::init(flags);
  }

  static std::vector<Size> sizes() {
    std::lock_guard lock(mac::screen::SIZES.mutex);
    return mac::screen::SIZES.value;
  }

  static Screen open_screen() {
    auto opened = Screen::open();
    if (auto* err = std::get_if<std::string>(&opened)) {
      ADD_FAILURE() << "Screen::open: " << *err;
      return Screen{};
    }
    return std::move(std::get<Screen>(opened));
  }

  std::unique_ptr<testsupport::XorgServer> server_;
};

// ---- the mode list ----

TEST_F(Xorg, PlatformReportsTheModeInForceAndEveryOfferedMode) {
  auto ids = platform::active_displays();
  ASSERT_EQ(ids.size(), 1u);
  auto current = platform::current_mode(ids[0]);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->width, 1920u);
  EXPECT_EQ(current->height, 1080u);
  EXPECT_EQ(current->pixel_width, 1920u);
  EXPECT_NEAR(current->refresh_hz, 173e6 / (2576.0 * 1120.0), 1e-9);  // clock / (htotal x vtotal)

  auto all = platform::all_modes(ids[0]);
  ASSERT_TRUE(all);
  // Duplicates and other rates are all there; choosing is the desktop layer's job.
  struct Want {
    uint64_t w, h;
    double hz;
  } wanted[] = {{1920, 1080, 59.963}, {1920, 1080, 75.001}, {1600, 900, 60.001}, {1600, 900, 59.946},
                {1280, 720, 59.855},  {1280, 720, 50.004}};
  for (const Want& want : wanted) {
    int found = 0;
    for (const auto& m : *all)
      found += m.width == want.w && m.height == want.h && std::abs(m.refresh_hz - want.hz) < 1e-3 &&
               m.pixel_width == m.width && m.usable_for_desktop && m.handle;
    EXPECT_EQ(found, 1) << want.w << "x" << want.h << "@" << want.hz;
  }
}

// The list keeps modes at the current rate (59.96 Hz, within 0.5 Hz), one per
// size (the server's first), at least 640x480 streamed and within 1.02 x the
// pixel budget unless in force, sorted by streamed area. The server's
// built-in VESA modes (Xorg 21.1) are part of what it offers.
TEST_F(Xorg, ScreenOpensTheFilteredModeList) {
  struct Case {
    const char* name;
    Flags flags;
    std::string modes;     // points, as logged
    std::string streamed;  // SIZES; empty: the same as the points
    Size max;
    Size current;  // 1920x1080 points streamed
  } cases[] = {
      {"default budget, scale 1",
       {},
       "640x480, 864x486, 800x600, 960x540, 1024x576, 1024x768, 1280x720, 1280x800, 1368x768, 1280x960, "
       "1400x900, 1280x1024, 1600x900, 1400x1050, 1680x1050, 1600x1200, 1920x1080, 1920x1200, 2048x1152, "
       "1792x1344, 1856x1392, 1920x1440, 2048x1536",
       "",
       {2048, 1536},
       {1920, 1080}},
      // Scale 0.694: under 922x692 points streams below 640x480, over ~1.02 M
      // pixels is out of budget.
      {"budget of 1 M pixels",
       {{"max-capture-pixels", "1000000"}},
       "1024x768, 1280x720, 1280x800, 1368x768, 1280x960, 1400x900, 1280x1024, 1600x900, 1400x1050, "
       "1680x1050, 1600x1200, 1920x1080",
       "710x532, 888x500, 888x556, 950x532, 888x666, 972x624, 888x710, 1110x624, 972x728, 1166x728, "
       "1110x832, 1332x750",
       {1332, 750},
       {1332, 750}},
      // 1920x1080 streams at 2880x1620, over budget, but it is the mode in force.
      {"explicit scale 1.5",
       {{"capture-scale", "1.5"}},
       "640x360, 720x405, 640x480, 864x486, 800x600, 960x540, 1024x576, 1024x768, 1280x720, 1280x800, "
       "1368x768, 1280x960, 1400x900, 1280x1024, 1600x900, 1400x1050, 1680x1050, 1920x1080",
       "960x540, 1080x608, 960x720, 1296x728, 1200x900, 1440x810, 1536x864, 1536x1152, 1920x1080, "
       "1920x1200, 2052x1152, 1920x1440, 2100x1350, 1920x1536, 2400x1350, 2100x1574, 2520x1574, 2880x1620",
       {2880, 1620},
       {2880, 1620}},
  };
  const platform::DisplayId main = platform::main_display();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    init(c.flags);
    testsupport::LogCapture log("qorl::mac::screen");
    Screen screen = open_screen();
    const std::string streamed = c.streamed.empty() ? c.modes : c.streamed;

    std::vector<Size> points;
    for (const auto& m : screen.modes) {
      points.emplace_back(m.width, m.height);
      EXPECT_EQ(Size(m.mode.width, m.mode.height), points.back());
    }
    EXPECT_EQ(join(points), c.modes);
    EXPECT_EQ(join(sizes()), streamed);
    EXPECT_EQ(count(log, Level::info, "display modes: " + c.modes), 1);
    EXPECT_EQ(screen.max, c.max);
    EXPECT_EQ(screen.display, main);
    EXPECT_FALSE(screen.changed);
    EXPECT_EQ(Size(screen.start_mode.width, screen.start_mode.height), Size(1920, 1080));
    EXPECT_EQ(screen.current, c.current);
    EXPECT_EQ(Size(screen.start_mode.stream_w, screen.start_mode.stream_h), c.current);
    // Of the two 1600x900 modes the one the server lists first stays.
    for (const auto& m : screen.modes) {
      if (m.width == 1600 && m.height == 900) {
        EXPECT_NEAR(m.mode.refresh_hz, 60.001, 1e-3);
      }
    }
  }
}

TEST_F(Xorg, TooSmallABudgetLeavesNoOtherModes) {
  init({{"max-capture-pixels", "1000"}});  // scale 0.25: every mode streams below 640x480
  auto opened = Screen::open();
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "the display offers no other modes");
  EXPECT_TRUE(sizes().empty());
}

// ---- switching modes ----

TEST_F(Xorg, ResizeSwitchesToTheModeThatFits) {
  auto start = seen(display());
  ASSERT_TRUE(start);
  ASSERT_EQ(start->mode, "1920x1080");
  init({});
  Screen screen = open_screen();
  const platform::DisplayId id = screen.display;

  struct Step {
    Size want;
    const char* mode;  // as xrandr names it
    Size now;
    bool switches;
  } steps[] = {
      {{1700, 1000}, "1600x900_60.00", {1600, 900}, true},  // the first listed of the two 1600x900
      {{1700, 1000}, "1600x900_60.00", {1600, 900}, false},  // the size in use: nothing to do
      {{1000, 600}, "960x540", {960, 540}, true},
      {{600, 400}, "640x480", {640, 480}, true},  // below every mode: the smallest
      {{2000, 1200}, "1920x1200", {1920, 1200}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "want " << step.want.first << "x" << step.want.second);
    testsupport::LogCapture log("qorl::mac::screen");
    EXPECT_EQ(screen.resize(step.want.first, step.want.second), std::nullopt);
    const std::string line = "display set to " + std::to_string(step.now.first) + "x" +
                             std::to_string(step.now.second) + " points (" + std::to_string(step.now.first) + "x" +
                             std::to_string(step.now.second) + " streamed)";
    EXPECT_EQ(count(log, Level::info, line), step.switches ? 1 : 0);
    EXPECT_EQ(log.sink->lines.size(), step.switches ? 1u : 0u);
    EXPECT_EQ(screen.current, step.now);
    EXPECT_TRUE(screen.changed);

    auto b = platform::display_bounds(id);
    EXPECT_EQ(Size(b.w, b.h), step.now);
    auto s = seen(display());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mode, step.mode);
    EXPECT_EQ(Size(s->w, s->h), step.now);  // the screen follows the mode
    // The screen keeps its density, so clients keep their DPI.
    EXPECT_NEAR(s->mm_w, double(start->mm_w) * step.now.first / start->w, 1.0);
    EXPECT_NEAR(s->mm_h, double(start->mm_h) * step.now.second / start->h, 1.0);
  }
}

// The mode change's RandR calls, refused at the step a test asks for.
struct Refusals {
  int crtc = 0;          // this many CRTC changes are refused
  bool shrinking = false;  // every screen size smaller than 1920x1080 is refused
};
Refusals g_refuse;

Status refusing_set_crtc_config(Display* dpy, XRRScreenResources* res, RRCrtc crtc, Time t, int x, int y,
                                RRMode mode, Rotation rotation, RROutput* outputs, int n) {
  if (g_refuse.crtc > 0) {
    --g_refuse.crtc;
    return RRSetConfigFailed;
  }
  return XRRSetCrtcConfig(dpy, res, crtc, t, x, y, mode, rotation, outputs, n);
}

void refusing_set_screen_size(Display* dpy, Window root, int w, int h, int mm_w, int mm_h) {
  // A size below the server's minimum: refused by the server itself.
  if (g_refuse.shrinking && (w < 1920 || h < 1080)) w = h = 1;
  XRRSetScreenSize(dpy, root, w, h, mm_w, mm_h);
}

// A mode the server refuses gives the error text of the failing step, changes
// nothing and leaves the connection working. Xlib's default would have ended
// the process on the X error. A step refused part-way is undone: the screen
// keeps the size and mode it had, so Screen.changed (false) tells the truth
// and nothing is left for a display switch to put back.
TEST_F(Xorg, RefusedModeChangesGiveTheErrorAndChangeNothing) {
  // 8192x8192 at 60 Hz needs more than the dummy's 256000 kB of video memory.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--newmode", "kavro_huge", "4028", "8192", "8193", "8194", "8195", "8192",
                                 "8193", "8194", "8195"},
        std::vector<std::string>{"--addmode", "DUMMY0", "kavro_huge"}}) {
    auto r = testsupport::xrandr(display(), args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  init({{"max-capture-pixels", "1e9"}});  // keeps it within the budget
  Screen screen = open_screen();
  ASSERT_EQ(screen.max, Size(8192, 8192));
  const platform::DisplayId id = screen.display;
  const auto start = seen(display());
  ASSERT_TRUE(start);
  auto& calls = platform::x11::randr_calls();
  calls.set_crtc_config = refusing_set_crtc_config;
  calls.set_screen_size = refusing_set_screen_size;
  // The real calls come back however the cases end, so a failed check here
  // leaves the later tests their own X server's answers.
  auto put_back = [] {
    g_refuse = {};
    platform::x11::randr_calls() = platform::x11::RandrCalls{};
  };
  struct AtEnd {
    decltype(put_back) run;
    ~AtEnd() { run(); }
  } at_end{put_back};

  struct Case {
    const char* name;
    std::vector<std::string> xrandr_first;
    Refusals refuse;
    Size want;
    std::string error;
    int stage, code;
  } cases[] = {
      {"too big for the video memory", {}, {}, {8192, 8192}, "XRRSetScreenSize: 8", platform::ModeSetError::Complete,
       BadMatch},
      {"CRTC refused after the screen grew", {}, {1, false}, {2000, 1200}, "XRRSetCrtcConfig: 3",
       platform::ModeSetError::Configure, RRSetConfigFailed},
      {"CRTC refused with the screen as it was", {}, {1, false}, {1700, 1000}, "XRRSetCrtcConfig: 3",
       platform::ModeSetError::Configure, RRSetConfigFailed},
      {"shrink refused after the CRTC changed", {}, {0, true}, {1700, 1000}, "XRRSetScreenSize: 2",
       platform::ModeSetError::Complete, BadValue},
      {"no longer offered by the output",
       {"--delmode", "DUMMY0", "kavro_huge"},
       {},
       {8192, 8192},
       "XRRSetCrtcConfig: 2",
       platform::ModeSetError::Configure,
       BadValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.xrandr_first.empty()) {
      auto r = testsupport::xrandr(display(), c.xrandr_first);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    g_refuse = c.refuse;
    testsupport::LogCapture log("qorl::x11");
    EXPECT_EQ(screen.resize(c.want.first, c.want.second), c.error);
    EXPECT_EQ(count(log, Level::warn,
                     "mode change of display " + std::to_string(id) + " failed at stage " + std::to_string(c.stage) +
                         " with code " + std::to_string(c.code)),
              1);
    EXPECT_FALSE(screen.changed);
    EXPECT_EQ(screen.current, Size(1920, 1080));
    auto s = seen(display());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mode, "1920x1080");
    EXPECT_EQ(Size(s->w, s->h), Size(1920, 1080));
    EXPECT_EQ(s->mm_w, start->mm_w);
    EXPECT_EQ(s->mm_h, start->mm_h);
  }
  put_back();
  // The same connection still changes modes.
  EXPECT_EQ(screen.resize(1700, 1000), std::nullopt);
  auto s = seen(display());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, "1600x900_60.00");
  EXPECT_TRUE(platform::x11::restore_modes());
}

// What the server's keyboard says: the keys it does not repeat, whether it
// repeats at all, and the keycodes without symbols.
struct Keyboard {
  std::vector<unsigned> not_repeating;
  bool repeat = false;
  std::vector<unsigned> empty;
  bool operator==(const Keyboard&) const = default;
};

std::optional<Keyboard> keyboard(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  Keyboard k;
  XKeyboardState state{};
  XGetKeyboardControl(dpy, &state);
  k.repeat = state.global_auto_repeat == AutoRepeatModeOn;
  for (unsigned kc = 8; kc < 256; ++kc)
    if (!(state.auto_repeats[kc / 8] & (1 << (kc % 8)))) k.not_repeating.push_back(kc);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* syms = XGetKeyboardMapping(dpy, KeyCode(min), max - min + 1, &per);
  for (int kc = min; kc <= max && syms; ++kc) {
    bool empty = true;
    for (int c = 0; c < per; ++c) empty = empty && syms[(kc - min) * per + c] == NoSymbol;
    if (empty) k.empty.push_back(unsigned(kc));
  }
  if (syms) XFree(syms);
  XCloseDisplay(dpy);
  return k;
}

// A fatal error (here the panic path, in a child of the test) puts back what
// the program changed on the desktop before the abort: the display mode, the
// repeat of a key a viewer held, the spare keycodes typed text borrowed.
TEST_F(Xorg, AFatalErrorPutsTheDesktopBackBeforeTheAbort) {
  const auto before = keyboard(display());
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->repeat);
  const int pid = testsupport::fork_child([&] {
    // Every check fails with an exit of its own, so a child that did not get
    // to change everything cannot pass for one that was put back.
    auto made = platform::create_event_source(1);
    auto* source = std::get_if<std::shared_ptr<platform::EventSource>>(&made);
    if (!source || !platform::post_key(**source, 0x00, true, 0x100, false)) _exit(2);
    if (!platform::post_text(**source, u"\u263A")) _exit(3);
    const auto ids = platform::active_displays();
    if (ids.size() != 1) _exit(4);
    std::optional<platform::Mode> smaller;
    for (const auto& m : platform::all_modes(ids[0]).value_or(std::vector<platform::Mode>{}))
      if (m.width == 1600 && m.height == 900) smaller = m;
    if (!smaller || platform::set_mode_app_only(ids[0], *smaller)) _exit(5);
    const auto now = keyboard(display());
    if (!now || now->not_repeating == before->not_repeating || now->empty == before->empty) _exit(6);
    auto s = seen(display());
    if (!s || s->w != 1600) _exit(7);
    process::panic("a test's fatal error");
  });
  ASSERT_GT(pid, 0);
  const auto status = testsupport::child_status(pid, std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the child did not end";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "the child exited with " << WEXITSTATUS(*status);
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);

  EXPECT_EQ(keyboard(display()), before);
  auto s = seen(display());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, "1920x1080");
  EXPECT_EQ(Size(s->w, s->h), Size(1920, 1080));
}

// ---- monitors ----

TEST_F(Xorg, TwoMonitorsAreListedMainFirstWithTheirBounds) {
  auto r = testsupport::xrandr(display(), {"--fb", "3200x1080", "--setmonitor", "A", "1920/508x1080/286+0+0",
                                           "DUMMY0", "--setmonitor", "B", "1280/338x720/190+1920+0", "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  const platform::DisplayId a = monitor_id(display(), "A"), b = monitor_id(display(), "B");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);

  // No monitor is primary, so the first is the main one.
  EXPECT_EQ(platform::active_displays(), (std::vector<platform::DisplayId>{a, b}));
  EXPECT_EQ(mac::active_displays(), (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(platform::main_display(), a);
  EXPECT_TRUE(platform::is_main(a));
  EXPECT_FALSE(platform::is_main(b));
  struct Bounds {
    platform::DisplayId id;
    double x, y, w, h;
  } bounds[] = {{a, 0, 0, 1920, 1080}, {b, 1920, 0, 1280, 720}};
  for (const Bounds& want : bounds) {
    auto got = platform::display_bounds(want.id);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.w, want.w);
    EXPECT_EQ(got.h, want.h);
  }
  // B has no output behind it, so no modes.
  EXPECT_EQ(platform::current_mode(b), std::nullopt);
  EXPECT_EQ(platform::all_modes(b), std::nullopt);

  testsupport::LogCapture log("qorl::mac");
  init({{"display", "1"}});  // an index: the second display
  const std::string sa = std::to_string(a), sb = std::to_string(b);
  EXPECT_EQ(count(log, Level::info, "display 0: id " + sa + ", 1920x1080 points (main)"), 1);
  EXPECT_EQ(count(log, Level::info, "display 1: id " + sb + ", 1280x720 points"), 1);
  EXPECT_EQ(count(log, Level::info, "display " + sb + ": 1280x720 points, streaming 1280x720"), 1);
  EXPECT_EQ(mac::display(), b);

  nlohmann::ordered_json want = {
      {"selected", b},
      {"available", {{{"id", a}, {"name", "Display 1 \u00b7 Main"}}, {{"id", b}, {"name", "Display 2"}}}}};
  EXPECT_EQ(mac::display_info().dump(), want.dump());

  auto opened = Screen::open();
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "no display mode");

  EXPECT_EQ(mac::select_display(a), std::nullopt);
  EXPECT_EQ(mac::display_info()["selected"], a);
  Screen screen = open_screen();
  EXPECT_EQ(screen.display, a);
  EXPECT_EQ(screen.current, Size(1920, 1080));
  EXPECT_EQ(screen.max, Size(2048, 1536));
}

// ---- putting modes back ----

TEST_F(Xorg, RestoreModesPutsTheStartModeBack) {
  struct Case {
    const char* start;
    Size start_size;
    std::vector<Size> wants;
  } cases[] = {
      {"1920x1080", {1920, 1080}, {{1700, 1000}, {600, 400}}},  // shrinking twice
      {"1600x900", {1600, 900}, {{2000, 1200}, {2048, 1536}}},  // growing twice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    start(xorg_options(c.start));
    if (IsSkipped() || HasFatalFailure()) return;
    auto before = seen(display());
    ASSERT_TRUE(before);
    ASSERT_EQ(before->mode, c.start);
    ASSERT_EQ(Size(before->w, before->h), c.start_size);

    init({});
    Screen screen = open_screen();
    for (Size want : c.wants) EXPECT_EQ(screen.resize(want.first, want.second), std::nullopt);
    auto changed = seen(display());
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->mode, c.start);

    EXPECT_TRUE(platform::x11::restore_modes());
    auto after = seen(display());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->mode, c.start);
    EXPECT_EQ(Size(after->w, after->h), c.start_size);
    EXPECT_EQ(after->mm_w, before->mm_w);
    EXPECT_EQ(after->mm_h, before->mm_h);
    auto b = platform::display_bounds(screen.display);
    EXPECT_EQ(Size(b.w, b.h), c.start_size);

    // Once put back there is nothing left to do.
    EXPECT_TRUE(platform::x11::restore_modes());
    after = seen(display());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->mode, c.start);
  }
}

// A server that went away took our changes along; its saved modes must not be
// applied to the server that replaces it.
TEST_F(Xorg, ModesChangedOnAServerThatWentAwayAreNotRestoredOnTheNext) {
  init({});
  Screen screen = open_screen();
  ASSERT_EQ(screen.resize(1700, 1000), std::nullopt);
  auto changed = seen(display());
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->mode, "1600x900_60.00");

  start(xorg_options("1280x720"));
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(platform::x11::restore_modes());
  auto s = seen(display());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, "1280x720");
  EXPECT_EQ(Size(s->w, s->h), Size(1280, 720));
  // The platform answers for the new server.
  auto current = platform::current_mode(platform::main_display());
  ASSERT_TRUE(current);
  EXPECT_EQ(Size(current->width, current->height), Size(1280, 720));
}

}  // namespace
}  // namespace qorl
