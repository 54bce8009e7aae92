#include "platform/x11/connection.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "base/log.h"
#include "platform/x11/errors.h"

#include <X11/Xlib.h>

namespace qorl::platform::x11 {

void CloseConnection::operator()(Display* dpy) const {
  close_display(dpy);
}

Connection open_connection(const char* purpose) {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  install_handlers();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    // Callers try again later; one line per purpose is enough.
    static std::mutex mu;
    static std::set<std::string> told;
    std::lock_guard lock(mu);
    if (told.insert(purpose).second) {
      const char* name = std::getenv("DISPLAY");
      QLOG(warn, "qorl::x11", "cannot open the X display {} for {}", name && *name ? name : "(DISPLAY is not set)",
           purpose);
    }
    return nullptr;
  }
  register_display(dpy);
  return Connection(dpy);
}

}  // namespace qorl::platform::x11
