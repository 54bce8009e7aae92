// x_probe: a window of the browser tests' own on a private X server. It takes
// the keyboard focus and reports the keys and buttons that reach it as JSON
// lines on standard output; with --echo it also draws each typed character
// large in its top-left corner, as a terminal echoes what is typed (anything
// but printable ASCII as a blank).
//
// usage: x_probe [--echo] X Y W H     (DISPLAY from the environment)
//
// Output: {"t":"ready"} once mapped with the focus; then per event
//   {"t":"key","press":true,"keycode":38,"state":0,"text":"a","clipboard":N}
//   {"t":"button","press":true,"button":1,"x":10,"y":20,"state":0}
// (x, y in window pixels; state is the X modifier and button mask; clipboard
// the window holding the CLIPBOARD selection as the key came, 0 for none). A line
// "state" on standard input answers {"t":"state","keys":[...],"buttons":N,
// "clipboard":N}: the keycodes the server holds down, the buttons held (a mask
// of 1..5) and the clipboard's holder.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pointer_window.h"
#include "support/x_key_text.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using nlohmann::ordered_json;

void emit(const ordered_json& j) {
  std::puts(j.dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

// The typed character's glyph from the server's built-in "fixed" font,
// magnified kScale times (no larger core fonts are installed).
constexpr int kScale = 4;
constexpr int kEchoX = 16, kEchoY = 16, kEchoW = 64, kEchoH = 80;

void echo(Display* dpy, Window window, GC gc, XFontStruct* font, const std::string& text) {
  XSetForeground(dpy, gc, WhitePixel(dpy, DefaultScreen(dpy)));
  XFillRectangle(dpy, window, gc, 0, 0, kEchoX * 2 + kEchoW, kEchoY * 2 + kEchoH);
  const auto first = static_cast<unsigned char>(text[0]);
  if (!font || first < 0x20 || first >= 0x7F) return XFlush(dpy), void();
  const int w = font->max_bounds.width, h = font->ascent + font->descent;
  Pixmap glyph = XCreatePixmap(dpy, window, w, h, 1);
  GC mono = XCreateGC(dpy, glyph, 0, nullptr);
  XSetFont(dpy, mono, font->fid);
  XSetForeground(dpy, mono, 0);
  XFillRectangle(dpy, glyph, mono, 0, 0, w, h);
  XSetForeground(dpy, mono, 1);
  XDrawString(dpy, glyph, mono, 0, font->ascent, text.c_str(), 1);
  XImage* image = XGetImage(dpy, glyph, 0, 0, w, h, 1, XYPixmap);
  std::vector<XRectangle> dots;
  for (int y = 0; image && y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (XGetPixel(image, x, y))
        dots.push_back(XRectangle{short(kEchoX + x * kScale), short(kEchoY + y * kScale), kScale, kScale});
  if (image) XDestroyImage(image);
  XFreeGC(dpy, mono);
  XFreePixmap(dpy, glyph);
  XSetForeground(dpy, gc, BlackPixel(dpy, DefaultScreen(dpy)));
  XFillRectangles(dpy, window, gc, dots.data(), int(dots.size()));
  XFlush(dpy);
}

void report_state(Display* dpy, Window window, Atom clipboard) {
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  std::vector<unsigned> down;
  for (unsigned kc = 0; kc < 256; ++kc)
    if (keys[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, window, &root, &child, &rx, &ry, &wx, &wy, &mask);
  emit({{"t", "state"}, {"keys", down}, {"buttons", (mask >> 8) & 0x1F},
        {"clipboard", XGetSelectionOwner(dpy, clipboard)}});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool echoing = !args.empty() && args.front() == "--echo";
  if (echoing) args.erase(args.begin());
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: x_probe [--echo] X Y W H\n");
    return 2;
  }
  testsupport::use_utf8_locale();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x_probe: cannot open the display\n");
    return 1;
  }
  const Window window =
      testsupport::map_test_window(dpy, std::atoi(args[0].c_str()), std::atoi(args[1].c_str()),
                                   std::atoi(args[2].c_str()), std::atoi(args[3].c_str()),
                                   KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
  XSetWindowBackground(dpy, window, WhitePixel(dpy, DefaultScreen(dpy)));
  XClearWindow(dpy, window);
  XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
  testsupport::KeyText text = testsupport::open_key_text(dpy, window);
  if (!text.ic) {
    std::fprintf(stderr, "x_probe: no input context\n");
    return 1;
  }
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  GC gc = XCreateGC(dpy, window, 0, nullptr);
  XFontStruct* font = echoing ? XLoadQueryFont(dpy, "fixed") : nullptr;
  XSync(dpy, False);
  emit({{"t", "ready"}});

  std::string input;
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (testsupport::follow_mapping(ev)) continue;
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        const std::string typed = testsupport::typed_by(text, ev);
        // Who holds the clipboard as the key arrives: a paste shortcut must
        // find the pasted content there already.
        emit({{"t", "key"}, {"press", ev.type == KeyPress}, {"keycode", ev.xkey.keycode}, {"state", ev.xkey.state},
              {"text", typed}, {"clipboard", XGetSelectionOwner(dpy, clipboard)}});
        // Modifier keys type nothing and leave the echo as it is.
        if (echoing && !typed.empty()) echo(dpy, window, gc, font, typed);
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        emit({{"t", "button"}, {"press", ev.type == ButtonPress}, {"button", ev.xbutton.button}, {"x", ev.xbutton.x},
              {"y", ev.xbutton.y}, {"state", ev.xbutton.state}});
      }
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;  // the test is gone
      input.append(buf, size_t(n));
      for (size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1))
        if (input.compare(0, nl, "state") == 0) report_state(dpy, window, clipboard);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the server is gone
  }
  if (font) XFreeFont(dpy, font);
  XFreeGC(dpy, gc);
  testsupport::close_key_text(text);
  XCloseDisplay(dpy);
  return 0;
}
