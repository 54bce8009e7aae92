// The operating-system services the desktop layer stands on. Only the
// portable desktop code (mac::*) calls these; every time-out, text, table and
// rule lives there, and these functions only report facts or carry out one
// request. Implemented by platform/x11 (the desktop) and platform/fake (tests).
//
// The main-thread queue lives in platform/main_queue.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorl::platform {

// ---- displays and modes ----

using DisplayId = uint32_t;

// A rectangle in global points.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct Mode {
  uint64_t width = 0, height = 0;  // points
  uint64_t pixel_width = 0;
  double refresh_hz = 0;
  bool usable_for_desktop = true;
  // The implementation's own reference to the mode, released with the last copy.
  std::shared_ptr<const void> handle;
};

// The active displays in the system's order, at most 16.
std::vector<DisplayId> active_displays();
DisplayId main_display();
bool is_main(DisplayId id);
// A zero rectangle when the display is unknown.
Rect display_bounds(DisplayId id);
std::optional<Mode> current_mode(DisplayId id);
// Every mode the display offers, duplicate low-resolution ones included;
// nullopt when the list cannot be read.
std::optional<std::vector<Mode>> all_modes(DisplayId id);

// Where a mode change failed and the system's code for it.
struct ModeSetError {
  enum Stage { Begin, Configure, Complete } stage;
  int32_t code = 0;
};
// Switches the display to `mode` for this program. Returns as soon as the
// request is made; the caller waits for the new bounds itself.
std::optional<ModeSetError> set_mode_app_only(DisplayId id, const Mode& mode);

// ---- permissions ----

bool screen_capture_allowed();
// Shows the system's prompt, if it has one.
void request_screen_capture();
bool accessibility_trusted();
void prompt_accessibility();

// ---- power ----

// Tells the power manager a local user is active, so a sleeping display
// wakes. `assertion_id` is updated in place and passed again next time.
// 0 on success, else the system's code.
int32_t declare_user_activity(const std::string& name, uint32_t& assertion_id);

}  // namespace qorl::platform
