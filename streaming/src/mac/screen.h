// Display modes for dynamic resolution: the modes a display may be switched
// to, the choice of one for a viewer's wanted size, and the switch itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mac/settings.h"
#include "platform/platform.h"

namespace qorl::mac::screen {

// One usable mode and the size it would be streamed at.
struct Mode {
  uint64_t width = 0, height = 0;  // points
  platform::Mode mode;
  uint32_t stream_w = 0, stream_h = 0;
};

// The streamed sizes of the most recently opened list, in its order; what
// fit() offers viewers.
struct SizesCell {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> value;
};
extern SizesCell SIZES;

// The modes of `all` that may be offered, given the mode in force, the scale
// (1.0 when none) and the pixel budget, sorted by streamed area (stable).
std::vector<Mode> usable_modes(const platform::Mode& current, const std::vector<platform::Mode>& all,
                               double scale, double max_pixels);

// Among the published streamed sizes, the largest that fits the wanted size;
// else the smallest; with none published, the fallback.
std::pair<uint32_t, uint32_t> fit(uint32_t want_w, uint32_t want_h, uint32_t fallback_w, uint32_t fallback_h);

// Switches `display` to `mode` and waits (at most 2 s) for its bounds to show
// the new size; an error text when the switch is refused.
std::optional<std::string> set_mode(uint32_t display, const Mode& mode, const Timing& timing = Timing::real());

// At exit: puts back the modes changed for viewers, on systems where such
// changes outlive the program.
void restore_at_exit();

// The mode list of the current display, owned by the video pipeline.
struct Screen {
  std::vector<Mode> modes;  // at least two, by streamed area
  Mode start_mode;          // the mode in force when opened
  std::pair<uint32_t, uint32_t> max;
  std::pair<uint32_t, uint32_t> current;
  uint32_t display = 0;
  bool changed = false;  // a mode has been set since opening

  // The list for SETTINGS.display; publishes its sizes to SIZES.
  static std::variant<Screen, std::string> open();

  // Switches to the mode fitting the wanted streamed size.
  std::optional<std::string> resize(uint32_t w, uint32_t h, const Timing& timing = Timing::real());
};

}  // namespace qorl::mac::screen
