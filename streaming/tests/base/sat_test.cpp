#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/sat.h"

namespace qorl {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SatCast, SaturatesTruncatesAndZeroesNaN) {
  struct Case {
    double in;
    int64_t i32, u8, u32;
    uint64_t u64;
    int64_t i64;
  };
  const Case cases[] = {
      {0.0, 0, 0, 0, 0, 0},
      {1.9, 1, 1, 1, 1, 1},
      {-1.9, -1, 0, 0, 0, -1},
      {255.99, 255, 255, 255, 255, 255},
      {256.0, 256, 255, 256, 256, 256},
      {-0.5, 0, 0, 0, 0, 0},
      {kNaN, 0, 0, 0, 0, 0},
      {kInf, INT32_MAX, 255, UINT32_MAX, UINT64_MAX, INT64_MAX},
      {-kInf, INT32_MIN, 0, 0, 0, INT64_MIN},
      {3e9, INT32_MAX, 255, 3000000000LL, 3000000000ULL, 3000000000LL},
      {-3e9, INT32_MIN, 0, 0, 0, -3000000000LL},
      {1e19, INT32_MAX, 255, UINT32_MAX, 10000000000000000000ULL, INT64_MAX},
      {1e30, INT32_MAX, 255, UINT32_MAX, UINT64_MAX, INT64_MAX},
      {9.3e18, INT32_MAX, 255, UINT32_MAX, 9300000000000000000ULL, INT64_MAX},
      {-9.3e18, INT32_MIN, 0, 0, 0, INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sat_cast<int32_t>(c.in), c.i32);
    EXPECT_EQ(sat_cast<uint8_t>(c.in), c.u8);
    EXPECT_EQ(sat_cast<uint32_t>(c.in), c.u32);
    EXPECT_EQ(sat_cast<uint64_t>(c.in), c.u64);
    EXPECT_EQ(sat_cast<int64_t>(c.in), c.i64);
  }
}

TEST(SatRound, RoundsHalfAwayFromZero) {
  const std::pair<double, int32_t> cases[] = {
      {0.5, 1}, {-0.5, -1}, {1.49, 1}, {2.5, 3}, {-2.5, -3}, {kNaN, 0}, {1e12, INT32_MAX}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sat_round<int32_t>(in), out) << in;
  EXPECT_EQ(sat_round<uint16_t>(-3.7), 0);
  EXPECT_EQ(sat_round<uint16_t>(65535.4), 65535);
  EXPECT_EQ(sat_round<uint16_t>(65535.5), 65535);
}

}  // namespace
}  // namespace qorl
