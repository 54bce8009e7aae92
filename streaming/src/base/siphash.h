// SipHash, the keyed hash the desktop layer uses to tell cursor images and
// clipboard images apart: one image read back unchanged hashes the same in
// both directions.
#pragma once

#include <cstdint>
#include <span>

namespace qorl::hash {

// SipHash-c-d of `bytes` under the key (k0, k1), as the reference defines it.
uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes);

// SipHash-1-3 with both key halves zero over the byte length as an 8-byte
// little-endian integer followed by the bytes: the one digest both the cursor
// and the clipboard compare.
uint64_t content_hash(std::span<const uint8_t> bytes);

}  // namespace qorl::hash
