// Sounds for the audio tests and what to measure of them: a tone file for
// pacat, the pitch of a recorded tone, a repeating sweep and how well a
// recording matches it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr double kRate = 48000;

// A mono s16le tone file of `seconds` at `hz`.
inline std::string tone_file(const std::string& dir, double hz, double seconds) {
  const std::string path = dir + "/tone.raw";
  std::ofstream f(path, std::ios::binary);
  for (size_t i = 0; i < size_t(seconds * kRate); ++i) {
    const int16_t v = int16_t(std::lround(0.5 * 32767 * std::sin(2 * M_PI * hz * double(i) / kRate)));
    f.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return path;
}

// The pitch of `x` from its rising zero crossings (after the first and
// before the last loud sample, so the tone's own start and end are left out).
inline double pitch(const std::vector<float>& x) {
  size_t a = 0, b = x.size();
  while (a < b && std::fabs(x[a]) < 0.05f) ++a;
  while (b > a && std::fabs(x[b - 1]) < 0.05f) --b;
  std::vector<double> rising;
  for (size_t i = a + 1; i < b; ++i)
    if (x[i - 1] < 0 && x[i] >= 0) rising.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  if (rising.size() < 3) return 0;
  return double(rising.size() - 1) * kRate / (rising.back() - rising.front());
}

// A sweep from 200 Hz to 4 kHz and back, repeated: no two places alike.
inline constexpr size_t kPeriod = 12000;
inline int16_t pattern(size_t i) {
  const double t = double(i % kPeriod) / kRate, T = double(kPeriod) / kRate;
  const double phase = 2 * M_PI * (200 * t + (3800 / (2 * T)) * t * t);
  return int16_t(std::lround(0.4 * 32767 * std::sin(phase) * std::sin(M_PI * t / T)));
}

// The best normalised correlation of `got` (one pattern period of it) with
// the pattern at any shift.
inline double best_correlation(const std::vector<int16_t>& got) {
  double p2 = 0;
  for (size_t i = 0; i < kPeriod; ++i) p2 += double(pattern(i)) * pattern(i);
  double g2 = 0;
  for (size_t i = 0; i < kPeriod; ++i) g2 += double(got[i]) * got[i];
  if (g2 == 0) return 0;
  std::vector<double> p(2 * kPeriod);
  for (size_t i = 0; i < p.size(); ++i) p[i] = pattern(i);
  double best = -1;
  for (size_t k = 0; k < kPeriod; ++k) {
    double c = 0;
    for (size_t i = 0; i < kPeriod; ++i) c += got[i] * p[i + k];
    best = std::max(best, c / std::sqrt(p2 * g2));
  }
  return best;
}

}  // namespace testsupport
