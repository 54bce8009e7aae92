// Xlib's default handlers print and exit the process. One process-wide pair of
// handlers records each error in the slot of the Display it happened on, so
// every connection's owner reads its own errors after a round trip, and no
// handler is swapped around individual calls. Every connection this program
// opens is registered here between XOpenDisplay and XCloseDisplay.
#pragma once

#include <functional>
#include <optional>
#include <string>

// Xlib's own spelling, so this header need not pull in Xlib's macros.
typedef struct _XDisplay Display;

namespace qorl::platform::x11 {

struct XError {
  std::string text;
  int code = 0;  // the protocol error code; -1 once the connection is lost
};

// Installs the process-wide handlers; later calls do nothing.
void install_handlers();
// Gives `dpy` its error slot and, where libX11 allows it, stops a lost server
// from ending the process.
void register_display(Display* dpy);
void unregister_display(Display* dpy);
// Runs `last_requests` (what must still reach the server, such as releasing
// held keys), closes `dpy` and unregisters it. Once the process has begun to
// exit, the requests and the close are skipped and the kernel closes the
// socket: the X libraries' own destructors run during exit, and a thread
// still going then (the input thread is never joined) would crash the
// process by closing through them. An exit that begins during a close waits
// for it.
void close_display(Display* dpy, const std::function<void()>& last_requests = {});
bool display_lost(Display* dpy);
// The first unread error of `dpy`, cleared; a lost connection stays reported.
std::optional<XError> take_x_error(Display* dpy);
// The same, as text.
std::optional<std::string> take_error(Display* dpy);

}  // namespace qorl::platform::x11
