#include "platform/x11/errors.h"

#include <cstdlib>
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

// Never destroyed: threads that run until the process ends (the input
// thread) may close their connections, and so unregister them, during exit.
std::mutex g_slots_mu;
std::unordered_map<Display*, ErrorSlot>& g_slots = *new std::unordered_map<Display*, ErrorSlot>;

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

std::mutex g_close_mu;
bool g_exiting = false;  // needs g_close_mu

// Registered after the X libraries were loaded, so it runs before their
// destructors.
void on_process_exit() {
  std::lock_guard lock(g_close_mu);
  g_exiting = true;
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
    std::atexit(on_process_exit);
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

void close_display(Display* dpy, const std::function<void()>& last_requests) {
  {
    std::lock_guard lock(g_close_mu);
    if (!g_exiting) {
      if (last_requests) last_requests();
      XCloseDisplay(dpy);
    }
  }
  unregister_display(dpy);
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
