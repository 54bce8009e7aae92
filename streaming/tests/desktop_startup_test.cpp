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

TEST(DesktopStartup, NoDisplaySaysSoAndServesAnyway) {
  QorlServer s({"--enable-basic-auth=false"});
  ASSERT_TRUE(s.listening());
  EXPECT_NE(s.log().find("ERROR qorl::x11] cannot open the X display: DISPLAY is not set\n"), std::string::npos);
  EXPECT_EQ(testsupport::curl({s.url("/healthz")}).out, "ok");
}

}  // namespace
