// The shared query connection of the X platform (x11_platform.cpp), for the
// other parts of the backend called from threads without a connection of
// their own.
#pragma once

#include <functional>

// Xlib's own spelling, so this header need not pull in Xlib's macros.
typedef struct _XDisplay Display;

namespace qorl::platform::x11 {

// Runs `use` on the query connection under its lock; false without a server.
// A connection found dead afterwards is replaced and `use` run once more.
bool with_query_connection(const std::function<void(Display*)>& use);

}  // namespace qorl::platform::x11
