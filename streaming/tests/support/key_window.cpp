#include "support/key_window.h"
#include "support/pointer_window.h"

#include <poll.h>

#include <chrono>
#include <clocale>

#include <gtest/gtest.h>

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testsupport {

std::ostream& operator<<(std::ostream& os, const Typed& t) {
  return os << (t.press ? "press " : "release ") << t.keycode << " state 0x" << std::hex << t.state << std::dec
            << " \"" << t.text << "\"";
}

KeyWindow::KeyWindow(const std::string& display, int x, int y, int w, int h) {
  // Xutf8LookupString turns keysyms into UTF-8 through the locale's input
  // method; the built-in one needs no server of its own.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) return;
  window_ = map_test_window(dpy_, x, y, w, h, KeyPressMask | KeyReleaseMask | PointerMotionMask);
  XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
  XSync(dpy_, False);
  im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
  if (im_)
    ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window_, XNFocusWindow,
                    window_, nullptr);
  if (!ic_) return;
  // Xlib asks for keyboard-mapping notices only once its first key lookup
  // has loaded the keymap; until then a mapping change reaches this client
  // as nothing at all. A lookup now, as a client that has seen keys before.
  XKeyEvent key{};
  key.type = KeyPress;
  key.display = dpy_;
  key.window = window_;
  key.keycode = 38;
  char buf[8];
  KeySym sym = 0;
  Status status = 0;
  Xutf8LookupString(ic_, &key, buf, sizeof buf, &sym, &status);
  XSync(dpy_, False);
}

std::vector<Typed> KeyWindow::until_motion(int x, int y) {
  std::vector<Typed> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        // A client must refresh its mapping, or it reads keys by a stale one.
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      }
      if (ev.type == MotionNotify && ev.xmotion.x == x && ev.xmotion.y == y) return out;
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      Typed t{ev.type == KeyPress, ev.xkey.keycode, ev.xkey.state, ""};
      if (t.press) {
        char buf[64] = {};
        KeySym sym = 0;
        Status status = 0;
        const int n = Xutf8LookupString(ic_, &ev.xkey, buf, sizeof buf - 1, &sym, &status);
        if (status == XLookupChars || status == XLookupBoth) t.text.assign(buf, n);
      }
      out.push_back(t);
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
  if (ic_) XDestroyIC(ic_);
  if (im_) XCloseIM(im_);
  ic_ = nullptr;
  im_ = nullptr;
  if (dpy_) XCloseDisplay(dpy_);
  dpy_ = nullptr;
}

std::string typed_text(const std::vector<Typed>& typed) {
  std::string out;
  for (const auto& t : typed) out += t.text;
  return out;
}

}  // namespace testsupport
