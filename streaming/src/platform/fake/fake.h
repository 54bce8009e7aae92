// Scripting for the fake platform: tests set up displays, modes, permissions
// and the power manager's answer, then read back what the desktop layer asked
// of it. Every function is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qorl::platform::fake {

struct Display {
  DisplayId id = 0;
  Rect bounds;
  std::optional<Mode> current;
  std::optional<std::vector<Mode>> modes;
};

// Back to no displays, permissions granted, activity declarations succeeding,
// nothing recorded.
void reset();

// The active displays in the system's order (more than 16 are cut to 16 when
// listed). The main display becomes the first one unless set_main says otherwise.
void set_displays(std::vector<Display> displays);
void set_main(DisplayId id);
void set_bounds(DisplayId id, Rect bounds);
void set_current_mode(DisplayId id, std::optional<Mode> mode);
void set_modes(DisplayId id, std::optional<std::vector<Mode>> modes);

// A mode with its own handle, so copies of it compare as the same mode.
Mode mode(uint64_t width, uint64_t height, uint64_t pixel_width, double refresh_hz = 60,
          bool usable = true);
// Whether two modes carry the same handle.
bool same_mode(const Mode& a, const Mode& b);

// Mode changes: each call is recorded. A scripted error fails every call
// until cleared. When the change succeeds and `apply` is on (the default),
// the display takes the mode: its bounds get the mode's size and it becomes
// the current mode.
struct SetModeCall {
  DisplayId display;
  Mode mode;
};
std::vector<SetModeCall> set_mode_calls();
void fail_set_mode(std::optional<ModeSetError> error);
void apply_set_mode(bool apply);

// Permissions and how often their prompts were shown.
void set_screen_capture_allowed(bool allowed);
void set_accessibility_trusted(bool trusted);
int screen_capture_requests();
int accessibility_prompts();

// User-activity declarations: the code to answer with, and the calls made.
struct ActivityCall {
  std::string name;
  uint32_t assertion_id_in;
};
void set_user_activity_result(int32_t code);

// How often the desktop layer asked for changed modes to be put back.
int restore_calls();
std::vector<ActivityCall> activity_calls();

}  // namespace qorl::platform::fake
