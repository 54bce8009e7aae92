// The fake platform's event recorder: every event the desktop layer posts is
// kept in order, and tests read them back. Every function is thread-safe.
//
// Key events are recorded as posted, by Mac key code with their flags; the
// fake accepts any key code below 128 except the modifiers' (0x36 to 0x3F),
// which only flags-changed events take, as the X11 build does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace qorl::platform::fake {

struct MousePosted {
  MouseEvent type = MouseEvent::Moved;
  double x = 0, y = 0;
  uint32_t button = 0;
  uint64_t flags = 0;
  std::optional<int64_t> click_state;
  bool operator==(const MousePosted&) const = default;
};

struct ScrollPosted {
  ScrollUnit unit = ScrollUnit::Line;
  int32_t vertical = 0, horizontal = 0;
  bool continuous = false;
  bool operator==(const ScrollPosted&) const = default;
};

struct KeyPosted {
  uint16_t keycode = 0;  // Mac key code
  bool down = false;
  uint64_t flags = 0;
  bool autorepeat = false;
  bool operator==(const KeyPosted&) const = default;
};

struct FlagsPosted {
  uint16_t keycode = 0;  // the modifier key's Mac key code
  uint64_t flags = 0;
  bool operator==(const FlagsPosted&) const = default;
};

// One post_text call: its key down and up, typing these UTF-16 units. (A
// vector, not a u16string: gcc 12 warns falsely about moving a short
// u16string inside a variant.)
struct TextPosted {
  std::vector<char16_t> text;
  bool operator==(const TextPosted&) const = default;
};
TextPosted text_posted(std::u16string_view text);

using Posted = std::variant<MousePosted, ScrollPosted, KeyPosted, FlagsPosted, TextPosted>;

std::ostream& operator<<(std::ostream& os, const MousePosted& e);
std::ostream& operator<<(std::ostream& os, const ScrollPosted& e);
std::ostream& operator<<(std::ostream& os, const KeyPosted& e);
std::ostream& operator<<(std::ostream& os, const FlagsPosted& e);
std::ostream& operator<<(std::ostream& os, const TextPosted& e);
std::ostream& operator<<(std::ostream& os, const Posted& e);

// Forgets what was posted; event sources can be made and events posted
// again; the US layout is current.
void reset_events();

// While on, create_event_source fails as on an X server without XTEST (no
// events can be posted).
void fail_event_source(bool fail);
// While on, every event "cannot be made": posting records nothing and fails.
void fail_posting(bool fail);

// Called on the posting thread after each event is recorded, until reset.
void on_post(std::function<void(const Posted&)> hook);

// Every event posted since the last reset, oldest first.
std::vector<Posted> posted_events();
// The px_per_notch of every event source made since the last reset.
std::vector<double> event_sources_made();
// How many of those are still held by someone.
size_t event_sources_alive();

// ---- keyboard layout ----

// The fixture: a US layout as a Mac reads it. Letters, digits, punctuation
// and space type their characters in the none and Shift states; Return,
// Tab, Backspace, Escape, forward Delete and keypad Enter type their control
// characters; the keypad types its digits and signs in every state. The
// Option states have only a few keys: a å, Shift-a Å, g ©, 2 ™, and e a dead
// key (the acute accent); every other key types nothing there. Key codes
// that are no key on this layout report status -1.
KeyLayout us_layout();
// What current_key_layout answers from now on: nullopt = no layout.
void set_key_layout(std::optional<KeyLayout> layout);
// How often current_key_layout was called since the last reset.
int key_layout_reads();

// ---- what outlives the program ----

// How often restore_keyboard was called since the last reset.
int keyboard_restores();

}  // namespace qorl::platform::fake
