// The real binary streaming a private Xvfb to a WebSocket viewer: Video
// messages that agree with the hello, decoded by ffmpeg into the X content.
#include <cstdio>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/qorl_server.h"
#include "support/subprocess.h"
#include "support/video_checks.h"
#include "support/ws_viewer.h"
#include "support/xserver.h"

namespace {

using testsupport::QorlServer;
using testsupport::be32;
using testsupport::last_picture;
using testsupport::Viewer;

class Stream : public ::testing::TestWithParam<int> {};

TEST_P(Stream, ViewerSeesTheXContent) {
  std::unique_ptr<testsupport::XServer> x;
  START_XVFB_OR_SKIP(x, 320, 240);
  QorlServer server({"--enable-basic-auth=false", "--stripes", std::to_string(GetParam())},
                    {{"DISPLAY", x->display()}});
  ASSERT_TRUE(server.listening()) << server.log();
  EXPECT_TRUE(server.wait_log("capturing 320x240 @ 60 fps, preset ultrafast threads "));

  Viewer viewer(server.port());
  ASSERT_TRUE(viewer.ws.open());
  auto hello = viewer.ws.next_of("hello");
  ASSERT_TRUE(hello);
  viewer.hello = nlohmann::json::parse(*hello);
  EXPECT_EQ(viewer.hello["w"], 320);
  EXPECT_EQ(viewer.hello["h"], 240);
  ASSERT_TRUE(viewer.ws.send_text("v,1"));
  viewer.receive_for(std::chrono::milliseconds(500));

  auto set = testsupport::run({"/usr/bin/xsetroot", "-display", x->display(), "-solid", "#3366cc"});
  ASSERT_EQ(set.status, 0) << set.err;
  viewer.receive_for(std::chrono::milliseconds(1500));

  ASSERT_FALSE(viewer.seqs.empty());
  EXPECT_EQ(viewer.seqs.front(), 1u);
  for (size_t i = 1; i < viewer.seqs.size(); ++i) EXPECT_EQ(viewer.seqs[i], viewer.seqs[i - 1] + 1);

  const auto& stripes = viewer.hello["stripes"];
  ASSERT_EQ(viewer.units.size(), stripes.size());
  testsupport::TempDir dir;
  for (size_t s = 0; s < stripes.size(); ++s) {
    const int h = stripes[s][1].get<int>();
    auto rgb = last_picture(viewer.units[int(s)], 320, h, dir.path().string());
    ASSERT_FALSE(rgb.empty()) << "stripe " << s;
    for (size_t p = 0; p < rgb.size(); p += 3) {
      ASSERT_NEAR(rgb[p], 0x33, 4) << "stripe " << s << " pixel " << p / 3;
      ASSERT_NEAR(rgb[p + 1], 0x66, 4) << "stripe " << s << " pixel " << p / 3;
      ASSERT_NEAR(rgb[p + 2], 0xcc, 4) << "stripe " << s << " pixel " << p / 3;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stripes, Stream, ::testing::Values(1, 4));

}  // namespace
