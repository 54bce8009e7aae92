#include "base/siphash.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qorl::hash::content_hash;
using qorl::hash::siphash;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The reference's SipHash-2-4 vectors: key 00..0f, message 00..len-1.
TEST(SipHash, MatchesTheReferenceVectors) {
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const struct {
    size_t length;
    uint64_t hash;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
               {3, 0x85676696d7fb7e2dULL},  {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL},
               {63, 0x958a324ceb064572ULL}};
  for (const auto& c : cases) {
    std::vector<uint8_t> message(c.length);
    for (size_t i = 0; i < c.length; ++i) message[i] = uint8_t(i);
    EXPECT_EQ(siphash(2, 4, k0, k1, message), c.hash) << c.length;
  }
}

// The digest of a byte string as the length-prefixed SipHash-1-3 with a zero
// key gives it (the same values as Rust's DefaultHasher over a Vec<u8>).
TEST(SipHash, ContentHashIsLengthPrefixedSipHash13) {
  const struct {
    std::string text;
    uint64_t hash;
  } cases[] = {{"", 0xbd60acb658c79e45ULL},
               {"a", 0xbeb9a6bbf61b58b4ULL},
               {"abcdefg", 0x513c7fe946689722ULL},
               {"abcdefgh", 0xc1a21d009ceb0ef5ULL},
               {"The quick brown fox jumps over the lazy dog", 0xb9864f88c17b7ce6ULL}};
  for (const auto& c : cases) EXPECT_EQ(content_hash(bytes_of(c.text)), c.hash) << c.text;
}

}  // namespace
