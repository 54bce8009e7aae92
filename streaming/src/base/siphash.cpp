#include "base/siphash.h"

#include <bit>

namespace qorl::hash {

namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

uint64_t load_le64(const uint8_t* p) {
  uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
  return m;
}

// SipHash over `prefix` (eight bytes, when given) followed by `bytes`,
// without joining them.
uint64_t siphash_after(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const uint64_t* prefix,
                       std::span<const uint8_t> bytes) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (prefix) s.compress(*prefix, c_rounds);
  const size_t whole = bytes.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le64(bytes.data() + i), c_rounds);
  // The last block: the remaining bytes, and the whole length's low byte on top.
  const size_t length = bytes.size() + (prefix ? 8 : 0);
  uint64_t last = uint64_t(length & 0xFF) << 56;
  for (size_t i = whole; i < bytes.size(); ++i) last |= uint64_t(bytes[i]) << (8 * (i - whole));
  s.compress(last, c_rounds);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes) {
  return siphash_after(c_rounds, d_rounds, k0, k1, nullptr, bytes);
}

uint64_t content_hash(std::span<const uint8_t> bytes) {
  const uint64_t length = bytes.size();
  return siphash_after(1, 3, 0, 0, &length, bytes);
}

}  // namespace qorl::hash
