// Small helpers of the end-to-end video tests: root colours, the video
// header's numbers and ffmpeg's picture of a stripe's stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace testsupport {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// "#rrggbb", as xsetroot takes it.
inline std::string hex(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// The big-endian 32-bit number at `at` of a message.
inline uint32_t be32(const std::string& m, size_t at) {
  auto b = [&](size_t i) { return uint32_t(uint8_t(m[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Paints the root window of `display` in one colour.
inline void set_root(const std::string& display, Rgb colour) {
  auto r = run({"/usr/bin/xsetroot", "-display", display, "-solid", hex(colour)});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The last picture of a stripe's access units as RGB, decoded by ffmpeg,
// which must find no error in the whole stream.
inline std::vector<uint8_t> last_picture(const std::vector<std::string>& units, int w, int h, const std::string& dir) {
  const std::string in = dir + "/stripe.h264", out = dir + "/stripe.rgb";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& u : units) f << u;
  }
  auto r = run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-xerror", "-y", "-i", in, "-f", "rawvideo", "-pix_fmt",
                "rgb24", out});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t frame = size_t(w) * h * 3;
  if (all.size() < frame) return {};
  return std::vector<uint8_t>(all.end() - frame, all.end());
}

}  // namespace testsupport
