// Keyboard injection against the fake platform's event recorder and its US
// layout: what the Injector posts for each run of keys, from modifiers and
// named keys to characters the layout types, characters it lacks, repeats,
// the release of everything held, and the layout map's choice of keys and
// its rebuild after 3 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "mac/input.h"
#include "platform/fake/fake_events.h"
#include "platform/utf16.h"
#include "support/main_thread.h"

namespace {

using namespace std::chrono_literals;
namespace fake = qorl::platform::fake;
namespace input = qorl::mac::input;
using input::InputEvent;
using input::Injector;
using qorl::platform::MouseEvent;
using Time = std::chrono::steady_clock::time_point;

// ---- what is posted ----

fake::Posted flags_changed(uint16_t keycode, uint64_t flags) { return fake::FlagsPosted{keycode, flags | 0x100}; }
fake::Posted down(uint16_t keycode, uint64_t flags) { return fake::KeyPosted{keycode, true, flags | 0x100, false}; }
fake::Posted repeat(uint16_t keycode, uint64_t flags) { return fake::KeyPosted{keycode, true, flags | 0x100, true}; }
fake::Posted up(uint16_t keycode, uint64_t flags) { return fake::KeyPosted{keycode, false, flags | 0x100, false}; }
fake::Posted text(std::u16string_view units) { return fake::text_posted(units); }
fake::Posted mouse(MouseEvent type, uint32_t button, uint64_t flags) {
  return fake::MousePosted{type, 0, 0, button, flags | 0x100, 1};
}

// ---- what is done ----

struct World {
  Injector& in;
  Time& now;
};
using Step = std::function<void(World&)>;

Step press(uint32_t keysym) {
  return [=](World& w) { w.in.handle(InputEvent{InputEvent::Key{keysym, true}}); };
}
Step release(uint32_t keysym) {
  return [=](World& w) { w.in.handle(InputEvent{InputEvent::Key{keysym, false}}); };
}
Step button(uint8_t b) {
  return [=](World& w) { w.in.handle(InputEvent{InputEvent::Button{b, true}}); };
}
Step release_all() {
  return [](World& w) { w.in.handle(InputEvent{InputEvent::ReleaseAll{}}); };
}
Step later(std::chrono::nanoseconds d) {
  return [=](World& w) { w.now += d; };
}
// What the system answers when the layout is read next.
Step switch_layout(std::optional<qorl::platform::KeyLayout> layout) {
  return [=](World&) { fake::set_key_layout(layout); };
}

// The US layout with é on the key left of 1 (ISO keyboards' section key).
qorl::platform::KeyLayout with_e_acute() {
  auto layout = fake::us_layout();
  layout.keys[0][0x0A] = qorl::platform::typing(U'é');
  return layout;
}

// Keysyms.
constexpr uint32_t kShiftL = 0xFFE1, kShiftR = 0xFFE2, kControlL = 0xFFE3, kControlR = 0xFFE4, kMetaR = 0xFFE8,
                   kAltL = 0xFFE9, kAltR = 0xFFEA, kSuperL = 0xFFEB, kLevel3 = 0xFE03, kCapsLock = 0xFFE5,
                   kReturn = 0xFF0D, kF13 = 0xFFCA, kF21 = 0xFFD2, kUnicode = 0x1000000;

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<fake::Posted> posted;
  int layout_reads = 0;  // after the map the Injector starts with
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"ShiftAndACapital",
       {press(kShiftL), press(0x41), release(0x41), release(kShiftL)},
       // The held Shift's bits give way to the layout's Shift, which has no device bit.
       {flags_changed(56, 0x20002), down(0, 0x20000), up(0, 0x20002), flags_changed(56, 0)}},
      {"ACapitalWithoutShift", {press(0x41), release(0x41)}, {down(0, 0x20000), up(0, 0x20000)}},
      {"ALowerCaseUnderShift",
       {press(kShiftL), press(0x61), release(0x61)},
       {flags_changed(56, 0x20002), down(0, 0), up(0, 0x20002)}},
      {"EveryModifiersFlags",
       {press(kControlL), press(kControlR), press(kSuperL), press(kMetaR), press(kAltL), press(kLevel3),
        press(kShiftR), press(kCapsLock), press(kControlL), release(kAltR), release(kControlL)},
       // Caps_Lock is no modifier; a second press and a release of what is not held post nothing.
       {flags_changed(59, 0x40001), flags_changed(62, 0x42001), flags_changed(55, 0x142009),
        flags_changed(54, 0x142019), flags_changed(58, 0x1C2039), flags_changed(61, 0x1C2079),
        flags_changed(60, 0x1E207D), flags_changed(59, 0x1E207C)}},
      {"OptionStaysOnALetter", {press(kAltL), press(0x61)}, {flags_changed(58, 0x80020), down(0, 0x80020)}},
      {"OptionGoesFromASymbolControlStays",
       {press(kAltL), press(kControlL), press(0x2F)},
       {flags_changed(58, 0x80020), flags_changed(59, 0xC0021), down(0x2C, 0x40001)}},
      {"OptionTheLayoutNeeds",
       {press(kShiftL), press(0xE5), release(0xE5)},
       {flags_changed(56, 0x20002), down(0, 0x80000), up(0, 0xA0002)}},
      {"NonAsciiTypedAsText",
       {press(0xE9), release(0xE9), press(kUnicode + 0xE9), release(kUnicode + 0xE9)},
       {text(u"é"), text(u"é")}},
      {"NonBmpTypedAsASurrogatePair", {press(kUnicode + 0x1F600)}, {text(u"\U0001F600")}},
      {"Autorepeat",
       {press(kControlL), press(0x63), press(0x63), press(0x63), release(0x63), press(0xFF09), press(0xFF09)},
       {flags_changed(59, 0x40001), down(8, 0x40001), repeat(8, 0x40001), repeat(8, 0x40001), up(8, 0x40001),
        down(0x30, 0x40001), repeat(0x30, 0x40001)}},
      {"NamedKeysAndKeysWithoutEvents",
       {press(kCapsLock), press(kF21), press(0xFFAA), press(kUnicode + 0x110000), press(kUnicode + 0xD800),
        press(kF13), press(kReturn), press(0x20), release(0x20), release(0x62)},
       {down(0x69, 0), down(0x24, 0), down(0x31, 0), up(0x31, 0)}},
      {"ReleaseAllKeysThenModifiersThenButtons",
       {press(kSuperL), press(kReturn), press(0x61), press(kShiftL), button(3), button(1), release_all(),
        release_all()},
       {flags_changed(55, 0x100008), down(0x24, 0x100008), down(0, 0x100008), flags_changed(56, 0x12000A),
        mouse(MouseEvent::RightDown, 1, 0x12000A), mouse(MouseEvent::LeftDown, 0, 0x12000A),
        // Keys by keysym, each with the modifiers still held; then the
        // modifiers one by one; then buttons 1 to 15.
        up(0, 0x12000A), up(0x24, 0x12000A), flags_changed(56, 0x100008), flags_changed(55, 0),
        mouse(MouseEvent::LeftUp, 0, 0), mouse(MouseEvent::RightUp, 1, 0)}},
      {"TheFirstKeyFoundKeepsACharacter",
       // 1 from the main keyboard, not the keypad; + from the keypad without
       // Shift before Shift-=; control characters are left out of the map.
       {press(0x31), press(0x2B), press(0x21), press(0x0D)},
       {down(0x12, 0), down(0x45, 0), down(0x12, 0x20000), text(u"\r")}},
      {"TheMapIsRebuiltOnceOlderThan3s",
       {switch_layout(with_e_acute()), press(0xE9), later(3s), press(kUnicode + 0xE9), later(1ns), press(0x61),
        press(kUnicode + 0xE9)},
       // Rebuilt at the press of a, so é has its key from then on.
       {text(u"é"), text(u"é"), down(0, 0), down(0x0A, 0)},
       1},
      {"WithoutALayoutCharactersAreTyped",
       {switch_layout(std::nullopt), later(4s), press(0x61), switch_layout(fake::us_layout()), later(3s),
        press(0x62), later(1ns), press(0x63)},
       {text(u"a"), text(u"b"), down(8, 0)},
       2},
  };
  return all;
}

class MacKeys : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    testsupport::park_main_thread_once();  // rebuilds read the layout there
    fake::reset_events();
  }
  void TearDown() override { fake::reset_events(); }
};

TEST_P(MacKeys, Posts) {
  const Case& c = GetParam();
  auto made = qorl::platform::create_event_source(180);
  auto* source = std::get_if<std::shared_ptr<qorl::platform::EventSource>>(&made);
  ASSERT_TRUE(source && *source);
  Time now{};
  Injector in(*source, [&] { return now; }, input::layout_from(fake::us_layout()));
  World world{in, now};
  for (const Step& step : c.steps) step(world);
  EXPECT_EQ(fake::posted_events(), c.posted);
  EXPECT_EQ(fake::key_layout_reads(), c.layout_reads);
}

INSTANTIATE_TEST_SUITE_P(Cases, MacKeys, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
