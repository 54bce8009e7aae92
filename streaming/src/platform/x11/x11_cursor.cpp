// The system cursor through XFixes, read on the cursor thread's own
// connection. XFixes hands over the image the server shows now (whichever
// window's cursor that is) with its hotspot and serial, and, once asked,
// tells the connection of every change with a CursorNotify, so a caller can
// skip reading an unchanged cursor. X has no points: 1 px is 1 point.
#include <chrono>
#include <memory>
#include <optional>

#include "base/c_handle.h"
#include "base/log.h"
#include "platform/cursor_bitmap.h"
#include "platform/platform.h"
#include "platform/x11/connection.h"
#include "platform/x11/errors.h"

// Xlib's macros (None, Bool, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace qorl::platform {

struct CursorSource {
  using Clock = std::chrono::steady_clock;
  x11::Connection dpy;
  bool fixes = false;  // the server has XFIXES: cursors can be read
  int fixes_event = 0;
  std::optional<uint64_t> serial;    // the latest serial told or read
  Clock::time_point next_attempt{};  // when a missing connection may be tried again
};

namespace {

constexpr auto kRetry = std::chrono::seconds(1);

// The source's connection, opened (again) when there is none; false when
// there is no server to read from or it lacks XFIXES.
bool connect(CursorSource& s) {
  if (s.dpy && x11::display_lost(s.dpy.get())) {
    s.dpy.reset();
    s.serial.reset();
  }
  if (!s.dpy) {
    const auto now = CursorSource::Clock::now();
    if (now < s.next_attempt) return false;
    s.next_attempt = now + kRetry;
    s.dpy = x11::open_connection("the cursor");
    if (!s.dpy) return false;
    Display* dpy = s.dpy.get();
    int error = 0, major = 1, minor = 0;
    s.fixes = XFixesQueryExtension(dpy, &s.fixes_event, &error) && XFixesQueryVersion(dpy, &major, &minor);
    if (!s.fixes) {
      QLOG(info, "qorl::x11", "the X server has no XFIXES extension; the system cursor cannot be read");
    } else {
      XFixesSelectCursorInput(dpy, DefaultRootWindow(dpy), XFixesDisplayCursorNotifyMask);
      XFlush(dpy);
    }
    x11::take_x_error(dpy);
  }
  return s.fixes;
}

// Reads what the server sent without asking: the latest CursorNotify wins.
void drain(CursorSource& s) {
  Display* dpy = s.dpy.get();
  while (!x11::display_lost(dpy) && XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == s.fixes_event + XFixesCursorNotify)
      s.serial = reinterpret_cast<XFixesCursorNotifyEvent*>(&ev)->cursor_serial;
  }
}

}  // namespace

std::shared_ptr<CursorSource> open_cursor_source() {
  auto s = std::make_shared<CursorSource>();
  connect(*s);
  return s;
}

std::optional<uint64_t> cursor_serial(CursorSource& s) {
  if (!connect(s)) return std::nullopt;
  drain(s);
  if (x11::display_lost(s.dpy.get())) return std::nullopt;
  return s.serial;
}

std::optional<SystemCursor> current_system_cursor(CursorSource& s) {
  if (!connect(s)) return std::nullopt;
  Display* dpy = s.dpy.get();
  drain(s);
  if (x11::display_lost(dpy)) return std::nullopt;
  std::unique_ptr<XFixesCursorImage, Free<XFree>> ci(XFixesGetCursorImage(dpy));
  if (auto err = x11::take_x_error(dpy)) {
    QLOG(debug, "qorl::x11", "reading the cursor failed: {}", err->text);
    return std::nullopt;
  }
  if (!ci || ci->width == 0 || ci->height == 0) return std::nullopt;
  auto bitmap = std::make_shared<CursorBitmap>();
  bitmap->width = ci->width;
  bitmap->height = ci->height;
  // Xlib hands each pixel over in an unsigned long; only the low 32 bits carry it.
  const size_t n = size_t(ci->width) * ci->height;
  bitmap->argb.resize(n);
  for (size_t i = 0; i < n; ++i) bitmap->argb[i] = uint32_t(ci->pixels[i]);
  s.serial = ci->cursor_serial;
  return SystemCursor{double(ci->width), double(ci->height), double(ci->xhot), double(ci->yhot),
                      uint64_t(ci->cursor_serial), std::move(bitmap)};
}

std::optional<std::vector<uint8_t>> render_cursor(const SystemCursor& cursor, uint32_t w, uint32_t h) {
  if (!cursor.image) return std::nullopt;
  return render_rgba(*cursor.image, w, h);
}

}  // namespace qorl::platform
