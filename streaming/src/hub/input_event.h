// The actions the input thread carries out, sent to it over an unbounded
// channel whose sender the hub keeps.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"

namespace qorl::mac::desktop {
// Clipboard content from a viewer for the desktop's clipboard.
struct ClipContent {
  struct Text {
    std::string text;
  };
  struct Png {
    std::vector<uint8_t> bytes;
  };
  std::variant<Text, Png> value;
};
}  // namespace qorl::mac::desktop

namespace qorl::mac::input {

struct Ack {};

struct InputEvent {
  // Pointer position in stream pixels.
  struct Move {
    int32_t x, y;
  };
  // X11 button number.
  struct Button {
    uint8_t button;
    bool down;
  };
  // Whole wheel notches.
  struct Scroll {
    int32_t dx, dy;
  };
  // Stream pixels.
  struct ScrollPx {
    double dx, dy;
  };
  // X11 keysym.
  struct Key {
    uint32_t keysym;
    bool down;
  };
  struct Clipboard {
    desktop::ClipContent content;
  };
  struct ReleaseAll {};
  // A display switch: release everything, then acknowledge.
  struct Pause {
    chan::Sender<Ack> ack;
  };
  struct Shutdown {};

  std::variant<Move, Button, Scroll, ScrollPx, Key, Clipboard, ReleaseAll, Pause, Shutdown> value;
};

using InputSender = chan::Sender<InputEvent>;

}  // namespace qorl::mac::input

namespace qorl::mac {

// A pending display switch: the input thread's sender taken out of the hub,
// the acknowledgement of its Pause, and the display to switch to.
struct DisplayRequest {
  input::InputSender input;
  chan::Receiver<input::Ack> ack;
  uint32_t display = 0;
};

}  // namespace qorl::mac
