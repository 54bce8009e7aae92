// Pointer events through XTest, on a connection owned by the thread that posts
// them (the input thread), so posting never waits for another thread's lock.
//
// X has no per-event flags, click counts or smooth scrolling: modifiers are
// really held, clients count clicks by their own timing, and pixel scrolling
// becomes wheel clicks.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/sat.h"
#include "platform/platform.h"
#include "platform/x11/errors.h"
#include "platform/x11/event_source.h"

// Xlib's macros (None, Bool, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qorl::platform {

EventSource::EventSource(Display* d, double px) : dpy(d), screen(DefaultScreen(d)), px_per_notch(px) {}

EventSource::~EventSource() {
  x11::close_display(dpy, [this] { x11::release_keyboard(*this); });
}

namespace {

constexpr const char* kTarget = "qorl::x11";

// More clicks than anyone scrolls in one event; a wild value from the caller
// must not keep the thread busy for minutes.
constexpr double kMaxClicks = 100;

// X11 wheel buttons, in the wheel's sense: positive vertical = up.
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// The system button number (0 left, 1 right, 2 middle, 3 back, 4 forward) as
// an X button; 0 for none.
unsigned x_button(uint32_t button) {
  static constexpr unsigned map[] = {1, 3, 2, 8, 9};
  return button < std::size(map) ? map[button] : 0;
}

// Root coordinates travel as 16-bit integers.
int root_coord(double v) { return sat_cast<int16_t>(std::floor(v)); }

// Whether the pointer is at root point (x, y) of the source's screen; false
// when that cannot be read (a motion there does no harm).
bool pointer_at(EventSource& s, int x, int y) {
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned mask = 0;
  const Bool same_screen =
      XQueryPointer(s.dpy, RootWindow(s.dpy, s.screen), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  if (x11::take_x_error(s.dpy)) return false;
  return same_screen && root_x == x && root_y == y;
}

void clicks(EventSource& s, double n, unsigned positive, unsigned negative) {
  const unsigned button = n > 0 ? positive : negative;
  for (int i = 0, count = int(std::min(std::abs(n), kMaxClicks)); i < count; ++i) {
    XTestFakeButtonEvent(s.dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(s.dpy, button, False, CurrentTime);
  }
}

// Whole clicks out of `rest` plus `px` pixels; the part short of a click stays.
double take_clicks(double& rest, int32_t px, double per_notch) {
  rest += px;
  const double n = std::trunc(rest / per_notch);
  rest -= n * per_notch;
  if (!std::isfinite(rest)) rest = 0;
  return n;
}

}  // namespace

namespace x11 {

// Sends what was queued and reads what the server said, so errors land in
// the connection's slot (and are dropped: the event is out either way), a
// vanished server is noticed, and unasked-for events (MappingNotify goes to
// every client) do not pile up. False once the server is gone.
bool flush(EventSource& s) {
  XFlush(s.dpy);
  while (!display_lost(s.dpy) && XEventsQueued(s.dpy, QueuedAfterReading) > 0) {
    XEvent ev;
    XNextEvent(s.dpy, &ev);
  }
  if (auto err = take_x_error(s.dpy)) QLOG(debug, kTarget, "input event failed: {}", err->text);
  return !display_lost(s.dpy);
}

}  // namespace x11

Result<std::shared_ptr<EventSource>> create_event_source(double px_per_notch) {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  x11::install_handlers();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    const char* name = std::getenv("DISPLAY");
    QLOG(err, kTarget, "cannot open the X display {} for input", name && *name ? name : "(DISPLAY is not set)");
    return std::string("XOpenDisplay");
  }
  x11::register_display(dpy);
  // Fewer than one pixel per click (or none given) would turn every pixel
  // into a click storm.
  if (!(px_per_notch >= 1)) px_per_notch = 1;
  auto source = std::make_shared<EventSource>(dpy, px_per_notch);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    QLOG(err, kTarget, "the X server has no XTEST extension; input cannot be injected");
    return std::string("XTestQueryExtension");
  }
  return source;
}

bool post_mouse(EventSource& s, MouseEvent type, double x, double y, uint32_t button, uint64_t,
                std::optional<int64_t>) {
  if (x11::display_lost(s.dpy)) return false;
  switch (type) {
    case MouseEvent::Moved:
    case MouseEvent::LeftDragged:
    case MouseEvent::RightDragged:
    case MouseEvent::OtherDragged:
      XTestFakeMotionEvent(s.dpy, s.screen, root_coord(x), root_coord(y), CurrentTime);
      break;
    case MouseEvent::LeftDown:
    case MouseEvent::RightDown:
    case MouseEvent::OtherDown:
    case MouseEvent::LeftUp:
    case MouseEvent::RightUp:
    case MouseEvent::OtherUp: {
      const unsigned b = x_button(button);
      if (!b) return false;
      const bool down =
          type == MouseEvent::LeftDown || type == MouseEvent::RightDown || type == MouseEvent::OtherDown;
      // X posts a button wherever the pointer is now, which the local mouse
      // or another program may have moved: it goes back to (x, y) first.
      if (!pointer_at(s, root_coord(x), root_coord(y)))
        XTestFakeMotionEvent(s.dpy, s.screen, root_coord(x), root_coord(y), CurrentTime);
      XTestFakeButtonEvent(s.dpy, b, down ? True : False, CurrentTime);
      break;
    }
    default:
      return false;
  }
  return x11::flush(s);
}

bool post_scroll(EventSource& s, ScrollUnit unit, int32_t vertical, int32_t horizontal, bool) {
  if (x11::display_lost(s.dpy)) return false;
  double v = vertical, h = horizontal;
  if (unit == ScrollUnit::Pixel) {
    v = take_clicks(s.rest_v, vertical, s.px_per_notch);
    h = take_clicks(s.rest_h, horizontal, s.px_per_notch);
  }
  clicks(s, v, kWheelUp, kWheelDown);
  clicks(s, h, kWheelLeft, kWheelRight);
  return x11::flush(s);
}

}  // namespace qorl::platform
