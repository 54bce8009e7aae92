// The input thread: viewers' pointer moves, buttons and scrolling become
// synthetic events posted on this desktop. One thread named "input" owns all
// injection state; sessions reach it through the sender the hub keeps.
//
// Keys arrive as X11 keysyms: modifiers become flags-changed events, named
// keys come from fixed tables, and characters are looked up in a map of the
// current keyboard layout or typed as text when no key makes them. The
// clipboard write joins the Injector later; its events are dropped until then.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/chan.h"
#include "hub/input_event.h"
#include "mac/desktop.h"
#include "mac/settings.h"
#include "platform/platform.h"

namespace qorl::mac::input {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Every keyboard and mouse event carries this flag, so the system never
// merges synthetic events.
inline constexpr uint64_t kNonCoalesced = 0x100;

// The key that types a character on the current layout, and whether Shift
// and Option must be down for it.
struct LayoutKey {
  uint16_t keycode = 0;
  bool shift = false, option = false;
  bool operator==(const LayoutKey&) const = default;
};
using Layout = std::unordered_map<char32_t, LayoutKey>;

// The character map of `layout`. Key codes are tried 0 to 64, 93 to 127,
// then the keypad 65 to 92, in the states none, Shift, Option, Shift and
// Option; the first key found keeps a character, so a plain key beats a
// shifted one and the main keyboard beats the keypad. Dead keys, control
// characters and anything that is not one whole character are left out.
Layout layout_from(const platform::KeyLayout& layout);
// The current layout's character map, read on the main thread (the caller
// waits); empty, with a warning, when there is no layout to read.
Layout layout_map();

// A non-modifier key a viewer holds down: its key code and the modifier
// flags it added beyond those held when it went down.
struct PressedKey {
  uint16_t keycode = 0;
  uint64_t own_flags = 0;
};

// The state of the input thread, touched by that thread alone.
struct Injector {
  // Starts with the pointer at (0, 0), nothing held and one click counted;
  // `source` is not null; `now` is the clock click timing and the layout
  // map's age are measured with; `layout` counts as built now.
  explicit Injector(std::shared_ptr<platform::EventSource> source,
                    Clock now = [] { return std::chrono::steady_clock::now(); }, Layout layout = {});

  // Performs one event.
  void handle(InputEvent event);
  // Posts one mouse event of `type` at `pos` with the system's `button` number.
  void mouse(platform::MouseEvent type, uint32_t button);
  // The modifier flags the viewer holds: the OR of `held`.
  uint64_t flags() const;
  // Posts what one key press or release of `keysym` needs.
  void key(uint32_t keysym, bool down);
  // Releases whatever the viewer holds down: the pressed keys, then the held
  // modifiers one by one, then the pressed buttons, 1 to 15 in increasing
  // order.
  void release_all();

  Point pos;         // global points; every mouse event is posted here
  Point scroll_rem;  // pixel scrolling not yet posted, in points
  std::array<bool, 16> buttons{};  // by X11 button number, true while down
  std::shared_ptr<platform::EventSource> source;
  int64_t clicks = 1;  // click count of the latest press: 1, 2 or 3
  Clock now;
  std::chrono::steady_clock::time_point last_press;
  Point last_press_pos;
  uint8_t last_press_button = 0;
  Layout layout;  // rebuilt on a character press once older than 3 s
  std::chrono::steady_clock::time_point layout_at;
  std::optional<desktop::ClipboardHandle> clipboard;  // none: viewers' clipboard content is dropped
  std::map<uint32_t, PressedKey> pressed;  // by keysym, non-modifier keys held down
  std::map<uint32_t, uint64_t> held;       // by keysym, modifier keys held down: their flags
  // The clipboard handle joins these with the clipboard sync.

 private:
  void move(InputEvent::Move m);
  void button(InputEvent::Button b);
  void scroll(InputEvent::Scroll s);
  void scroll_px(InputEvent::ScrollPx s);
  void character(uint32_t keysym, char32_t c);
  void key_event(uint16_t keycode, uint64_t flags);
  // Releases a key no longer in `pressed`, with its own flags and those held.
  void key_up(const PressedKey& k);
};

// The thread's loop: performs events until every sender is gone. A run of
// moves already waiting collapses to its newest, which is still performed
// before whatever follows it. `wake` is called once per batch received.
void run(Injector& injector, chan::Receiver<InputEvent>& events,
         const std::function<void()>& wake = [] { wake_display(); });

// Makes the event source, builds the keyboard-layout map on the main thread
// (logged as "keyboard layout: {} characters"; the main thread must be parked
// or be the caller) and starts the thread "input", which is not joined and
// ends when every sender is gone. `px_per_notch` tells backends without
// pixel scrolling how many pixels make one wheel click. Errors: "{call}
// failed" naming the X call that left no way to post events ("XOpenDisplay
// failed" without a display, "XTestQueryExtension failed" on a server
// without XTEST), or the system's text when the thread cannot start.
// `clipboard`, when given, is how viewers' clipboard content reaches the
// desktop; without it that content is dropped.
std::variant<InputSender, std::string> spawn(double px_per_notch,
                                             std::optional<desktop::ClipboardHandle> clipboard = std::nullopt);

// At exit, after the input thread released what it held: puts back what
// posting keys changed on systems where it would outlive the program (on X
// the spare keycodes typed text was lent).
void restore_at_exit();

}  // namespace qorl::mac::input
