// A snapshot as a PNG file: 8-bit RGB, no alpha, no interlacing, no extra
// chunks. Deflate level 1 with the "up" filter: screen content compresses
// well that way, and a 1080p picture is written in a few milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "hub/snapshot.h"

namespace qorl::record {

// The RGB rows of a BGRA snapshot: pixels its buffer does not cover stay
// black, alpha is dropped.
std::vector<uint8_t> rgb_of(const Snapshot& snap);

// The PNG file, or libpng's error text.
std::variant<std::vector<uint8_t>, std::string> encode_png(const Snapshot& snap);

}  // namespace qorl::record
