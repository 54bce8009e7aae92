// A window of the test's own on a private X server that has the keyboard
// focus and records the keys landing on it, read as a client reads them
// (Xutf8LookupString, following keyboard-mapping changes), for tests of key
// injection.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/x_key_text.h"

namespace testsupport {

// One key event as the window saw it.
struct Typed {
  bool press = false;
  unsigned keycode = 0;
  unsigned state = 0;  // the modifiers and buttons held (Xlib's state mask)
  std::string text;    // UTF-8, what the press types; empty for releases
  std::string key;     // the key's name (its keysym without modifiers): "a", "Print"
  bool operator==(const Typed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Typed& t);

class KeyWindow {
 public:
  // Maps an override-redirect window at (x, y) of w x h root pixels on
  // `display` and gives it the focus; ok() is false when that failed.
  KeyWindow(const std::string& display, int x, int y, int w, int h);
  ~KeyWindow() { close(); }
  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;

  bool ok() const { return dpy_ != nullptr && text_.ic != nullptr; }
  // The key events seen up to a pointer motion to window pixel (x, y), which
  // the caller has just caused; pointer events are not returned. Fails the
  // test when it never comes (within 10 s, a bound on a hang only).
  std::vector<Typed> until_motion(int x, int y);
  // The keycodes the server holds down now.
  std::vector<unsigned> keys_down();
  // Whether the server repeats held keys (XGetKeyboardControl).
  bool auto_repeat();
  // The keycodes the server does not repeat when held (its per-key setting).
  std::vector<unsigned> keys_not_repeating();
  // The keycodes that have no symbols now.
  std::vector<unsigned> empty_keycodes();
  // Before the server goes: Xlib's default handlers would end the process
  // when this connection finds it gone.
  void close();

 private:
  _XDisplay* dpy_ = nullptr;
  KeyText text_;
  unsigned long window_ = 0;
};

// The text of the presses among `typed`, in order.
std::string typed_text(const std::vector<Typed>& typed);

}  // namespace testsupport
