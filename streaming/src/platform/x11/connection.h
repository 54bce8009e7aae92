// A connection of its own for a long-lived thread of the X backend (the
// cursor and the pasteboard): opened from DISPLAY, registered with the error
// handlers, closed and unregistered when dropped.
#pragma once

#include <memory>

// Xlib's own spelling, so this header need not pull in Xlib's macros.
typedef struct _XDisplay Display;

namespace qorl::platform::x11 {

struct CloseConnection {
  void operator()(Display* dpy) const;
};
using Connection = std::unique_ptr<Display, CloseConnection>;

// Null when the display cannot be opened; `purpose` names the user in the
// one log line said about that ("cannot open the X display :5 for the
// cursor"), which each purpose says only once.
Connection open_connection(const char* purpose);

}  // namespace qorl::platform::x11
