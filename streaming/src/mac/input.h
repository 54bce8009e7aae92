// The input thread: viewers' pointer moves, buttons and scrolling become
// synthetic events posted on this desktop. One thread named "input" owns all
// injection state; sessions reach it through the sender the hub keeps.
//
// Keyboard injection, the keyboard-layout map and the clipboard write join
// the Injector later; their events are accepted and do nothing until then.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/chan.h"
#include "mac/input_event.h"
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

// The state of the input thread, touched by that thread alone.
struct Injector {
  // Starts with the pointer at (0, 0), nothing held and one click counted;
  // `source` is not null; `now` is the clock click timing is measured with.
  explicit Injector(std::shared_ptr<platform::EventSource> source,
                    Clock now = [] { return std::chrono::steady_clock::now(); });

  // Performs one event.
  void handle(InputEvent event);
  // Posts one mouse event of `type` at `pos` with the system's `button` number.
  void mouse(platform::MouseEvent type, uint32_t button);
  // The modifier flags the viewer holds; none until keyboard injection lands.
  uint64_t flags() const;
  // Releases whatever the viewer holds down: the pressed buttons, 1 to 15 in
  // increasing order.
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
  // The keyboard-layout map, the held keys and modifiers and the clipboard
  // handle join these with keyboard injection and the clipboard sync.

 private:
  void move(InputEvent::Move m);
  void button(InputEvent::Button b);
  void scroll(InputEvent::Scroll s);
  void scroll_px(InputEvent::ScrollPx s);
};

// The thread's loop: performs events until every sender is gone. A run of
// moves already waiting collapses to its newest, which is still performed
// before whatever follows it. `wake` is called once per batch received.
void run(Injector& injector, chan::Receiver<InputEvent>& events,
         const std::function<void()>& wake = [] { wake_display(); });

// Makes the event source and starts the thread "input", which is not joined
// and ends when every sender is gone. `px_per_notch` tells backends without
// pixel scrolling how many pixels make one wheel click. Errors: "{call}
// failed" naming the X call that left no way to post events ("XOpenDisplay
// failed" without a display, "XTestQueryExtension failed" on a server
// without XTEST), or the system's text when the thread cannot start.
std::variant<InputSender, std::string> spawn(double px_per_notch);

}  // namespace qorl::mac::input
