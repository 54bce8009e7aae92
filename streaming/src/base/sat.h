// Saturating and truncating conversions from floating point to integers.
//
// Converting NaN or an out-of-range double straight to an integer is undefined
// behaviour in C++, so every "truncated" or "saturated" conversion goes
// through here: NaN gives 0, values beyond the type's range give its minimum
// or maximum, and everything else is truncated toward zero.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace qorl {

template <std::integral T>
constexpr T sat_cast(double v) {
  if (std::isnan(v)) return 0;
  // The limits as doubles: for 64-bit types max() is not exactly representable
  // and rounds up to 2^63 (or 2^64), which is itself out of range, hence >=.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// a + b, or the type's maximum when that does not fit.
template <std::unsigned_integral T>
constexpr T sat_add(T a, T b) {
  return b > std::numeric_limits<T>::max() - a ? std::numeric_limits<T>::max() : T(a + b);
}

// Rounded half away from zero, then saturated.
template <std::integral T>
T sat_round(double v) {
  return sat_cast<T>(std::round(v));
}

}  // namespace qorl
