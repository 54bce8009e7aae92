// The rectangle the capture source reports changes in. It sits with the hub
// because the activity tracker the hub holds counts changes in it, and the
// hub is below the desktop layer that produces them.
#pragma once

#include <cstdint>

namespace qorl::mac::capture {

// Stream pixels; x1 and y1 exclusive.
struct Rect {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Rect&) const = default;
};

}  // namespace qorl::mac::capture
