// Which display is captured and at what size: the process-wide capture
// settings, the captured display's geometry, the display list and the
// user-activity declaration that wakes a sleeping display.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "platform/platform.h"

namespace qorl::mac {

struct Settings {
  std::optional<double> scale;         // streamed pixels per point
  std::optional<double> resize_scale;  // announced to viewers for resizing
  double max_capture_pixels = 4096000.0;
  uint32_t display = 0;
  uint32_t framerate = 60;
  bool scale_explicit = false;  // from --capture-scale; never recomputed
  bool show_cursor = false;     // the cursor is drawn into the video
};

// Every access takes the lock for a few reads or writes and nothing else.
struct SettingsCell {
  std::mutex mutex;
  Settings value;
};
extern SettingsCell SETTINGS;

// The captured display: bounds in global points, its id and the streamed
// width (readers scale both axes by the width ratio).
struct Geometry {
  platform::Rect bounds;
  uint32_t display = 0;
  uint32_t stream_w = 0;
};
struct GeometryCell {
  std::mutex mutex;
  std::optional<Geometry> value;
};
extern GeometryCell GEOMETRY;

// Clock, sleep and descriptor wait of the waiting steps, so tests need not
// wait for real.
struct Timing {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Until `fd` is readable or `limit` has passed; it may return early (an
  // error or a signal), so the caller looks again.
  std::function<void(int fd, std::chrono::milliseconds limit)> wait_readable;
  static Timing real();
};

// One streamed dimension: points × scale, rounded half away from zero,
// saturated to u32, lowest bit cleared.
uint32_t streamed_dim(double points, double scale);
std::pair<uint32_t, uint32_t> streamed_size(double w_points, double h_points, double scale);

// The automatic scale for a display whose current mode is `current` (none
// when unknown) and whose bounds are `bounds`, within `max_pixels`.
double auto_scale(const std::optional<platform::Mode>& current, const platform::Rect& bounds,
                  double max_pixels);

// A whole text as an f64: an optional sign, digits with fraction and
// exponent, or inf/infinity/nan. No white space, no hex.
std::optional<double> parse_f64(std::string_view text);

// The active displays, main display first, the others in the system's order.
std::vector<uint32_t> active_displays();

// The display a --display text names: an index into the list, else an id,
// else the main display. Logs the list.
uint32_t pick_display(const std::optional<std::string>& arg);

struct InitHooks {
  // Whether the capture framework sees the display: nullopt when it does,
  // else the error text. Unset: every display counts as capturable.
  std::function<std::optional<std::string>(uint32_t)> shareable;
  Timing timing = Timing::real();
};

// Reads the flags into SETTINGS, waits for the display to become capturable,
// checks the permissions and logs the sizes. Never fails.
void init(const Flags& flags, const InitHooks& hooks = {});

// What the user is told to check when the screen cannot be captured at all,
// as the build's system has it: on macOS the Screen Recording permission, on
// X the display named by DISPLAY, which would not open.
std::string capture_denied_advice();

// Makes a connected display current; the error text otherwise.
std::optional<std::string> select_display(uint32_t id);

// SETTINGS.scale, 1.0 when none.
double capture_scale();
// SETTINGS.display.
uint32_t display();

// {"selected": id, "available": [{"id": id, "name": "Display n[ · Main]"}, ...]}
nlohmann::ordered_json display_info();

// Wakes a sleeping or dimmed display, at most once a second process-wide.
void wake_display();
// The same, as if called at `now` (for tests).
void wake_display(std::chrono::steady_clock::time_point now);

}  // namespace qorl::mac
