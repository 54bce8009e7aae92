// The scripted desktop that the video pipeline's tests and benchmark capture
// from: one display, picked in the settings at scale 1, so the streamed
// picture is the display's own pixels.
//
// Header-only on purpose: the scripted platform and the desktop settings come
// from the programs that include it, and the test support links neither.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "mac/settings.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_stream.h"

namespace testsupport {

// Resets the scripted platform (and its capture streams) to a single display
// 1 of width x height pixels, and the desktop settings to their defaults with
// that display chosen at scale 1.
inline void use_one_fake_display(uint32_t width, uint32_t height) {
  namespace fake = qorl::platform::fake;
  namespace mac = qorl::mac;
  fake::reset();
  fake::reset_streams();
  fake::set_displays(
      {fake::Display{1, {0, 0, double(width), double(height)}, fake::mode(width, height, width), std::nullopt}});
  std::lock_guard lock(mac::SETTINGS.mutex);
  mac::SETTINGS.value = mac::Settings{};
  mac::SETTINGS.value.display = 1;
  mac::SETTINGS.value.scale = 1.0;
}

}  // namespace testsupport
