#include "mac/input.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/sat.h"
#include "base/thread_name.h"
#include "platform/main_queue.h"
#include "platform/utf16.h"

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

constexpr const char* kTarget = "qorl::mac::input";

// A layout switch on this desktop takes effect this long after it, at the
// next character typed.
constexpr auto kLayoutMaxAge = std::chrono::seconds(3);

// Device-independent modifier masks.
constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kOption = 0x80000;
// Every Shift bit, and every Shift and Option bit (with left and right).
constexpr uint64_t kAllShift = 0x20006;
constexpr uint64_t kAllShiftOption = 0xA0066;

struct Modifier {
  uint32_t keysym;
  uint16_t keycode;
  uint64_t flags;  // the modifier's mask with its left or right key's bit
};

// Caps_Lock and Shift_Lock are not modifiers here: they lock nothing on the
// viewer's behalf.
constexpr std::array<Modifier, 11> kModifiers{{
    {0xFFE1, 56, 0x20002},   // Shift_L
    {0xFFE2, 60, 0x20004},   // Shift_R
    {0xFFE3, 59, 0x40001},   // Control_L
    {0xFFE4, 62, 0x42000},   // Control_R
    {0xFFE7, 55, 0x100008},  // Meta_L
    {0xFFEB, 55, 0x100008},  // Super_L
    {0xFFE8, 54, 0x100010},  // Meta_R
    {0xFFEC, 54, 0x100010},  // Super_R
    {0xFFE9, 58, 0x80020},   // Alt_L
    {0xFFEA, 61, 0x80040},   // Alt_R
    {0xFE03, 61, 0x80040},   // ISO_Level3_Shift
}};

std::optional<Modifier> modifier(uint32_t keysym) {
  for (const Modifier& m : kModifiers)
    if (m.keysym == keysym) return m;
  return std::nullopt;
}

struct Special {
  uint32_t keysym;
  uint16_t keycode;
};

constexpr std::array<Special, 22> kSpecialKeys{{
    {0x20, 0x31},    // space
    {0xFE20, 0x30},  // ISO_Left_Tab
    {0xFF08, 0x33},  // BackSpace
    {0xFF09, 0x30},  // Tab
    {0xFF0D, 0x24},  // Return
    {0xFF13, 0x71},  // Pause
    {0xFF14, 0x6B},  // Scroll_Lock
    {0xFF1B, 0x35},  // Escape
    {0xFF50, 0x73},  // Home
    {0xFF51, 0x7B},  // Left
    {0xFF52, 0x7E},  // Up
    {0xFF53, 0x7C},  // Right
    {0xFF54, 0x7D},  // Down
    {0xFF55, 0x74},  // Prior
    {0xFF56, 0x79},  // Next
    {0xFF57, 0x77},  // End
    {0xFF61, 0x69},  // Print
    {0xFF63, 0x72},  // Insert
    {0xFF67, 0x6E},  // Menu
    {0xFF7F, 0x47},  // Num_Lock
    {0xFF8D, 0x4C},  // KP_Enter
    {0xFFFF, 0x75},  // Delete
}};

// F1 to F20, keysyms 0xFFBE to 0xFFD1.
constexpr uint32_t kF1 = 0xFFBE;
constexpr std::array<uint16_t, 20> kFunctionKeys{0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D,
                                                 0x67, 0x6F, 0x69, 0x6B, 0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A};

std::optional<uint16_t> special_key(uint32_t keysym) {
  for (const Special& s : kSpecialKeys)
    if (s.keysym == keysym) return s.keycode;
  if (keysym >= kF1 && keysym - kF1 < kFunctionKeys.size()) return kFunctionKeys[keysym - kF1];
  return std::nullopt;
}

// The key codes in the order the layout map tries them: the keypad block
// (65 to 92) last, so digits and signs come from the main keyboard.
std::vector<uint16_t> key_order() {
  std::vector<uint16_t> order;
  for (uint16_t k = 0; k <= 64; ++k) order.push_back(k);
  for (uint16_t k = 93; k <= 127; ++k) order.push_back(k);
  for (uint16_t k = 65; k <= 92; ++k) order.push_back(k);
  return order;
}

// The one character `t` types, if it types exactly one.
std::optional<char32_t> one_character(const platform::KeyTranslation& t) {
  if (t.length == 0 || t.length > 2) return std::nullopt;
  auto points = platform::code_points(std::u16string_view(t.units.data(), t.length));
  if (!points || points->size() != 1) return std::nullopt;
  return points->front();
}

}  // namespace

Layout layout_from(const platform::KeyLayout& layout) {
  Layout map;
  const std::vector<uint16_t> order = key_order();
  for (uint32_t state : platform::kKeyStates) {
    for (uint16_t code : order) {
      const platform::KeyTranslation t = platform::translate_key(layout, code, state);
      // A dead key types nothing by itself.
      if (t.status != 0 || t.dead_state != 0) continue;
      auto c = one_character(t);
      if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) continue;
      map.try_emplace(*c, LayoutKey{code, (state & 2) != 0, (state & 8) != 0});
    }
  }
  return map;
}

Layout layout_map() {
  std::optional<platform::KeyLayout> layout;
  // The system's layout services answer on the main thread only.
  platform::run_on_main_sync([&] { layout = platform::current_key_layout(); });
  if (!layout) {
    QLOG(warn, kTarget, "keyboard layout unavailable; typing characters as text");
    return {};
  }
  return layout_from(*layout);
}

Injector::Injector(std::shared_ptr<platform::EventSource> src, Clock clock, Layout map)
    : source(std::move(src)), now(std::move(clock)), last_press(now()), layout(std::move(map)), layout_at(now()) {}

uint64_t Injector::flags() const {
  uint64_t f = 0;
  for (const auto& [keysym, mask] : held) f |= mask;
  return f;
}

void Injector::key_event(uint16_t keycode, uint64_t f) {
  platform::post_key(*source, keycode, true, f | kNonCoalesced, false);
}

void Injector::key_up(const PressedKey& k) {
  platform::post_key(*source, k.keycode, false, k.own_flags | flags() | kNonCoalesced, false);
}

void Injector::key(uint32_t keysym, bool down) {
  if (auto m = modifier(keysym)) {
    if (down ? !held.emplace(keysym, m->flags).second : held.erase(keysym) == 0) return;
    // The whole new state: a press carries its modifier, a release no longer does.
    platform::post_flags_changed(*source, m->keycode, flags() | kNonCoalesced);
    return;
  }
  if (!down) {
    auto it = pressed.find(keysym);
    if (it == pressed.end()) return;
    const PressedKey k = it->second;
    pressed.erase(it);
    key_up(k);
    return;
  }
  if (auto it = pressed.find(keysym); it != pressed.end()) {
    // The viewer's own repeat of a key still down.
    platform::post_key(*source, it->second.keycode, true, it->second.own_flags | flags() | kNonCoalesced, true);
    return;
  }
  if (auto code = special_key(keysym)) {
    pressed[keysym] = PressedKey{*code, 0};
    key_event(*code, flags());
    return;
  }
  // The rest of X11's function-key range has no key here.
  if (keysym >= 0xFE00 && keysym <= 0xFFFF) return;
  const char32_t c = keysym >= 0x1000000 ? keysym - 0x1000000 : keysym;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
  character(keysym, c);
}

void Injector::character(uint32_t keysym, char32_t c) {
  if (const auto t = now(); t - layout_at > kLayoutMaxAge) {
    layout = layout_map();
    layout_at = t;
  }
  auto found = layout.find(c);
  if (found == layout.end()) {
    // No key makes it: typed as text, and nothing is left held.
    const platform::KeyTranslation units = platform::typing(c);
    platform::post_text(*source, std::u16string_view(units.units.data(), units.length));
    return;
  }
  const LayoutKey k = found->second;
  const uint64_t h = flags();
  const bool letter_or_digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // The Shift and Option the layout needs replace the viewer's, except that
  // a held Option stays on letters and digits (Option shortcuts); Control and
  // Command pass through.
  uint64_t f = (h & ~(k.option || !letter_or_digit ? kAllShiftOption : kAllShift)) | (k.shift ? kShift : 0);
  if (k.option) f |= kOption;
  pressed[keysym] = PressedKey{k.keycode, f & ~h};
  key_event(k.keycode, f);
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
          key(e.keysym, e.down);
        } else if constexpr (std::is_same_v<E, InputEvent::Clipboard>) {
          if (clipboard) clipboard->set_blocking(e.content);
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
  // Keys first, while the modifiers they were typed with are still held.
  for (const auto& [keysym, k] : std::exchange(pressed, {})) key_up(k);
  // Each modifier's release carries the ones still held.
  std::vector<uint32_t> modifiers;
  for (const auto& [keysym, mask] : held) modifiers.push_back(keysym);
  for (uint32_t keysym : modifiers) key(keysym, false);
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

std::variant<InputSender, std::string> spawn(double px_per_notch, std::optional<desktop::ClipboardHandle> clipboard) {
  auto made = platform::create_event_source(px_per_notch);
  if (auto* call = std::get_if<std::string>(&made)) return *call + " failed";
  auto source = std::get<std::shared_ptr<platform::EventSource>>(std::move(made));
  Layout layout = layout_map();
  QLOG(info, kTarget, "keyboard layout: {} characters", layout.size());
  Injector injector(std::move(source), [] { return std::chrono::steady_clock::now(); }, std::move(layout));
  injector.clipboard = std::move(clipboard);
  auto [tx, rx] = chan::unbounded<InputEvent>();
  try {
    // Not joined: the hub keeps a sender for the life of the process, so the
    // thread runs until the process ends with _exit, which no join would
    // outlast; it ends by itself earlier only if every sender is dropped.
    std::thread([injector = std::move(injector), rx = std::move(rx)]() mutable {
      rt::set_thread_name("input");
      run(injector, rx);
    }).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::move(tx);
}

void restore_at_exit() { platform::restore_keyboard(); }

}  // namespace qorl::mac::input
