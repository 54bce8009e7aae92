// The fake platform's keyboard: the US layout fixture the desktop layer's
// map is built from in tests, the key event recorder and the key repeat.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/fake_events.h"
#include "platform/platform.h"

namespace {

namespace platform = qorl::platform;
namespace fake = platform::fake;

class FakeKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_events();
    auto made = platform::create_event_source(180);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::EventSource>>(made));
    source_ = std::get<std::shared_ptr<platform::EventSource>>(made);
  }
  void TearDown() override { fake::reset_events(); }

  std::shared_ptr<platform::EventSource> source_;
};

platform::KeyTranslation chars(std::u16string s) {
  platform::KeyTranslation t;
  for (char16_t u : s) t.units[t.length++] = u;
  return t;
}

TEST_F(FakeKeys, TheUsLayoutTypesAsAMacsDoes) {
  const auto layout = platform::current_key_layout();
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->name, "U.S.");
  const struct {
    uint16_t keycode;
    uint32_t state;
    platform::KeyTranslation want;
  } cases[] = {
      {0x00, 0, chars(u"a")},   {0x00, 2, chars(u"A")},   {0x06, 0, chars(u"z")},   {0x10, 0, chars(u"y")},
      {0x12, 0, chars(u"1")},   {0x12, 2, chars(u"!")},   {0x13, 2, chars(u"@")},   {0x2C, 2, chars(u"?")},
      {0x31, 0, chars(u" ")},   {0x24, 0, chars(u"\r")},  {0x53, 0, chars(u"1")},   {0x53, 10, chars(u"1")},
      {0x00, 8, chars(u"å")},   {0x00, 10, chars(u"Å")},  {0x05, 8, chars(u"©")},   {0x0C, 8, chars(u"")},
      {0x0E, 8, {0, 1, 0, {}}},  // Option-e waits to accent the next key
      {0x34, 0, {-1}},           // no key there
      {0x00, 4, {-50}},          // not a state a layout is read in
      {128, 0, {-50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key 0x" << std::hex << c.keycode << " state " << c.state);
    EXPECT_EQ(platform::translate_key(*layout, c.keycode, c.state), c.want);
  }
  EXPECT_EQ(fake::key_layout_reads(), 1);

  fake::set_key_layout(std::nullopt);
  EXPECT_FALSE(platform::current_key_layout());
  EXPECT_EQ(fake::key_layout_reads(), 2);
}

TEST_F(FakeKeys, KeyEventsAreRecordedAndBadOnesRefused) {
  auto& s = *source_;
  EXPECT_TRUE(platform::post_flags_changed(s, 0x38, 0x20102));
  EXPECT_TRUE(platform::post_key(s, 0x00, true, 0x20100, false));
  EXPECT_TRUE(platform::post_key(s, 0x00, true, 0x20100, true));
  EXPECT_TRUE(platform::post_key(s, 0x00, false, 0x20102 | 0x100, false));
  EXPECT_TRUE(platform::post_text(s, u"\U0001F600"));
  // Refused: modifiers as plain keys, plain keys as modifiers, key codes past
  // 127, empty or broken text.
  EXPECT_FALSE(platform::post_key(s, 0x38, true, 0x100, false));
  EXPECT_FALSE(platform::post_flags_changed(s, 0x00, 0x100));
  EXPECT_FALSE(platform::post_key(s, 128, true, 0x100, false));
  EXPECT_FALSE(platform::post_text(s, u""));
  EXPECT_FALSE(platform::post_text(s, std::u16string(1, u'\xD800')));
  EXPECT_EQ(fake::posted_events(), (std::vector<fake::Posted>{
                                       fake::FlagsPosted{0x38, 0x20102},
                                       fake::KeyPosted{0x00, true, 0x20100, false},
                                       fake::KeyPosted{0x00, true, 0x20100, true},
                                       fake::KeyPosted{0x00, false, 0x20102 | 0x100, false},
                                       fake::text_posted(u"\U0001F600"),
                                   }));
  fake::fail_posting(true);
  EXPECT_FALSE(platform::post_key(s, 0x00, true, 0x100, false));
  EXPECT_FALSE(platform::post_text(s, u"a"));
  EXPECT_EQ(fake::posted_events().size(), 5u);
}

}  // namespace
