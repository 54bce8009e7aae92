// The desktop layer's tests over the scripted platform: a display of the
// scripted desktop, and the fixture every such test starts from (a clean
// desktop, default settings, no published mode sizes, the layer's log).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mac/screen.h"
#include "mac/settings.h"
#include "platform/fake/fake.h"
#include "support/log_capture.h"

namespace testsupport {

// A display of the scripted desktop at the origin, w x h points, pixel_w
// pixels wide.
inline qorl::platform::fake::Display display(uint32_t id, double w, double h, uint64_t pixel_w) {
  namespace fake = qorl::platform::fake;
  return fake::Display{id, {0, 0, w, h}, fake::mode(uint64_t(w), uint64_t(h), pixel_w), std::nullopt};
}

// Every test starts from a clean desktop and default settings.
class Mac : public ::testing::Test {
 protected:
  using Lines = std::vector<std::pair<spdlog::level::level_enum, std::string>>;

  void SetUp() override {
    qorl::platform::fake::reset();
    {
      std::lock_guard lock(qorl::mac::SETTINGS.mutex);
      qorl::mac::SETTINGS.value = qorl::mac::Settings{};
    }
    std::lock_guard lock(qorl::mac::screen::SIZES.mutex);
    qorl::mac::screen::SIZES.value.clear();
  }
  static qorl::mac::Settings settings() {
    std::lock_guard lock(qorl::mac::SETTINGS.mutex);
    return qorl::mac::SETTINGS.value;
  }
  static void set_scale(std::optional<double> scale, bool explicit_scale = false) {
    std::lock_guard lock(qorl::mac::SETTINGS.mutex);
    qorl::mac::SETTINGS.value.scale = scale;
    qorl::mac::SETTINGS.value.scale_explicit = explicit_scale;
  }
  static void set_display(uint32_t id) {
    std::lock_guard lock(qorl::mac::SETTINGS.mutex);
    qorl::mac::SETTINGS.value.display = id;
  }
  static void two_displays() {
    qorl::platform::fake::set_displays({display(1, 1512, 982, 3024), display(2, 1920, 1080, 1920)});
    qorl::platform::fake::set_main(1);
  }
  static int count(const Lines& lines, spdlog::level::level_enum level, const std::string& text) {
    int n = 0;
    for (const auto& [l, t] : lines) n += (l == level && t == text);
    return n;
  }
  LogCapture log{"qorl::mac"};
  LogCapture screen_log{"qorl::mac::screen"};
};

}  // namespace testsupport
