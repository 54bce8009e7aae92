// The fake platform's US layout fixture, as a Mac reads its U.S. layout.
#include <utility>

#include "platform/fake/fake_events.h"
#include "platform/utf16.h"

namespace qorl::platform::fake {
namespace {

// Mac key code, then what it types without and with Shift.
struct UsKey {
  uint16_t keycode;
  char32_t plain, shifted;
};
constexpr UsKey kUsKeys[] = {
    {0x00, 'a', 'A'}, {0x01, 's', 'S'}, {0x02, 'd', 'D'}, {0x03, 'f', 'F'}, {0x04, 'h', 'H'},
    {0x05, 'g', 'G'}, {0x06, 'z', 'Z'}, {0x07, 'x', 'X'}, {0x08, 'c', 'C'}, {0x09, 'v', 'V'},
    {0x0B, 'b', 'B'}, {0x0C, 'q', 'Q'}, {0x0D, 'w', 'W'}, {0x0E, 'e', 'E'}, {0x0F, 'r', 'R'},
    {0x10, 'y', 'Y'}, {0x11, 't', 'T'}, {0x12, '1', '!'}, {0x13, '2', '@'}, {0x14, '3', '#'},
    {0x15, '4', '$'}, {0x16, '6', '^'}, {0x17, '5', '%'}, {0x18, '=', '+'}, {0x19, '9', '('},
    {0x1A, '7', '&'}, {0x1B, '-', '_'}, {0x1C, '8', '*'}, {0x1D, '0', ')'}, {0x1E, ']', '}'},
    {0x1F, 'o', 'O'}, {0x20, 'u', 'U'}, {0x21, '[', '{'}, {0x22, 'i', 'I'}, {0x23, 'p', 'P'},
    {0x25, 'l', 'L'}, {0x26, 'j', 'J'}, {0x27, '\'', '"'}, {0x28, 'k', 'K'}, {0x29, ';', ':'},
    {0x2A, '\\', '|'}, {0x2B, ',', '<'}, {0x2C, '/', '?'}, {0x2D, 'n', 'N'}, {0x2E, 'm', 'M'},
    {0x2F, '.', '>'}, {0x31, ' ', ' '}, {0x32, '`', '~'},
    // Return, Tab, Backspace, Escape, forward Delete, keypad Enter
    {0x24, '\r', '\r'}, {0x30, '\t', '\t'}, {0x33, 0x08, 0x08}, {0x35, 0x1B, 0x1B}, {0x75, 0x7F, 0x7F},
    {0x4C, 0x03, 0x03},
};
// The keypad types the same in every state.
constexpr std::pair<uint16_t, char32_t> kKeypad[] = {
    {0x41, '.'}, {0x43, '*'}, {0x45, '+'}, {0x4B, '/'}, {0x4E, '-'}, {0x51, '='}, {0x52, '0'}, {0x53, '1'},
    {0x54, '2'}, {0x55, '3'}, {0x56, '4'}, {0x57, '5'}, {0x58, '6'}, {0x59, '7'}, {0x5B, '8'}, {0x5C, '9'},
};
// The Option states' few keys: (state index, key code, character).
struct OptionKey {
  size_t state;
  uint16_t keycode;
  char32_t c;
};
constexpr OptionKey kOptionKeys[] = {
    {2, 0x00, U'å'}, {3, 0x00, U'Å'}, {2, 0x05, U'©'}, {2, 0x13, U'™'},
};
constexpr uint16_t kDeadAcute = 0x0E;  // Option-e
// Key codes a Mac keyboard has no key for.
constexpr uint16_t kNoKeys[] = {0x34, 0x42, 0x44, 0x46, 0x4D, 0x6C, 0x70, 0x7F};

}  // namespace

KeyLayout us_layout() {
  KeyLayout layout;
  layout.name = "U.S.";
  for (uint16_t k : kNoKeys)
    for (auto& state : layout.keys) state[k].status = -1;
  for (const auto& k : kUsKeys) {
    layout.keys[0][k.keycode] = typing(k.plain);
    layout.keys[1][k.keycode] = typing(k.shifted);
  }
  for (const auto& [k, c] : kKeypad)
    for (auto& state : layout.keys) state[k] = typing(c);
  for (const auto& k : kOptionKeys) layout.keys[k.state][k.keycode] = typing(k.c);
  layout.keys[2][kDeadAcute].dead_state = 1;
  layout.keys[3][kDeadAcute].dead_state = 1;
  return layout;
}

}  // namespace qorl::platform::fake
