// The real binary on a private X display: the desktop layer's start-up lines.
#include <gtest/gtest.h>

#include "support/qorl_server.h"
#include "support/xserver.h"

namespace {

using testsupport::QorlServer;

TEST(DesktopStartup, DisplayLineAndNoOtherModesOnXvfb) {
  std::unique_ptr<testsupport::XServer> x;
  START_XVFB_OR_SKIP(x, 1920, 1080);
  QorlServer s({"--enable-resize", "--enable-basic-auth=false"}, {{"DISPLAY", x->display()}});
  ASSERT_TRUE(s.listening()) << s.log();
  std::string log = s.log();
  EXPECT_NE(log.find("INFO  qorl::mac] display 0: id "), std::string::npos) << log;
  EXPECT_NE(log.find(": 1920x1080 points, streaming 1920x1080\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN  qorl] dynamic resolution unavailable: the display offers no other modes\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("permission is missing"), std::string::npos) << log;
}

TEST(DesktopStartup, NoDisplaySaysSoAndEndsBeforeServing) {
  QorlServer s({"--enable-basic-auth=false"}, {{"DISPLAY", std::nullopt}}, false);
  auto ended = s.child().wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 1);
  const std::string log = ended->err;
  EXPECT_NE(log.find("ERROR qorl::x11] cannot open the X display: DISPLAY is not set\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR qorl] video init failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR qorl::mac] cannot open X display: DISPLAY is not set; set it to the X server's display "
                     "(such as :0)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
  // What to do on this system, and nothing about another's settings.
  EXPECT_EQ(log.find("System Settings"), std::string::npos) << log;
  EXPECT_EQ(log.find("Screen Recording"), std::string::npos) << log;
}

TEST(DesktopStartup, ADisplayThatDoesNotOpenIsNamedWithWhatToCheck) {
  const std::string gone = ":65000";  // far above what -displayfd hands out
  QorlServer s({"--enable-basic-auth=false"}, {{"DISPLAY", gone}}, false);
  auto ended = s.child().wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 1);
  const std::string log = ended->err;
  const std::string advice = "cannot open X display " + gone + ": is DISPLAY set and the X server running?";
  EXPECT_NE(log.find("ERROR qorl::mac] " + advice + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR qorl] video init failed: display 0 is not available for capture (" + advice + ")\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("System Settings"), std::string::npos) << log;
}

}  // namespace
