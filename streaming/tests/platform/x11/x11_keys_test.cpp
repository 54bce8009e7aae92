// Keyboard events and the keyboard layout over XTest and XKB against a
// private Xvfb (started with -noreset, so a layout loaded by setxkbmap stays
// after setxkbmap exits). A window of the test's own has the focus and reads
// the keys as a client does; a pointer motion posted after the keys, on the
// same connection, marks the end of each batch.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/platform.h"
#include "support/key_window.h"
#include "support/subprocess.h"
#include "support/xserver.h"

namespace {

namespace platform = qorl::platform;
using testsupport::Typed;

// The test window, in root pixels.
constexpr int kWinX = 100, kWinY = 100, kWinW = 400, kWinH = 300;

// Event flags: the modifier masks with their left/right device bits.
constexpr uint64_t kShift = 0x20000, kShiftL = 0x20002, kShiftR = 0x20004;
constexpr uint64_t kControl = 0x40001, kOptionL = 0x80020, kOption = 0x80000, kCommand = 0x100008;
constexpr uint64_t kNonCoalesced = 0x100;

// Xlib's state masks and the X keycodes of some keys on Xvfb (evdev).
constexpr unsigned kShiftMask = 1, kControlMask = 4, kMod1Mask = 8, kMod4Mask = 64, kMod5Mask = 128;
constexpr unsigned kXShiftL = 50, kXKeyA = 38;

// Mac key codes.
constexpr uint16_t kMacA = 0x00, kMacShiftL = 0x38, kMacShiftR = 0x3C, kMacCommand = 0x37;

class X11Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(server_, 640, 480);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    window_ = std::make_unique<testsupport::KeyWindow>(server_->display(), kWinX, kWinY, kWinW, kWinH);
    ASSERT_TRUE(window_->ok());
    source_ = make_source();
    ASSERT_TRUE(source_);
  }

  void TearDown() override {
    source_.reset();
    if (window_) window_->close();
    ::setenv("DISPLAY", ":-1", 1);
    if (server_) server_->kill();
  }

  static std::shared_ptr<platform::EventSource> make_source() {
    auto made = platform::create_event_source(180);
    if (auto* err = std::get_if<std::string>(&made)) ADD_FAILURE() << *err;
    auto* source = std::get_if<std::shared_ptr<platform::EventSource>>(&made);
    return source ? *source : nullptr;
  }

 public:
  // The keys the window saw of what was posted so far: a motion to a place
  // the pointer is not at ends the batch.
  std::vector<Typed> seen() {
    mark_ = mark_ == 10 ? 11 : 10;
    EXPECT_TRUE(platform::post_mouse(*source_, platform::MouseEvent::Moved, kWinX + mark_, kWinY + mark_, 0, 0,
                                     std::nullopt));
    return window_->until_motion(mark_, mark_);
  }
  std::string seen_text() { return testsupport::typed_text(seen()); }

  void set_layout(const std::string& layout) {
    auto r = testsupport::run({"/usr/bin/setxkbmap", "-display", server_->display(), layout});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Down and up, as a viewer types it.
  void tap(uint16_t mac, uint64_t flags = kNonCoalesced) {
    EXPECT_TRUE(platform::post_key(*source_, mac, true, flags, false)) << mac;
    EXPECT_TRUE(platform::post_key(*source_, mac, false, flags, false)) << mac;
  }

 protected:
  std::unique_ptr<testsupport::XServer> server_;
  std::unique_ptr<testsupport::KeyWindow> window_;
  std::shared_ptr<platform::EventSource> source_;
  int mark_ = 0;
};

std::string utf8(const platform::KeyTranslation& t) {
  std::string out;
  for (uint32_t i = 0; i < t.length; ++i) {
    char32_t c = t.units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < t.length) c = 0x10000 + ((c - 0xD800) << 10) + (t.units[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
    } else {
      out += {char(0xF0 | c >> 18), char(0x80 | (c >> 12 & 0x3F)), char(0x80 | (c >> 6 & 0x3F)),
              char(0x80 | (c & 0x3F))};
    }
  }
  return out;
}

// The flags a layout state needs: Shift, and Option as the layout's level.
uint64_t state_flags(uint32_t state) { return kNonCoalesced | (state & 2 ? kShift : 0) | (state & 8 ? kOption : 0); }

TEST_F(X11Keys, KeysPostedByMacKeyCodeTypeTheirCharactersOnUs) {
  const struct {
    uint16_t mac;
    uint64_t flags;
    std::string want;
  } cases[] = {
      {0x00, 0, "a"},       {0x00, kShift, "A"},   {0x0B, kShiftR, "B"}, {0x06, 0, "z"},  {0x10, 0, "y"},
      {0x0C, 0, "q"},       {0x12, 0, "1"},        {0x1D, 0, "0"},       {0x19, 0, "9"},  {0x13, kShift, "@"},
      {0x1D, kShiftL, ")"}, {0x2C, 0, "/"},        {0x2C, kShift, "?"},  {0x27, 0, "'"},  {0x32, 0, "`"},
      {0x18, 0, "="},       {0x18, kShift, "+"},   {0x2A, 0, "\\"},      {0x31, 0, " "},  {0x29, kShift, ":"},
      {0x21, 0, "["},       {0x2F, 0, "."},        {0x4B, 0, "/"},       {0x43, 0, "*"},  {0x1B, kShift, "_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mac 0x" << std::hex << c.mac << " flags 0x" << c.flags);
    tap(c.mac, c.flags | kNonCoalesced);
    EXPECT_EQ(seen_text(), c.want);
    EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
  }
}

// Every character the layout says a key types in a state is what a client
// reads when that key is posted with that state's flags.
void expect_layout_types_what_it_reads(X11Keys& t, const platform::KeyLayout& layout);

TEST_F(X11Keys, TheLayoutReadBackMatchesWhatKeysTypeOnUsAndDe) {
  auto us = platform::current_key_layout();
  ASSERT_TRUE(us);
  EXPECT_EQ(us->name, "English (US)");
  EXPECT_EQ(utf8(platform::translate_key(*us, 0x00, 0)), "a");
  EXPECT_EQ(utf8(platform::translate_key(*us, 0x00, 2)), "A");
  EXPECT_EQ(utf8(platform::translate_key(*us, 0x06, 0)), "z");
  EXPECT_EQ(utf8(platform::translate_key(*us, 0x10, 0)), "y");
  EXPECT_EQ(utf8(platform::translate_key(*us, 0x13, 2)), "@");
  EXPECT_EQ(utf8(platform::translate_key(*us, 0x24, 0)), "\r");  // Return types a carriage return
  EXPECT_EQ(platform::translate_key(*us, 0x34, 0).status, -1);   // no key there
  EXPECT_EQ(platform::translate_key(*us, 0x00, 1).status, -50);  // no such state
  EXPECT_EQ(platform::translate_key(*us, 128, 0).status, -50);
  expect_layout_types_what_it_reads(*this, *us);

  set_layout("de");
  auto de = platform::current_key_layout();
  ASSERT_TRUE(de);
  EXPECT_EQ(de->name, "German");
  EXPECT_NE(de->option_mask, 0u);
  const struct {
    uint16_t mac;
    uint32_t state;
    std::string want;
  } de_cases[] = {
      {0x06, 0, "y"}, {0x10, 0, "z"}, {0x06, 2, "Y"}, {0x10, 2, "Z"}, {0x0C, 8, "@"},
      {0x13, 2, "\""}, {0x1C, 8, "["}, {0x29, 0, "ö"}, {0x27, 2, "Ä"}, {0x0E, 8, "€"},
  };
  for (const auto& c : de_cases) {
    SCOPED_TRACE(::testing::Message() << "mac 0x" << std::hex << c.mac << " state " << c.state);
    EXPECT_EQ(utf8(platform::translate_key(*de, c.mac, c.state)), c.want);
  }
  // The key left of Backspace accents the next key.
  EXPECT_NE(platform::translate_key(*de, 0x18, 0).dead_state, 0u);
  EXPECT_EQ(platform::translate_key(*de, 0x18, 0).length, 0u);
  expect_layout_types_what_it_reads(*this, *de);

  // '@' through the level-3 key, as a viewer's map lookup asks for it.
  tap(0x0C, kOption | kNonCoalesced);
  EXPECT_EQ(seen_text(), "@");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
}

void expect_layout_types_what_it_reads(X11Keys& t, const platform::KeyLayout& layout) {
  int checked = 0;
  for (uint32_t state : platform::kKeyStates) {
    std::string want;
    for (uint16_t mac = 0; mac < platform::kMacKeyCodes; ++mac) {
      const auto k = platform::translate_key(layout, mac, state);
      if (k.status != 0 || k.dead_state != 0 || k.length == 0) continue;
      if (k.units[0] < 0x20 || k.units[0] == 0x7F) continue;  // control characters read as nothing useful
      want += utf8(k);
      t.tap(mac, state_flags(state));
      ++checked;
    }
    SCOPED_TRACE(::testing::Message() << layout.name << " state " << state);
    EXPECT_EQ(t.seen_text(), want);
  }
  EXPECT_GT(checked, 90) << layout.name;
}

TEST_F(X11Keys, TextTheLayoutLacksIsTypedThroughSpareKeycodes) {
  const auto spare_before = window_->empty_keycodes();
  const struct {
    std::u16string text;
    std::string want;
  } cases[] = {
      {u"é", "é"},
      {u"☺", "☺"},
      {u"\U0001F600", "😀"},  // a surrogate pair
      {u"é☺é", "é☺é"},        // the spares already mapped are used again
      {u"a", "a"},            // on the layout too, but typed the same way
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_TRUE(platform::post_text(*source_, c.text));
    EXPECT_EQ(seen_text(), c.want);
  }
  // More characters than spares: each is typed once the client has read the
  // one before, and the spares are lent again in turn.
  for (std::u16string c : {u"α", u"β", u"γ", u"δ", u"ε", u"ζ", u"η"}) {
    EXPECT_TRUE(platform::post_text(*source_, c));
    const auto typed = seen();
    EXPECT_EQ(typed.size(), 2u);
    EXPECT_EQ(testsupport::typed_text(typed).size(), 2u);  // one Greek letter in UTF-8
  }
  // Held modifiers are let go while text is typed, then held again.
  EXPECT_TRUE(platform::post_flags_changed(*source_, kMacShiftL, kShiftL | kNonCoalesced));
  EXPECT_TRUE(platform::post_text(*source_, u"é"));
  auto typed = seen();
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(testsupport::typed_text(typed), "é");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{kXShiftL});
  EXPECT_TRUE(platform::post_flags_changed(*source_, kMacShiftL, kNonCoalesced));

  // The spares are emptied again when the source goes.
  EXPECT_NE(window_->empty_keycodes(), spare_before);
  source_.reset();
  EXPECT_EQ(window_->empty_keycodes(), spare_before);
}

TEST_F(X11Keys, EachKeyHoldsExactlyTheModifiersOfItsFlags) {
  const struct {
    uint64_t flags;
    unsigned state;  // what the window reads while the key is down
    std::string want;
  } cases[] = {
      {0, 0, "a"},
      {kShiftL, kShiftMask, "A"},
      {kShiftR, kShiftMask, "A"},
      {kShift, kShiftMask, "A"},
      {kControl, kControlMask, "\x01"},
      {kOptionL, kMod1Mask, "a"},
      {kOption, kMod5Mask, "a"},  // the third level; a US 'a' has none
      {kCommand, kMod4Mask, "a"},
      {kShiftL | kControl | kCommand, kShiftMask | kControlMask | kMod4Mask, "\x01"},
      {0x2 | 0x2000 | 0x20, 0, "a"},  // device bits without their modifiers mean nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << c.flags);
    tap(kMacA, c.flags | kNonCoalesced);
    auto typed = seen();
    std::optional<Typed> press;
    for (const auto& t : typed)
      if (t.press && t.keycode == kXKeyA) press = t;
    ASSERT_TRUE(press);
    EXPECT_EQ(press->state, c.state);
    EXPECT_EQ(press->text, c.want);
    EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
  }

  // A flags-changed event's modifiers stay held between key events; a key
  // with other flags holds its own only while it is posted.
  EXPECT_TRUE(platform::post_flags_changed(*source_, kMacShiftL, kShiftL | kNonCoalesced));
  EXPECT_EQ(seen_text(), "");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{kXShiftL});
  tap(kMacA, kShiftL | kNonCoalesced);
  tap(kMacA, kNonCoalesced);  // the layout wants no Shift for 'a'
  EXPECT_EQ(seen_text(), "Aa");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{kXShiftL});
  EXPECT_TRUE(platform::post_flags_changed(*source_, kMacShiftR, kShiftL | kShiftR | kNonCoalesced));
  EXPECT_TRUE(platform::post_flags_changed(*source_, kMacShiftL, kShiftR | kNonCoalesced));
  EXPECT_EQ(seen_text(), "");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{62});  // right Shift alone
  EXPECT_TRUE(platform::post_flags_changed(*source_, kMacShiftR, kNonCoalesced));
  EXPECT_EQ(seen_text(), "");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
}

// The viewer sends its own repeats, so the server must not repeat a key the
// viewer holds; every other key, and the desktop's setting, stay the local
// user's.
TEST_F(X11Keys, AHeldKeyRepeatsOnlyAsTheViewerRepeatsIt) {
  ASSERT_TRUE(window_->auto_repeat());
  const auto not_repeating = window_->keys_not_repeating();  // the keymap's own (modifiers)
  const auto with = [&](unsigned kc) {
    auto v = not_repeating;
    v.insert(std::lower_bound(v.begin(), v.end(), kc), kc);
    return v;
  };
  ASSERT_EQ(std::count(not_repeating.begin(), not_repeating.end(), kXKeyA), 0);

  EXPECT_TRUE(platform::post_key(*source_, kMacA, true, kNonCoalesced, false));
  EXPECT_EQ(seen_text(), "a");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{kXKeyA});
  EXPECT_TRUE(window_->auto_repeat());
  EXPECT_EQ(window_->keys_not_repeating(), with(kXKeyA));
  poll(nullptr, 0, 1200);  // past X's repeat delay (660 ms)
  EXPECT_EQ(seen_text(), "");
  EXPECT_TRUE(platform::post_key(*source_, kMacA, true, kNonCoalesced, true));
  EXPECT_TRUE(platform::post_key(*source_, kMacA, true, kNonCoalesced, true));
  EXPECT_EQ(seen_text(), "aa");
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{kXKeyA});
  EXPECT_EQ(window_->keys_not_repeating(), with(kXKeyA));
  EXPECT_TRUE(platform::post_key(*source_, kMacA, false, kNonCoalesced, false));
  const auto released = seen();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_FALSE(released[0].press);
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
  EXPECT_EQ(window_->keys_not_repeating(), not_repeating);

  // A key the local user had set not to repeat stays so.
  auto r = testsupport::run({"/usr/bin/xset", "-display", server_->display(), "-r", std::to_string(kXKeyA)});
  ASSERT_EQ(r.status, 0) << r.err;
  tap(kMacA);
  EXPECT_EQ(seen_text(), "a");
  EXPECT_EQ(window_->keys_not_repeating(), with(kXKeyA));
  r = testsupport::run({"/usr/bin/xset", "-display", server_->display(), "r", std::to_string(kXKeyA)});
  ASSERT_EQ(r.status, 0) << r.err;

  // Held when the source goes: its repeat comes back with its release.
  EXPECT_TRUE(platform::post_key(*source_, 0x7E, true, kNonCoalesced, false));  // Up arrow
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(window_->keys_not_repeating(), with(111));
  source_.reset();
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
  EXPECT_EQ(window_->keys_not_repeating(), not_repeating);
  EXPECT_TRUE(window_->auto_repeat());
}

// Print Screen, Scroll Lock and Pause sit where a Mac has F13 to F15; X has
// them where its keymap says.
TEST_F(X11Keys, ThePcKeysInTheMacsF13ToF15PlacesArriveAsThemselves) {
  const struct {
    uint16_t mac;
    std::string key;
  } cases[] = {{0x69, "Print"}, {0x6B, "Scroll_Lock"}, {0x71, "Pause"}, {0x7A, "F1"}, {0x6F, "F12"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    tap(c.mac);
    const auto typed = seen();
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0].key, c.key);
    EXPECT_EQ(typed[1].key, c.key);
  }
  // Found by keysym: a keymap that has Print elsewhere sends that key.
  auto r = testsupport::run({"/usr/bin/xmodmap", "-display", server_->display(), "-e", "keycode 107 = F24", "-e",
                             "keycode 218 = F23", "-e", "keycode 250 = Print"});
  ASSERT_EQ(r.status, 0) << r.err;
  tap(0x69);
  const auto typed = seen();
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].keycode, 250u);
  EXPECT_EQ(typed[0].key, "Print");
}

// A fatal error (the panic path, in a child of the test) puts the keyboard
// back before the abort, on a connection of its own; a server that no longer
// answers holds the abort up only for the clean-up's time limit.
TEST_F(X11Keys, AFatalErrorPutsTheKeyboardBackAndAStoppedServerCannotHoldUpTheAbort) {
  const auto not_repeating = window_->keys_not_repeating();
  const auto empty = window_->empty_keycodes();
  for (bool server_stopped : {false, true}) {
    SCOPED_TRACE(server_stopped ? "server stopped" : "server running");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const int pid = testsupport::fork_child([&] {
      auto source = make_source();
      if (!source || !platform::post_key(*source, kMacA, true, kNonCoalesced, false) ||
          !platform::post_text(*source, u"\u263A"))
        _exit(2);
      char c = 0;
      if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
      qorl::process::panic("a test's fatal error");
    });
    ASSERT_GT(pid, 0);
    close(ready[1]);
    close(go[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child could not post its keys";
    EXPECT_NE(window_->keys_not_repeating(), not_repeating);
    EXPECT_NE(window_->empty_keycodes(), empty);
    if (server_stopped) ::kill(server_->pid(), SIGSTOP);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    const auto status = testsupport::child_status(pid, std::chrono::seconds(60));
    if (server_stopped) ::kill(server_->pid(), SIGCONT);
    close(ready[0]);
    close(go[1]);
    ASSERT_TRUE(status) << "the abort never came";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "the child exited with " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), SIGABRT);
    if (!server_stopped) {
      EXPECT_EQ(window_->keys_not_repeating(), not_repeating);
      EXPECT_EQ(window_->empty_keycodes(), empty);
      EXPECT_TRUE(window_->auto_repeat());
    }
  }
}

TEST_F(X11Keys, NoKeyIsLeftHeldWhenTheSourceGoes) {
  EXPECT_TRUE(platform::post_flags_changed(*source_, kMacCommand, kCommand | kNonCoalesced));
  EXPECT_TRUE(platform::post_key(*source_, kMacA, true, kCommand | kNonCoalesced, false));
  EXPECT_TRUE(platform::post_key(*source_, 0x7E, true, kNonCoalesced, false));  // Up arrow
  auto typed = seen();
  EXPECT_EQ(window_->keys_down(), (std::vector<unsigned>{kXKeyA, 111, 133}));
  source_.reset();
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
}

TEST_F(X11Keys, UnknownKeyCodesAndBadTextPostNothing) {
  for (uint16_t mac : {0x34, 0x42, 0x7F, 0x80, 0xFFFF}) {
    SCOPED_TRACE(mac);
    EXPECT_FALSE(platform::post_key(*source_, mac, true, kNonCoalesced, false));
    EXPECT_FALSE(platform::post_key(*source_, mac, false, kNonCoalesced, false));
  }
  // Modifier keys only change through flags-changed events, and those only
  // come from modifier keys.
  EXPECT_FALSE(platform::post_key(*source_, kMacShiftL, true, kShiftL | kNonCoalesced, false));
  EXPECT_FALSE(platform::post_flags_changed(*source_, kMacA, kShiftL | kNonCoalesced));
  for (std::u16string bad : {std::u16string(), std::u16string(1, u'\xD800'), std::u16string(1, u'\xDC00'),
                             std::u16string{u'a', u'\xD83D'}}) {
    EXPECT_FALSE(platform::post_text(*source_, bad));
  }
  EXPECT_EQ(seen(), std::vector<Typed>{});
  EXPECT_EQ(window_->keys_down(), std::vector<unsigned>{});
}

}  // namespace
