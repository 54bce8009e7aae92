#include "support/key_window.h"
#include "support/pointer_window.h"
#include "support/x_key_text.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace testsupport {

std::ostream& operator<<(std::ostream& os, const Typed& t) {
  return os << (t.press ? "press " : "release ") << t.keycode << " state 0x" << std::hex << t.state << std::dec
            << " \"" << t.text << "\" " << t.key;
}

namespace {

// A keysym's name. libX11 allocates the name of a Unicode keysym ("U263A")
// and never frees it, so those are spelled here.
std::string keysym_name(KeySym sym) {
  if ((sym & 0xff000000) == 0x01000000) {
    char name[16];
    std::snprintf(name, sizeof name, "U%04lX", static_cast<unsigned long>(sym & 0x00ffffff));
    return name;
  }
  const char* name = XKeysymToString(sym);
  return name ? name : "";
}

}  // namespace

KeyWindow::KeyWindow(const std::string& display, int x, int y, int w, int h) {
  use_utf8_locale();
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) return;
  window_ = map_test_window(dpy_, x, y, w, h, KeyPressMask | KeyReleaseMask | PointerMotionMask);
  XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
  XSync(dpy_, False);
  text_ = open_key_text(dpy_, window_);
}

std::vector<Typed> KeyWindow::until_motion(int x, int y) {
  std::vector<Typed> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (follow_mapping(ev)) continue;
      if (ev.type == MotionNotify && ev.xmotion.x == x && ev.xmotion.y == y) return out;
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      out.push_back(Typed{ev.type == KeyPress, ev.xkey.keycode, ev.xkey.state, typed_by(text_, ev),
                          keysym_name(XLookupKeysym(&ev.xkey, 0))});
    }
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&p, 1, 100);
  }
  ADD_FAILURE() << "the marker motion never arrived";
  return out;
}

std::vector<unsigned> KeyWindow::keys_down() {
  char keys[32] = {};
  XQueryKeymap(dpy_, keys);
  std::vector<unsigned> out;
  for (unsigned kc = 0; kc < 256; ++kc)
    if (keys[kc / 8] & (1 << (kc % 8))) out.push_back(kc);
  return out;
}

bool KeyWindow::auto_repeat() {
  XKeyboardState state{};
  XGetKeyboardControl(dpy_, &state);
  return state.global_auto_repeat == AutoRepeatModeOn;
}

std::vector<unsigned> KeyWindow::keys_not_repeating() {
  XKeyboardState state{};
  XGetKeyboardControl(dpy_, &state);
  std::vector<unsigned> out;
  for (unsigned kc = 8; kc < 256; ++kc)
    if (!(state.auto_repeats[kc / 8] & (1 << (kc % 8)))) out.push_back(kc);
  return out;
}

std::vector<unsigned> KeyWindow::empty_keycodes() {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy_, &min, &max);
  KeySym* syms = XGetKeyboardMapping(dpy_, KeyCode(min), max - min + 1, &per);
  std::vector<unsigned> out;
  for (int kc = min; kc <= max && syms; ++kc) {
    bool empty = true;
    for (int c = 0; c < per; ++c) empty = empty && syms[(kc - min) * per + c] == NoSymbol;
    if (empty) out.push_back(kc);
  }
  if (syms) XFree(syms);
  return out;
}

void KeyWindow::close() {
  close_key_text(text_);
  if (dpy_) XCloseDisplay(dpy_);
  dpy_ = nullptr;
}

std::string typed_text(const std::vector<Typed>& typed) {
  std::string out;
  for (const auto& t : typed) out += t.text;
  return out;
}

}  // namespace testsupport
