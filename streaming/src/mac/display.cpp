#include "mac/display.h"

#include <algorithm>

#include "hub/hub.h"

namespace qorl::mac {

std::variant<bool, std::string> request_display(hub::Hub& hub, uint32_t display_id, uint64_t client_id) {
  std::vector<uint32_t> list = active_displays();
  if (std::find(list.begin(), list.end(), display_id) == list.end()) {
    return std::string("display is no longer connected");
  }
  if (display() == display_id) return false;
  if (!hub.request_display_switch(display_id, client_id)) return std::string("display switch already in progress");
  return true;
}

}  // namespace qorl::mac
