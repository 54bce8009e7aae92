// Until the desktop layer lands there are no displays: no switch can start,
// and no mode sizes are published.
#include "mac/display.h"

#include <chrono>
#include <mutex>

namespace qorl::mac {

std::variant<bool, std::string> request_display(hub::Hub&, uint32_t, uint64_t) {
  return std::string("display is no longer connected");
}

void wake_display() {}

namespace screen {
std::pair<uint32_t, uint32_t> fit(uint32_t, uint32_t, uint32_t fallback_w, uint32_t fallback_h) {
  return {fallback_w, fallback_h};
}
}  // namespace screen

}  // namespace qorl::mac
