#include "support/pointer_window.h"

#include <poll.h>

#include <chrono>

#include <gtest/gtest.h>

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace testsupport {

static_assert(kButtonPress == ButtonPress && kButtonRelease == ButtonRelease && kMotionNotify == MotionNotify);

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  const char* name = s.type == ButtonPress ? "press" : s.type == ButtonRelease ? "release" : "motion";
  return os << name << " " << s.button << " at (" << s.x << ", " << s.y << ")";
}

unsigned long map_test_window(_XDisplay* dpy, int x, int y, int w, int h, long event_mask) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = event_mask | StructureNotifyMask;
  const Window window = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapWindow(dpy, window);
  XEvent ev;
  do XNextEvent(dpy, &ev);
  while (ev.type != MapNotify);
  return window;
}

EventWindow::EventWindow(const std::string& display, int x, int y, int w, int h)
    : dpy_(XOpenDisplay(display.c_str())) {
  if (dpy_) window_ = map_test_window(dpy_, x, y, w, h, PointerMotionMask | ButtonPressMask | ButtonReleaseMask);
}

std::vector<Seen> EventWindow::until(const Seen& marker) {
  std::vector<Seen> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      Seen s;
      if (ev.type == MotionNotify) {
        s = motion(ev.xmotion.x, ev.xmotion.y);
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        s = Seen{ev.type, ev.xbutton.button, ev.xbutton.x, ev.xbutton.y};
      } else {
        continue;
      }
      if (s == marker) return out;
      out.push_back(s);
    }
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&p, 1, 100);
  }
  ADD_FAILURE() << "the marker motion never arrived";
  return out;
}

unsigned EventWindow::buttons_held() {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

void EventWindow::close() {
  if (dpy_) XCloseDisplay(dpy_);
  dpy_ = nullptr;
}

}  // namespace testsupport
