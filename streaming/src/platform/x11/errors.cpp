#include "platform/x11/errors.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

#include <X11/Xlib.h>

namespace qorl::platform::x11 {
namespace {

struct ErrorSlot {
  std::optional<XError> error;  // the first unread protocol error
  bool lost = false;            // the connection is gone for good
};

std::mutex g_slots_mu;
std::unordered_map<Display*, ErrorSlot> g_slots;

int on_x_error(Display* dpy, XErrorEvent* ev) {
  char text[160] = {};
  XGetErrorText(dpy, ev->error_code, text, sizeof text);
  std::lock_guard lock(g_slots_mu);
  auto it = g_slots.find(dpy);
  if (it == g_slots.end()) {
    // A connection that did not register: say so rather than exit.
    QLOG(warn, "qorl::x11", "X error on an unregistered connection: {}", text);
    return 0;
  }
  if (!it->second.error)
    it->second.error = XError{
        fmt::format("X error: {} (request {}.{})", text, ev->request_code, ev->minor_code),
        ev->error_code};
  return 0;
}

int on_x_io_error(Display* dpy) {
  std::lock_guard lock(g_slots_mu);
  if (auto it = g_slots.find(dpy); it != g_slots.end()) it->second.lost = true;
  // Returning hands over to the per-Display exit handler, which for our
  // connections returns too, leaving the Display marked dead.
  return 0;
}

#ifdef KAVRO_HAVE_IO_ERROR_EXIT_HANDLER
void on_x_io_exit(Display*, void*) {}
#endif

}  // namespace

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_x_io_error);
  });
}

void register_display(Display* dpy) {
  {
    std::lock_guard lock(g_slots_mu);
    g_slots[dpy] = {};
  }
#ifdef KAVRO_HAVE_IO_ERROR_EXIT_HANDLER
  XSetIOErrorExitHandler(dpy, on_x_io_exit, nullptr);
#endif
}

void unregister_display(Display* dpy) {
  std::lock_guard lock(g_slots_mu);
  g_slots.erase(dpy);
}

bool display_lost(Display* dpy) {
  std::lock_guard lock(g_slots_mu);
  auto it = g_slots.find(dpy);
  return it != g_slots.end() && it->second.lost;
}

std::optional<XError> take_x_error(Display* dpy) {
  std::lock_guard lock(g_slots_mu);
  auto it = g_slots.find(dpy);
  if (it == g_slots.end()) return std::nullopt;
  if (it->second.lost) return XError{"the X server connection was lost", -1};
  return std::exchange(it->second.error, std::nullopt);
}

std::optional<std::string> take_error(Display* dpy) {
  auto e = take_x_error(dpy);
  if (!e) return std::nullopt;
  return std::move(e->text);
}

}  // namespace qorl::platform::x11
