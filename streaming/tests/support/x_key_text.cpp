#include "support/x_key_text.h"

#include <clocale>

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testsupport {

void use_utf8_locale() {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
}

KeyText open_key_text(_XDisplay* dpy, unsigned long window) {
  KeyText text;
  text.im = XOpenIM(dpy, nullptr, nullptr, nullptr);
  if (!text.im) return text;
  text.ic = XCreateIC(text.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                      XNFocusWindow, window, nullptr);
  if (!text.ic) return text;
  // Until Xlib's first key lookup has loaded the keymap, a mapping change
  // reaches this client as nothing at all: one now, as a client that has
  // seen keys before.
  XEvent ev{};
  ev.xkey.type = KeyPress;
  ev.xkey.display = dpy;
  ev.xkey.window = window;
  ev.xkey.keycode = 38;
  typed_by(text, ev);
  XSync(dpy, False);
  return text;
}

void close_key_text(KeyText& text) {
  if (text.ic) XDestroyIC(text.ic);
  if (text.im) XCloseIM(text.im);
  text = {};
}

std::string typed_by(const KeyText& text, XEvent& event) {
  if (event.type != KeyPress || !text.ic) return {};
  char buf[64] = {};
  KeySym sym = 0;
  Status status = 0;
  const int n = Xutf8LookupString(text.ic, &event.xkey, buf, sizeof buf - 1, &sym, &status);
  if (status != XLookupChars && status != XLookupBoth) return {};
  return std::string(buf, n);
}

bool follow_mapping(XEvent& event) {
  if (event.type != MappingNotify) return false;
  XRefreshKeyboardMapping(&event.xmapping);
  return true;
}

}  // namespace testsupport
