// What the server needs of the desktop layer's displays: switching the
// captured display, fitting a wanted size to the display's modes, and waking
// a sleeping display.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace qorl::hub {
class Hub;
}

namespace qorl::mac {

// Asks for a switch to `display`: true when the switch has started (every
// viewer was sent "close"), false when it is the display being captured, or
// an error text ("display is no longer connected", "display switch already in
// progress").
std::variant<bool, std::string> request_display(hub::Hub& hub, uint32_t display, uint64_t client_id);

// Wakes a sleeping or dimmed display, at most once a second process-wide.
void wake_display();

namespace screen {
// Among the published streamed sizes, the largest that fits the wanted size;
// else the smallest; with none published, the fallback.
std::pair<uint32_t, uint32_t> fit(uint32_t want_w, uint32_t want_h, uint32_t fallback_w, uint32_t fallback_h);
}  // namespace screen

}  // namespace qorl::mac
