// The X event source: the input thread's own connection and what it holds
// down there. Shared by the pointer (x11_events.cpp) and keyboard
// (x11_keys.cpp) halves of the X backend; nothing outside platform/x11
// sees it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

// Xlib's own spelling, so this header need not pull in Xlib's macros.
typedef struct _XDisplay Display;

namespace qorl::platform {

namespace x11 {

// The modifier keys a key event can hold, by the side of the keyboard. Option
// on the right (or Option without a side) is the layout's third level.
enum ModRole : int { ShiftL, ShiftR, ControlL, ControlR, OptionL, OptionR, CommandL, CommandR, kModRoles };

// A keycode with no symbols of its own, lent to characters typed as text.
struct SpareKey {
  unsigned keycode = 0;
  unsigned long keysym = 0;  // what this source mapped it to
  uint64_t used = 0;         // when it was last typed, in typing order
};

// What the keyboard half keeps between events.
struct KeyboardState {
  // The modifiers of the latest flags-changed event: held between key events.
  uint32_t base = 0;  // bit per ModRole
  // The modifier keys held now, by role; 0 = not held.
  std::array<unsigned, kModRoles> held{};
  // The other keys this source holds down (X keycodes), so none is left
  // held when the source goes.
  std::vector<unsigned> down;
  // Those of them whose repeat this source switched off while they are held.
  std::vector<unsigned> no_repeat;
  std::vector<SpareKey> spares;
  uint64_t typed = 0;
};

// Gives back what the keyboard half holds: keys and modifiers released,
// spare keycodes emptied again. Called before the connection closes.
void release_keyboard(EventSource& source);

}  // namespace x11

struct EventSource {
  Display* dpy = nullptr;
  int screen = 0;
  double px_per_notch = 1;
  // Pixel scrolling short of a whole click, in pixels, wheel sense.
  double rest_v = 0, rest_h = 0;
  x11::KeyboardState keys;

  EventSource(Display* d, double px);
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  ~EventSource();
};

namespace x11 {
// Sends what was queued and reads what the server said (see x11_events.cpp).
// False once the server is gone.
bool flush(EventSource& s);
}  // namespace x11

}  // namespace qorl::platform
