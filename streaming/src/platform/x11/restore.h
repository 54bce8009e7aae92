// RandR mode changes outlive the process, so the X platform remembers the mode
// each display had before this program first changed it; the shutdown path
// puts those back.
#pragma once

namespace qorl::platform::x11 {

// Restores every display changed by set_mode_app_only to its mode from before
// the first change. False when one of them could not be restored (the reason
// is logged). Safe to call when nothing was changed or no X server is left.
bool restore_modes();

}  // namespace qorl::platform::x11
