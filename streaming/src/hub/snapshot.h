// A captured frame for screenshot waiters.
#pragma once

#include <cstdint>
#include <vector>

namespace qorl::record {

struct Snapshot {
  std::vector<uint8_t> pixels;  // BGRA, top row first
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t seq = 0;  // activity sequence number at capture
};

}  // namespace qorl::record
