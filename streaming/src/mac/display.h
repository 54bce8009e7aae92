// What the server needs of the desktop layer's displays: the capture
// settings, switching the captured display, fitting a wanted size to the
// display's modes, and waking a sleeping display.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "mac/screen.h"
#include "mac/settings.h"

namespace qorl::hub {
class Hub;
}

namespace qorl::mac {

// Asks for a switch to `display`: true when the switch has started (every
// viewer was sent "close"), false when it is the display being captured, or
// an error text ("display is no longer connected", "display switch already in
// progress"). The capture thread carries the switch out.
std::variant<bool, std::string> request_display(hub::Hub& hub, uint32_t display, uint64_t client_id);

}  // namespace qorl::mac
