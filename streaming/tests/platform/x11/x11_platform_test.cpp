// The X platform against a private Xvfb. The platform reads DISPLAY for its
// shared query connection, so each test points DISPLAY at its own server
// before the first call; a server killed in one test makes the connection
// reopen in the next.
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/x11/restore.h"
#include "support/xserver.h"

namespace platform = qorl::platform;

namespace {

class X11Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(server_, 1280, 720);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
  }

  void TearDown() override {
    // Nothing of ours may point at a server that is gone.
    ::setenv("DISPLAY", ":-1", 1);
    if (server_) server_->kill();
  }

  std::unique_ptr<testsupport::XServer> server_;
};

TEST_F(X11Platform, OneMainDisplayCoveringTheScreen) {
  auto ids = platform::active_displays();
  ASSERT_EQ(ids.size(), 1u);
  const platform::DisplayId id = ids[0];
  EXPECT_NE(id, 0u);
  EXPECT_EQ(platform::main_display(), id);
  EXPECT_TRUE(platform::is_main(id));
  auto b = platform::display_bounds(id);
  EXPECT_EQ(b.x, 0);
  EXPECT_EQ(b.y, 0);
  EXPECT_EQ(b.w, 1280);
  EXPECT_EQ(b.h, 720);
}

TEST_F(X11Platform, CurrentModeIsAmongAllModes) {
  auto ids = platform::active_displays();
  ASSERT_EQ(ids.size(), 1u);
  auto current = platform::current_mode(ids[0]);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->width, 1280u);
  EXPECT_EQ(current->height, 720u);
  EXPECT_EQ(current->pixel_width, 1280u);
  // Xvfb's mode has no timings (clock and totals are 0), so its rate is unknown.
  EXPECT_EQ(current->refresh_hz, 0);
  EXPECT_TRUE(current->usable_for_desktop);
  EXPECT_TRUE(current->handle);

  auto all = platform::all_modes(ids[0]);
  ASSERT_TRUE(all);
  bool found = false;
  for (const auto& m : *all)
    if (m.width == current->width && m.height == current->height) found = true;
  EXPECT_TRUE(found);
}

TEST_F(X11Platform, UnknownDisplaysGiveNothing) {
  for (platform::DisplayId id : {0u, 1u, 0xfffffff0u}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(platform::is_main(id));
    auto b = platform::display_bounds(id);
    EXPECT_EQ(b.w, 0);
    EXPECT_EQ(b.h, 0);
    EXPECT_FALSE(platform::current_mode(id));
    EXPECT_FALSE(platform::all_modes(id));
    auto err = platform::set_mode_app_only(id, platform::Mode{});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->stage, platform::ModeSetError::Begin);
  }
}

TEST_F(X11Platform, ModesNotReadFromTheServerAreRefused) {
  auto ids = platform::active_displays();
  ASSERT_EQ(ids.size(), 1u);
  const struct {
    const char* name;
    std::shared_ptr<const void> handle;
  } cases[] = {
      {"no handle", nullptr},
      {"another implementation's handle", std::make_shared<int>(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = platform::set_mode_app_only(ids[0], platform::Mode{1280, 720, 1280, 0, true, c.handle});
    ASSERT_TRUE(err);
    // Refused as the server refuses a mode its output does not have.
    EXPECT_EQ(err->stage, platform::ModeSetError::Configure);
    EXPECT_EQ(err->code, 2);  // BadValue
    EXPECT_STREQ(err->call, "XRRSetCrtcConfig");
  }
  // Nothing was changed, so there is nothing to put back.
  EXPECT_TRUE(qorl::platform::x11::restore_modes());
}

TEST_F(X11Platform, SettingTheCurrentModeSucceedsAndRestores) {
  auto ids = platform::active_displays();
  ASSERT_EQ(ids.size(), 1u);
  auto current = platform::current_mode(ids[0]);
  ASSERT_TRUE(current);
  EXPECT_FALSE(platform::set_mode_app_only(ids[0], *current));
  auto b = platform::display_bounds(ids[0]);
  EXPECT_EQ(b.w, 1280);
  EXPECT_EQ(b.h, 720);
  EXPECT_TRUE(qorl::platform::x11::restore_modes());
  EXPECT_EQ(platform::display_bounds(ids[0]).w, 1280);
}

TEST_F(X11Platform, PermissionsAreGrantedAndPromptsDoNothing) {
  EXPECT_TRUE(platform::screen_capture_allowed());
  EXPECT_TRUE(platform::accessibility_trusted());
  platform::request_screen_capture();
  platform::prompt_accessibility();
  EXPECT_TRUE(platform::screen_capture_allowed());
}

TEST_F(X11Platform, UserActivityWakesTheDisplay) {
  uint32_t assertion = 0;
  EXPECT_EQ(platform::declare_user_activity("kavro remote user", assertion), 0);
  // Repeated calls pass the id back in and keep succeeding.
  EXPECT_EQ(platform::declare_user_activity("kavro remote user", assertion), 0);
}

TEST_F(X11Platform, AVanishedServerGivesNothingAndDoesNotExit) {
  ASSERT_EQ(platform::active_displays().size(), 1u);  // the query connection is open
  const platform::DisplayId id = platform::main_display();
  server_->kill();
  // A parallel test's new server may take the freed display number; the
  // reconnect after the loss must not find it.
  ::setenv("DISPLAY", ":-1", 1);
  EXPECT_TRUE(platform::active_displays().empty());
  EXPECT_EQ(platform::main_display(), 0u);
  EXPECT_FALSE(platform::is_main(id));
  EXPECT_EQ(platform::display_bounds(id).w, 0);
  EXPECT_FALSE(platform::current_mode(id));
  EXPECT_FALSE(platform::all_modes(id));
  EXPECT_FALSE(platform::screen_capture_allowed());
  EXPECT_FALSE(platform::accessibility_trusted());
  uint32_t assertion = 0;
  EXPECT_NE(platform::declare_user_activity("kavro remote user", assertion), 0);
  auto err = platform::set_mode_app_only(id, platform::Mode{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->stage, platform::ModeSetError::Begin);
  EXPECT_TRUE(qorl::platform::x11::restore_modes());
}

TEST_F(X11Platform, NoServerAtAllGivesNothing) {
  server_->kill();
  ::setenv("DISPLAY", ":-1", 1);
  EXPECT_TRUE(platform::active_displays().empty());
  EXPECT_EQ(platform::main_display(), 0u);
  EXPECT_FALSE(platform::current_mode(1));
  EXPECT_FALSE(platform::all_modes(1));
  EXPECT_FALSE(platform::screen_capture_allowed());
  EXPECT_FALSE(platform::accessibility_trusted());
}

}  // namespace
