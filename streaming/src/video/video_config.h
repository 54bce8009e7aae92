// The video pipeline's settings, filled once from the flags at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qorl::video {

struct VideoConfig {
  std::string preset = "ultrafast";
  std::chrono::microseconds coalesce{0};  // wait after a frame's first damage
  uint64_t convert_threads = 4;          // most threads for one conversion
  uint64_t paintover_delay_ms = 150;     // stillness before a paintover burst
  uint32_t framerate = 60;
  uint32_t encoder_threads = 1;  // x264 threads for the whole screen
  float crf = 24;
  uint32_t max_kbps = 30000;
  float paintover_crf = 16;
  uint32_t paintover_burst = 3;
  uint32_t min_kbps = 2000;
  uint32_t stripes = 1;
  bool enable_resize = false;
  bool adaptive_threads = false;
};

}  // namespace qorl::video
