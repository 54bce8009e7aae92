// Keyboard events through XTest and the keyboard layout through XKB.
//
// Keys are named by Mac key codes, that is by their place on the keyboard; a
// fixed table turns them into the X keycodes of the same places (the evdev
// numbering current X servers use). Where a Mac keyboard has F13 to F15, a PC
// keyboard has Print Screen, Scroll Lock and Pause, and a viewer's PC sends
// those keys' codes there: they are found by keysym in the keymap, so they
// arrive as what a PC user pressed. X events carry no modifier flags:
// modifiers are keys really held. So each key event presses and releases
// modifier keys around itself until the server holds exactly its flags, then
// goes back to the modifiers of the latest flags-changed event. Modifier keys
// are found by their keysyms when needed, as layouts move them
// (ISO_Level3_Shift is keycode 92 on a US layout, 108 on a German one).
//
// The viewer sends its own repeats, so a key a viewer holds must not repeat
// by itself: its own auto-repeat is switched off while it is held and put
// back as it is released. The desktop's key repeat stays as it is for every
// other key, and for the local user.
//
// Text the layout has no key for is typed through spare keycodes, ones that
// have no symbols: a spare is mapped to the character's keysym, then pressed
// and released. Spares are taken in turn and emptied only when the source
// goes (or the program ends), so a client still looking up one character is
// not handed the next (up to four characters can be in flight).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <xkbcommon/xkbcommon.h>

#include "base/c_handle.h"
#include "base/log.h"
#include "platform/platform.h"
#include "platform/utf16.h"
#include "platform/x11/errors.h"
#include "platform/x11/event_source.h"
#include "platform/x11/query.h"
#include "platform/x11/restore.h"

// Xlib's macros (None, Bool, Status, ...) clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qorl::platform {
namespace x11 {
namespace {

constexpr const char* kTarget = "qorl::x11";

// The X keycode of each Mac key code's place: evdev key numbers + 8.
struct KeyPlace {
  uint8_t mac, x;
};
constexpr KeyPlace kPlaces[] = {
    // letters, digits and punctuation (ANSI positions; 0x0A is the ISO key
    // beside the left Shift, 0x32 the key left of 1)
    {0x00, 38}, {0x01, 39}, {0x02, 40}, {0x03, 41}, {0x04, 43}, {0x05, 42}, {0x06, 52}, {0x07, 53},
    {0x08, 54}, {0x09, 55}, {0x0A, 94}, {0x0B, 56}, {0x0C, 24}, {0x0D, 25}, {0x0E, 26}, {0x0F, 27},
    {0x10, 29}, {0x11, 28}, {0x12, 10}, {0x13, 11}, {0x14, 12}, {0x15, 13}, {0x16, 15}, {0x17, 14},
    {0x18, 21}, {0x19, 18}, {0x1A, 16}, {0x1B, 20}, {0x1C, 17}, {0x1D, 19}, {0x1E, 35}, {0x1F, 32},
    {0x20, 30}, {0x21, 34}, {0x22, 31}, {0x23, 33}, {0x25, 46}, {0x26, 44}, {0x27, 48}, {0x28, 45},
    {0x29, 47}, {0x2A, 51}, {0x2B, 59}, {0x2C, 61}, {0x2D, 57}, {0x2E, 58}, {0x2F, 60}, {0x32, 49},
    // Return, Tab, space, Backspace, Escape
    {0x24, 36}, {0x30, 23}, {0x31, 65}, {0x33, 22}, {0x35, 9},
    // modifiers: right and left Command, Shift, Caps Lock, Option, Control,
    // right Shift, Option and Control
    {0x36, 134}, {0x37, 133}, {0x38, 50}, {0x39, 66}, {0x3A, 64}, {0x3B, 37}, {0x3C, 62}, {0x3D, 108},
    {0x3E, 105},
    // keypad: . * + Clear(Num Lock) / Enter - = 0-9, JIS keypad comma
    {0x41, 91}, {0x43, 63}, {0x45, 86}, {0x47, 77}, {0x4B, 106}, {0x4C, 104}, {0x4E, 82}, {0x51, 125},
    {0x52, 90}, {0x53, 87}, {0x54, 88}, {0x55, 89}, {0x56, 83}, {0x57, 84}, {0x58, 85}, {0x59, 79},
    {0x5B, 80}, {0x5C, 81}, {0x5F, 103},
    // volume up, down, mute
    {0x48, 123}, {0x49, 122}, {0x4A, 121},
    // JIS yen, underscore, Eisu, Kana
    {0x5D, 132}, {0x5E, 97}, {0x66, 131}, {0x68, 130},
    // F1 to F20
    {0x7A, 67}, {0x78, 68}, {0x63, 69}, {0x76, 70}, {0x60, 71}, {0x61, 72}, {0x62, 73}, {0x64, 74},
    {0x65, 75}, {0x6D, 76}, {0x67, 95}, {0x6F, 96}, {0x69, 107}, {0x6B, 78}, {0x71, 127}, {0x6A, 194},
    {0x40, 195}, {0x4F, 196}, {0x50, 197}, {0x5A, 198},
    // the PC menu key; Insert (Help), Home, Page Up, forward Delete, End,
    // Page Down; arrows left, right, down, up
    {0x6E, 135}, {0x72, 118}, {0x73, 110}, {0x74, 112}, {0x75, 119}, {0x77, 115}, {0x79, 117},
    {0x7B, 113}, {0x7C, 114}, {0x7D, 116}, {0x7E, 111},
};

// The places F13 to F15 have on a Mac keyboard are Print Screen, Scroll Lock
// and Pause on a PC's, whose keys the keymap says where to find; the evdev
// keycodes above are for a keymap without them.
struct NamedKey {
  uint8_t mac;
  unsigned long keysym;
};
constexpr NamedKey kNamedKeys[] = {{0x69, XK_Print}, {0x6B, XK_Scroll_Lock}, {0x71, XK_Pause}};

unsigned place(uint16_t mac) {
  for (const auto& p : kPlaces)
    if (p.mac == mac) return p.x;
  return 0;
}

bool is_placed(unsigned keycode) {
  return std::any_of(std::begin(kPlaces), std::end(kPlaces), [&](const KeyPlace& p) { return p.x == keycode; });
}

// Mac key codes of the modifier keys (right Command to right Control, and fn).
bool is_modifier(uint16_t mac) { return mac >= 0x36 && mac <= 0x3F; }

// The flag bits of each modifier, and which role each side plays.
struct ModBits {
  uint64_t mask, left, right;
  ModRole l, r, sideless;
};
constexpr ModBits kMods[] = {
    {0x20000, 0x2, 0x4, ShiftL, ShiftR, ShiftL},
    {0x40000, 0x1, 0x2000, ControlL, ControlR, ControlL},
    // Option without a side means "the Option level", which X calls level 3.
    {0x80000, 0x20, 0x40, OptionL, OptionR, OptionR},
    {0x100000, 0x8, 0x10, CommandL, CommandR, CommandL},
};

// The modifier keys `flags` asks for, a bit per ModRole. A device bit
// without its modifier's mask means nothing, as it does to applications.
uint32_t roles(uint64_t flags) {
  uint32_t r = 0;
  for (const auto& m : kMods) {
    if (!(flags & m.mask)) continue;
    if (flags & m.left) r |= 1u << m.l;
    if (flags & m.right) r |= 1u << m.r;
    if (!(flags & (m.left | m.right))) r |= 1u << m.sideless;
  }
  return r;
}

// The keysyms a role's key may carry, best first.
constexpr KeySym kRoleKeysyms[kModRoles][3] = {
    {XK_Shift_L, XK_Shift_R},
    {XK_Shift_R, XK_Shift_L},
    {XK_Control_L, XK_Control_R},
    {XK_Control_R, XK_Control_L},
    {XK_Alt_L, XK_Meta_L},
    {XK_ISO_Level3_Shift, XK_Mode_switch, XK_Alt_R},
    {XK_Super_L, XK_Super_R},
    {XK_Super_R, XK_Super_L},
};

// The server's core keyboard mapping, read when needed: layouts change under
// us (setxkbmap), so nothing is cached between events.
class KeyMap {
 public:
  static std::optional<KeyMap> read(Display* dpy) {
    KeyMap m;
    XDisplayKeycodes(dpy, &m.min_, &m.max_);
    m.syms_.reset(XGetKeyboardMapping(dpy, KeyCode(m.min_), m.max_ - m.min_ + 1, &m.per_));
    if (auto err = take_x_error(dpy)) {
      QLOG(debug, kTarget, "cannot read the keyboard mapping: {}", err->text);
      return std::nullopt;
    }
    if (!m.syms_ || m.per_ < 1) return std::nullopt;
    return m;
  }
  int min() const { return min_; }
  int max() const { return max_; }
  KeySym sym(unsigned keycode, int column) const {
    if (int(keycode) < min_ || int(keycode) > max_ || column >= per_) return NoSymbol;
    return syms_.get()[(keycode - min_) * per_ + column];
  }
  bool empty(unsigned keycode) const {
    for (int c = 0; c < per_; ++c)
      if (sym(keycode, c) != NoSymbol) return false;
    return true;
  }
  // The lowest keycode with `keysym` first in its list, else anywhere; 0 for none.
  unsigned find(KeySym keysym) const {
    for (int kc = min_; kc <= max_; ++kc)
      if (sym(kc, 0) == keysym) return kc;
    for (int kc = min_; kc <= max_; ++kc)
      for (int c = 1; c < per_; ++c)
        if (sym(kc, c) == keysym) return kc;
    return 0;
  }

 private:
  int min_ = 0, max_ = 0, per_ = 0;
  std::unique_ptr<KeySym, Free<XFree>> syms_;
};

unsigned role_keycode(const KeyMap& map, ModRole role) {
  for (KeySym ks : kRoleKeysyms[role])
    if (ks != NoSymbol)
      if (unsigned kc = map.find(ks)) return kc;
  return 0;
}

bool held_by_a_role(const KeyboardState& k, unsigned keycode) {
  return std::find(k.held.begin(), k.held.end(), keycode) != k.held.end();
}

void key(Display* dpy, unsigned keycode, bool down) {
  XTestFakeKeyEvent(dpy, keycode, down ? True : False, CurrentTime);
}

// Presses and releases modifier keys until exactly the roles of `target`
// are held. Two roles may share one key (a layout without a right Super
// key); it goes up only when neither wants it.
void hold(EventSource& s, uint32_t target) {
  auto& held = s.keys.held;
  for (int r = kModRoles - 1; r >= 0; --r) {
    if (!held[r] || (target >> r & 1)) continue;
    const unsigned kc = held[r];
    held[r] = 0;
    if (!held_by_a_role(s.keys, kc)) key(s.dpy, kc, false);
  }
  std::optional<KeyMap> map;
  for (int r = 0; r < kModRoles; ++r) {
    if (!(target >> r & 1) || held[r]) continue;
    if (!map) map = KeyMap::read(s.dpy);
    // A layout without such a key: the event goes out without that modifier.
    const unsigned kc = map ? role_keycode(*map, ModRole(r)) : 0;
    if (!kc) continue;
    const bool already = held_by_a_role(s.keys, kc);
    held[r] = kc;
    if (!already) key(s.dpy, kc, true);
  }
}

// The X keycode for a Mac key code, when the server has that key; 0 for an
// unknown key code or one out of the server's range.
unsigned x_keycode(Display* dpy, uint16_t mac) {
  for (const NamedKey& named : kNamedKeys) {
    if (named.mac != mac) continue;
    if (auto map = KeyMap::read(dpy))
      if (unsigned kc = map->find(named.keysym)) return kc;
  }
  const unsigned kc = place(mac);
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  return kc && int(kc) >= min && int(kc) <= max ? kc : 0;
}

// The keysym X gives a character: its own code for printable Latin-1, else
// the Unicode keysym range.
KeySym char_keysym(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF) ? KeySym(c) : KeySym(0x1000000 + c);
}

constexpr size_t kSpares = 4;

// Drops the spares the server no longer shows as ours: a layout loaded since
// then wrote over them.
void forget_overwritten_spares(KeyboardState& k, const KeyMap& map) {
  std::erase_if(k.spares, [&](const SpareKey& sp) {
    if (map.sym(sp.keycode, 0) == sp.keysym) return false;
    note_key_change(KeyChange::Spare, sp.keycode, false);  // the layout's now: not ours to empty
    return true;
  });
}

bool is_spare(const KeyboardState& k, unsigned keycode) {
  return std::any_of(k.spares.begin(), k.spares.end(), [&](const SpareKey& sp) { return sp.keycode == keycode; });
}

// A keycode that types `keysym` now: a spare already mapped to it, else the
// spare used longest ago (or a new one) mapped to it. 0 when there is none.
unsigned spare_for(EventSource& s, const KeyMap& map, KeySym keysym) {
  auto& k = s.keys;
  ++k.typed;
  for (auto& sp : k.spares)
    if (sp.keysym == keysym) {
      sp.used = k.typed;
      return sp.keycode;
    }
  SpareKey* pick = nullptr;
  if (k.spares.size() < kSpares) {
    // Highest first: clear of the keys real keyboards have.
    for (int kc = map.max(); kc >= map.min() && !pick; --kc)
      if (map.empty(kc) && !is_placed(kc) && !is_spare(k, kc)) pick = &k.spares.emplace_back(SpareKey{unsigned(kc)});
  }
  if (!pick && !k.spares.empty())
    pick = &*std::min_element(k.spares.begin(), k.spares.end(),
                              [](const SpareKey& a, const SpareKey& b) { return a.used < b.used; });
  if (!pick) return 0;
  KeySym sym = keysym;
  note_key_change(KeyChange::Spare, pick->keycode, true);
  XChangeKeyboardMapping(s.dpy, int(pick->keycode), 1, &sym, 1);
  // The server has the new symbol before the key goes down.
  XSync(s.dpy, False);
  if (auto err = take_x_error(s.dpy)) {
    QLOG(debug, kTarget, "cannot map a spare keycode: {}", err->text);
    note_key_change(KeyChange::Spare, pick->keycode, false);
    std::erase_if(k.spares, [&](const SpareKey& sp) { return sp.keycode == pick->keycode; });
    return 0;
  }
  pick->keysym = keysym;
  pick->used = k.typed;
  return pick->keycode;
}

// ---- the layout ----

struct FreeKeyboard {
  void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
};
using XkbPtr = std::unique_ptr<XkbDescRec, FreeKeyboard>;

// The real modifiers ISO_Level3_Shift sets; 0 when no key has it.
uint32_t option_mask(const XkbDescRec& xkb) {
  for (int kc = xkb.min_key_code; kc <= xkb.max_key_code; ++kc) {
    const KeySym* syms = XkbKeySymsPtr(&xkb, kc);
    for (int i = 0, n = XkbKeyNumSyms(&xkb, kc); i < n; ++i)
      if (syms[i] == XK_ISO_Level3_Shift && xkb.map->modmap[kc]) return xkb.map->modmap[kc];
  }
  return 0;
}

// The group a key uses when `group` is active, following the key's rule for
// groups it does not have.
int key_group(const XkbDescRec& xkb, unsigned kc, int group) {
  const int n = XkbKeyNumGroups(&xkb, kc);
  if (group < n) return group;
  const unsigned info = XkbKeyGroupInfo(&xkb, kc);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return n - 1;
    case XkbRedirectIntoRange: {
      const int g = XkbOutOfRangeGroupNumber(info);
      return g < n ? g : 0;
    }
    default: return group % n;
  }
}

bool is_dead(KeySym ks) { return ks >= XK_dead_grave && ks <= 0xFE9F; }

KeyTranslation translate(const XkbDescRec& xkb, int group, uint32_t option, uint16_t mac, uint32_t state) {
  constexpr int32_t kNotHere = -1;
  const unsigned kc = place(mac);
  if (!kc || int(kc) < xkb.min_key_code || int(kc) > xkb.max_key_code) return {kNotHere};
  if ((state & 8) && !option) return {kNotHere};
  if (XkbKeyNumGroups(&xkb, kc) == 0) return {};  // a key that types nothing
  const int g = key_group(xkb, kc, group);
  const XkbKeyTypeRec* type = XkbKeyKeyType(&xkb, kc, g);
  const unsigned mods = (((state & 2) ? ShiftMask : 0) | ((state & 8) ? option : 0)) & type->mods.mask;
  int level = 0;
  for (int e = 0; e < type->map_count; ++e)
    if (type->map[e].active && type->map[e].mods.mask == mods) {
      level = type->map[e].level;
      break;
    }
  if (level >= XkbKeyGroupWidth(&xkb, kc, g)) return {};
  const KeySym ks = XkbKeySymEntry(&xkb, kc, level, g);
  KeyTranslation t;
  if (is_dead(ks)) {
    t.dead_state = uint32_t(ks);
    return t;
  }
  const uint32_t c = xkb_keysym_to_utf32(xkb_keysym_t(ks));
  return c == 0 ? t : typing(c);
}

std::optional<KeyLayout> read_layout(Display* dpy) {
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor)) {
    QLOG(debug, kTarget, "the X server has no XKB; no keyboard layout");
    return std::nullopt;
  }
  XkbPtr xkb(XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd));
  XkbStateRec state{};
  const bool got_state = xkb && XkbGetState(dpy, XkbUseCoreKbd, &state) == Success;
  if (auto err = take_x_error(dpy); err || !got_state) {
    QLOG(debug, kTarget, "cannot read the keyboard layout: {}", err ? err->text : "no map");
    return std::nullopt;
  }
  KeyLayout layout;
  layout.group = state.group;
  if (XkbGetNames(dpy, XkbGroupNamesMask, xkb.get()) == Success && xkb->names &&
      xkb->names->groups[state.group] != 0) {
    if (char* name = XGetAtomName(dpy, xkb->names->groups[state.group])) {
      layout.name = name;
      XFree(name);
    }
  }
  take_x_error(dpy);  // a missing name costs only the name
  layout.option_mask = option_mask(*xkb);
  for (size_t i = 0; i < kKeyStates.size(); ++i)
    for (uint16_t mac = 0; mac < kMacKeyCodes; ++mac)
      layout.keys[i][mac] = translate(*xkb, state.group, layout.option_mask, mac, kKeyStates[i]);
  return layout;
}

// Whether the server repeats `keycode` by itself when it is held; nullopt
// when that cannot be read.
std::optional<bool> key_repeats(Display* dpy, unsigned keycode) {
  XKeyboardState now{};
  XGetKeyboardControl(dpy, &now);
  if (take_x_error(dpy) || keycode > 255) return std::nullopt;
  return (now.auto_repeats[keycode / 8] >> (keycode % 8) & 1) != 0;
}

// Switches the server's repeat of a held key off while a viewer holds it;
// nothing is noted when the key did not repeat anyway (or it cannot be told).
void stop_repeat(EventSource& s, unsigned keycode) {
  if (key_repeats(s.dpy, keycode) != true) return;
  set_key_repeat(s.dpy, keycode, false);
  s.keys.no_repeat.push_back(keycode);
  note_key_change(KeyChange::RepeatOff, keycode, true);
}

// Puts back the repeat of a key released, when it was switched off for it.
void resume_repeat(EventSource& s, unsigned keycode) {
  auto& off = s.keys.no_repeat;
  const auto it = std::find(off.begin(), off.end(), keycode);
  if (it == off.end()) return;
  off.erase(it);
  set_key_repeat(s.dpy, keycode, true);
  note_key_change(KeyChange::RepeatOff, keycode, false);
}

}  // namespace

void set_key_repeat(Display* dpy, unsigned keycode, bool on) {
  XKeyboardControl control{};
  control.key = int(keycode);
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &control);
}

void empty_keycode(Display* dpy, unsigned keycode) {
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(dpy, int(keycode), 1, &none, 1);
}

void release_keyboard(EventSource& s) {
  if (display_lost(s.dpy)) return;
  for (unsigned kc : s.keys.down) key(s.dpy, kc, false);
  s.keys.down.clear();
  while (!s.keys.no_repeat.empty()) resume_repeat(s, s.keys.no_repeat.back());
  s.keys.base = 0;
  hold(s, 0);
  if (!s.keys.spares.empty()) {
    if (auto map = KeyMap::read(s.dpy)) {
      forget_overwritten_spares(s.keys, *map);
      for (const auto& sp : s.keys.spares) empty_keycode(s.dpy, sp.keycode);
    }
    for (const auto& sp : s.keys.spares) note_key_change(KeyChange::Spare, sp.keycode, false);
    s.keys.spares.clear();
  }
  XSync(s.dpy, False);
  take_x_error(s.dpy);
}

}  // namespace x11

bool post_key(EventSource& s, uint16_t mac_keycode, bool down, uint64_t flags, bool) {
  if (x11::is_modifier(mac_keycode) || x11::display_lost(s.dpy)) return false;
  const unsigned kc = x11::x_keycode(s.dpy, mac_keycode);
  if (!kc) return false;
  x11::hold(s, x11::roles(flags));
  auto& down_keys = s.keys.down;
  const auto it = std::find(down_keys.begin(), down_keys.end(), kc);
  if (down) {
    // A key down while the key is down is a repeat, posted the way X's own
    // repeats are (a release, then a press): a server with key repeat off
    // drops a second press of a held key.
    if (it != down_keys.end()) {
      x11::key(s.dpy, kc, false);
    } else {
      x11::stop_repeat(s, kc);
      down_keys.push_back(kc);
    }
  }
  x11::key(s.dpy, kc, down);
  if (!down && it != down_keys.end()) {
    down_keys.erase(it);
    x11::resume_repeat(s, kc);
  }
  x11::hold(s, s.keys.base);
  return x11::flush(s);
}

bool post_flags_changed(EventSource& s, uint16_t mac_keycode, uint64_t flags) {
  if (!x11::is_modifier(mac_keycode) || x11::display_lost(s.dpy)) return false;
  s.keys.base = x11::roles(flags);
  x11::hold(s, s.keys.base);
  return x11::flush(s);
}

bool post_text(EventSource& s, std::u16string_view utf16) {
  const auto chars = code_points(utf16);
  if (!chars || x11::display_lost(s.dpy)) return false;
  auto map = x11::KeyMap::read(s.dpy);
  if (!map) return false;
  x11::forget_overwritten_spares(s.keys, *map);
  // Text is typed with no modifiers held.
  x11::hold(s, 0);
  bool all = true;
  for (char32_t c : *chars) {
    const unsigned kc = x11::spare_for(s, *map, x11::char_keysym(c));
    if (!kc) {
      all = false;
      break;
    }
    x11::key(s.dpy, kc, true);
    x11::key(s.dpy, kc, false);
  }
  x11::hold(s, s.keys.base);
  return x11::flush(s) && all;
}

std::optional<KeyLayout> current_key_layout() {
  std::optional<KeyLayout> layout;
  x11::with_query_connection([&](Display* dpy) { layout = x11::read_layout(dpy); });
  return layout;
}

}  // namespace qorl::platform
