#include "mac/input.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "base/sat.h"
#include "base/thread_name.h"

namespace qorl::mac::input {
namespace {

using platform::MouseEvent;

// How streamed pixels map to global points: the captured display's origin and
// one factor for both axes.
struct Mapping {
  double x = 0, y = 0, k = 1;
};

// Copied out under the lock; nullopt before capture has published a geometry.
std::optional<Mapping> mapping() {
  std::lock_guard lock(GEOMETRY.mutex);
  if (!GEOMETRY.value) return std::nullopt;
  const Geometry& g = *GEOMETRY.value;
  return Mapping{g.bounds.x, g.bounds.y, std::max(g.bounds.w, 1.0) / g.stream_w};
}

// The events and system button number of the X11 buttons that are posted.
struct PostedButton {
  MouseEvent down, up;
  uint32_t number;
};

std::optional<PostedButton> posted_button(uint8_t button) {
  switch (button) {
    case 1: return PostedButton{MouseEvent::LeftDown, MouseEvent::LeftUp, 0};
    case 2: return PostedButton{MouseEvent::OtherDown, MouseEvent::OtherUp, 2};
    case 3: return PostedButton{MouseEvent::RightDown, MouseEvent::RightUp, 1};
    case 8: return PostedButton{MouseEvent::OtherDown, MouseEvent::OtherUp, 3};
    case 9: return PostedButton{MouseEvent::OtherDown, MouseEvent::OtherUp, 4};
    default: return std::nullopt;
  }
}

constexpr double kClickSlop = 4.0;  // points
constexpr auto kClickInterval = std::chrono::milliseconds(500);
constexpr int32_t kMaxNotches = 20;

}  // namespace

Injector::Injector(std::shared_ptr<platform::EventSource> src, Clock clock)
    : source(std::move(src)), now(std::move(clock)), last_press(now()) {}

uint64_t Injector::flags() const {
  // The OR of the held modifiers' flags; nothing can be held before the
  // keyboard is injected.
  return 0;
}

void Injector::mouse(MouseEvent type, uint32_t button) {
  std::optional<int64_t> click_state;
  if (type != MouseEvent::Moved) click_state = clicks;
  // An event that cannot be made is skipped; the state already changed stays.
  platform::post_mouse(*source, type, pos.x, pos.y, button, flags() | kNonCoalesced, click_state);
}

void Injector::handle(InputEvent event) {
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InputEvent::Move>) {
          move(e);
        } else if constexpr (std::is_same_v<E, InputEvent::Button>) {
          button(e);
        } else if constexpr (std::is_same_v<E, InputEvent::Scroll>) {
          scroll(e);
        } else if constexpr (std::is_same_v<E, InputEvent::ScrollPx>) {
          scroll_px(e);
        } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
          // Keys are dropped until keyboard injection arrives.
        } else if constexpr (std::is_same_v<E, InputEvent::Clipboard>) {
          // Dropped until the clipboard sync gives this thread its handle.
        } else if constexpr (std::is_same_v<E, InputEvent::Pause>) {
          // A display switch waits for this answer, so it goes only after
          // every release has been posted. Nobody listening is fine.
          release_all();
          e.ack.send(Ack{});
        } else {
          static_assert(std::is_same_v<E, InputEvent::ReleaseAll> || std::is_same_v<E, InputEvent::Shutdown>);
          release_all();
        }
      },
      event.value);
}

void Injector::move(InputEvent::Move m) {
  if (auto map = mapping()) {
    // The centre of the streamed pixel.
    pos = {map->x + (m.x + 0.5) * map->k, map->y + (m.y + 0.5) * map->k};
  } else {
    pos = {0, 0};
  }
  // A held left button wins, then right, then middle; back and forward never drag.
  if (buttons[1]) {
    mouse(MouseEvent::LeftDragged, 0);
  } else if (buttons[3]) {
    mouse(MouseEvent::RightDragged, 1);
  } else if (buttons[2]) {
    mouse(MouseEvent::OtherDragged, 2);
  } else {
    mouse(MouseEvent::Moved, 0);
  }
}

void Injector::button(InputEvent::Button b) {
  if (b.button >= buttons.size()) return;
  // A repeated press or release changes nothing and counts no click.
  if (buttons[b.button] == b.down) return;
  buttons[b.button] = b.down;
  if (b.down) {
    const auto t = now();
    const bool series = std::abs(pos.x - last_press_pos.x) < kClickSlop &&
                        std::abs(pos.y - last_press_pos.y) < kClickSlop && b.button == last_press_button &&
                        t - last_press < kClickInterval;
    clicks = series ? clicks % 3 + 1 : 1;
    last_press = t;
    last_press_pos = pos;
    last_press_button = b.button;
  }
  // The other numbers (wheel buttons among them) are only remembered.
  if (auto posted = posted_button(b.button)) mouse(b.down ? posted->down : posted->up, posted->number);
}

void Injector::scroll(InputEvent::Scroll s) {
  // The wheel's sense is the opposite of the viewer's (positive = up, left).
  const int32_t vertical = -std::clamp(s.dy, -kMaxNotches, kMaxNotches);
  const int32_t horizontal = -std::clamp(s.dx, -kMaxNotches, kMaxNotches);
  platform::post_scroll(*source, platform::ScrollUnit::Line, vertical, horizontal, false);
}

void Injector::scroll_px(InputEvent::ScrollPx s) {
  const double k = mapping().value_or(Mapping{}).k;
  scroll_rem.x -= s.dx * k;
  scroll_rem.y -= s.dy * k;
  const Point t{std::trunc(scroll_rem.x), std::trunc(scroll_rem.y)};
  // Less than a whole point either way: keep it for the next one.
  if (t.x == 0 && t.y == 0) return;
  scroll_rem.x -= t.x;
  scroll_rem.y -= t.y;
  // A distance beyond any double would otherwise leave a remainder that
  // poisons every later scroll.
  if (!std::isfinite(scroll_rem.x) || !std::isfinite(scroll_rem.y)) scroll_rem = {};
  platform::post_scroll(*source, platform::ScrollUnit::Pixel, sat_cast<int32_t>(t.y), sat_cast<int32_t>(t.x), true);
}

void Injector::release_all() {
  // Pressed keys and held modifiers are released here first once the
  // keyboard is injected; then the buttons.
  for (uint8_t b = 1; b < buttons.size(); ++b)
    if (buttons[b]) handle(InputEvent{InputEvent::Button{b, false}});
}

void run(Injector& injector, chan::Receiver<InputEvent>& events, const std::function<void()>& wake) {
  std::optional<InputEvent::Move> pending;
  // Of a run of moves only the newest is posted, and never after an event
  // that came behind it.
  auto take = [&](InputEvent&& event) {
    if (auto* m = std::get_if<InputEvent::Move>(&event.value)) {
      pending = *m;
      return;
    }
    if (pending) injector.handle(InputEvent{*std::exchange(pending, std::nullopt)});
    injector.handle(std::move(event));
  };
  while (auto first = events.recv()) {
    wake();
    take(std::move(*first));
    while (auto next = events.try_recv()) take(std::move(*next));
    if (pending) injector.handle(InputEvent{*std::exchange(pending, std::nullopt)});
  }
}

std::variant<InputSender, std::string> spawn(double px_per_notch) {
  auto made = platform::create_event_source(px_per_notch);
  if (auto* call = std::get_if<std::string>(&made)) return *call + " failed";
  auto source = std::get<std::shared_ptr<platform::EventSource>>(std::move(made));
  // The keyboard-layout map is built here, on the main thread, once keys are
  // injected; the clipboard handle joins the arguments with the clipboard sync.
  auto [tx, rx] = chan::unbounded<InputEvent>();
  try {
    // Not joined: the hub keeps a sender for the life of the process, so the
    // thread runs until the process ends with _exit, which no join would
    // outlast; it ends by itself earlier only if every sender is dropped.
    std::thread([injector = Injector(std::move(source)), rx = std::move(rx)]() mutable {
      rt::set_thread_name("input");
      run(injector, rx);
    }).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::move(tx);
}

}  // namespace qorl::mac::input
