// The screen share's slot against the fake relay: a start reuses or replaces
// the share by its rules, a failed start leaves nothing, a stop and the watch
// end the share and its child; and, end to end, `kavro devices start` shares
// a private Xvfb through the relay to curl and a WebSocket viewer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devices/screen.h"
#include "support/fake_relay.h"
#include "support/fake_service.h"
#include "support/qorl_server.h"
#include "support/subprocess.h"
#include "support/ws_viewer.h"
#include "support/xserver.h"

namespace kavro::devices::screen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::FakeRelay;
using testing::FakeService;
using Outcome = std::variant<nlohmann::ordered_json, Error>;

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class ScreenTest : public ::testing::Test {
 protected:
  ScreenTest() : relay_(dir_.path()) {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  }

  // A stand-in for the streaming command: notes its pid, listens on its
  // port, logs the captured size and runs until its standard input ends.
  CommandBuilder fake_child() const {
    const std::string pids = (dir_.path() / "pids").string();
    return [pids](uint16_t port, const std::string& hosts) -> std::variant<child::Command, Error> {
      auto built = qorl_command(port, hosts);
      if (auto* error = std::get_if<Error>(&built)) return *error;
      child::Command command = std::get<child::Command>(std::move(built));
      command.program = "/bin/sh";
      command.args = {"-c",
                      "echo $$ >> '" + pids +
                          "'; exec python3 -c '\n"
                          "import socket, sys\n"
                          "s = socket.create_server((\"127.0.0.1\", int(sys.argv[1])))\n"
                          "print(\"capturing 640x480 @ 30 fps, preset ultrafast threads 2\", file=sys.stderr, flush=True)\n"
                          "sys.stdin.read()\n"
                          "' \"$1\"",
                      "fake-qorl", std::to_string(port)};
      return command;
    };
  }
  std::vector<int> pids() const {
    std::ifstream in(dir_.path() / "pids");
    std::vector<int> out;
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  void make(std::chrono::milliseconds idle = Screen::IDLE) {
    screen_ = std::make_shared<Screen>(std::get<std::shared_ptr<HttpClient>>(http_client(pool_.get_executor())), pool_.get_executor(),
                                       fake_child(), idle, [](std::string_view) {});
  }
  Outcome start(const std::string& url, std::optional<std::string> token = std::nullopt) {
    return boost::asio::co_spawn(boost::asio::make_strand(pool_), screen_->start(url, std::move(token)),
                                 boost::asio::use_future)
        .get();
  }
  void stop() {
    boost::asio::co_spawn(boost::asio::make_strand(pool_), screen_->stop(), boost::asio::use_future).get();
  }
  size_t acquires() const { return relay_.seen("acquire").size(); }
  std::string public_url() const { return "http://127.0.0.1:" + std::to_string(relay_.public_port()); }
  json result(bool authenticated) const {
    return {{"url", public_url()}, {"authenticated", authenticated}, {"width", 640}, {"height", 480}};
  }
  static json ok(const Outcome& o) {
    if (auto* e = std::get_if<Error>(&o)) return {{"error", e->joined()}};
    return json::parse(std::get<nlohmann::ordered_json>(o).dump());
  }

  testsupport::TempDir dir_;
  FakeRelay relay_;
  boost::asio::thread_pool pool_{4};
  std::shared_ptr<Screen> screen_;
};

TEST_F(ScreenTest, AStartReusesTheShareOrReplacesItByItsRules) {
  make();
  const std::string url = relay_.url();
  EXPECT_EQ(ok(start(url)), result(false));
  EXPECT_EQ(ok(start(url)), result(false));  // reused: no new tunnel, no new child
  EXPECT_EQ(acquires(), 1u);
  EXPECT_EQ(pids().size(), 1u);

  // A token where the share had none: a new share, the old child killed.
  EXPECT_EQ(ok(start(url, "")), result(true));
  EXPECT_EQ(acquires(), 2u);
  ASSERT_EQ(pids().size(), 2u);
  EXPECT_TRUE(eventually([&] { return !alive(pids()[0]); }, 10s));
  // No token after an authenticated share: reused, still authenticated.
  EXPECT_EQ(ok(start(url)), result(true));
  EXPECT_EQ(acquires(), 2u);
  // Another relay URL, even one only a slash longer: replaced.
  EXPECT_EQ(ok(start(url + "/")), result(false));
  EXPECT_EQ(acquires(), 3u);
  ASSERT_EQ(pids().size(), 3u);
  EXPECT_TRUE(eventually([&] { return !alive(pids()[1]); }, 10s));
  EXPECT_TRUE(alive(pids()[2]));

  // The child dies: the next start replaces the share.
  ::kill(pids()[2], SIGKILL);
  EXPECT_TRUE(eventually([&] { return ok(start(url + "/")) == result(false) && acquires() == 4u; }, 10s));
  EXPECT_EQ(pids().size(), 4u);
  stop();
  EXPECT_TRUE(eventually([&] { return !alive(pids()[3]); }, 10s));
}

TEST_F(ScreenTest, AFailedStartLeavesTheSlotEmpty) {
  make();
  const std::string url = relay_.url();
  EXPECT_EQ(ok(start(url)), result(false));
  relay_.script_acquire(403, "  denied \n");
  EXPECT_EQ(ok(start(url + "/")), json({{"error", "Pellmor refused the tunnel with HTTP 403: denied"}}));
  // The working share of the other URL went too.
  EXPECT_TRUE(eventually([&] { return !alive(pids()[0]); }, 10s));
  relay_.script_acquire(200, R"({"token":"t","hostname":"127.0.0.1","control_port":{control},"url":"127.0.0.1:{public}"})");
  EXPECT_EQ(ok(start(url)), result(false));
  EXPECT_EQ(acquires(), 3u);
  stop();
  stop();  // nothing left to stop
}

TEST_F(ScreenTest, TheWatchEndsAnIdleShare) {
  make(1s);
  EXPECT_EQ(ok(start(relay_.url())), result(false));
  ASSERT_EQ(pids().size(), 1u);
  EXPECT_TRUE(eventually([&] { return !alive(pids()[0]); }, 10s));
  EXPECT_EQ(ok(start(relay_.url())), result(false));
  EXPECT_EQ(acquires(), 2u);
}

TEST(ScreenResult, KeysInOrderAndNullsWithoutASize) {
  EXPECT_EQ(share_result("https://x", Size{1920, 1080}, true).dump(),
            R"({"url":"https://x","authenticated":true,"width":1920,"height":1080})");
  EXPECT_EQ(share_result("http://y", std::nullopt, false).dump(),
            R"({"url":"http://y","authenticated":false,"width":null,"height":null})");
}

// `kavro devices start` on the display, asked by the service to share the
// screen through the relay.
std::unique_ptr<testsupport::Child> share_through(const FakeRelay& relay, const FakeService& service,
                                                  const std::filesystem::path& dir, const std::string& display) {
  const auto config = dir / "config";
  std::filesystem::create_directories(config);
  std::ofstream(config / "device.json")
      << json{{"deviceId", "d1"}, {"name", "desk"}, {"apiBaseUrl", service.url()}, {"token", "tok"}}.dump();
  service.script_polls(json::array({{{"body", FakeService::poll_body(true, "share", json{{"type", "start_screen"},
                                                                                         {"pellmorUrl", relay.url()}})}}}));
  return std::make_unique<testsupport::Child>(
      std::vector<std::string>{KAVRO_BIN, "devices", "--config-dir", config.string(), "start"},
      std::map<std::string, std::optional<std::string>>{{"DISPLAY", display},
                                                        {"HOME", dir.string()},
                                                        {"http_proxy", std::nullopt},
                                                        {"HTTP_PROXY", std::nullopt},
                                                        {"QORL_LOG_STYLE", "never"}});
}

// Streaming children serving the relay's public address, by their command line.
int streaming_children(int public_port) {
  auto r = testsupport::run({"/usr/bin/pgrep", "-c", "-f", "allowed-hosts=127.0.0.1:" + std::to_string(public_port)});
  return std::atoi(r.out.c_str());
}

// An agent on a private Xvfb with the fake service and relay, asked at once
// to share the screen.
class ScreenShare : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(x_, 320, 240);
    std::filesystem::create_directories(dir_.path() / "service");
    std::filesystem::create_directories(dir_.path() / "relay");
    service_ = std::make_unique<FakeService>(dir_.path() / "service");
    relay_ = std::make_unique<FakeRelay>(dir_.path() / "relay");
    agent_ = share_through(*relay_, *service_, dir_.path(), x_->display());
  }

  std::unique_ptr<testsupport::XServer> x_;
  testsupport::TempDir dir_;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<FakeRelay> relay_;
  std::unique_ptr<testsupport::Child> agent_;
};

// The whole path: the service asks for the screen, the agent answers with the
// relay's public URL and the Xvfb size, and the relay's public port reaches
// the streaming child: its health check and a viewer's hello and video.
TEST_F(ScreenShare, AViewerReachesTheChildThroughTheRelay) {
  FakeService& service = *service_;
  FakeRelay& relay = *relay_;
  testsupport::Child& agent = *agent_;
  json answer;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& r : service.seen("/device-agent/requests/share/response")) answer = json::parse(r["body"].get<std::string>());
        return !answer.is_null();
      },
      40s));
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.public_port());
  EXPECT_EQ(answer, json::parse(R"({"ok":true,"result":{"url":")" + url +
                                R"(","authenticated":false,"width":320,"height":240}})"));

  auto health = testsupport::curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", url + "/healthz"});
  EXPECT_EQ(health.out, "200");
  // A viewer through the relay gets the hello and video that decodes to the screen.
  ASSERT_EQ(testsupport::run({"/usr/bin/xsetroot", "-display", x_->display(), "-solid", "#3366cc"}).status, 0);
  testsupport::Viewer viewer(static_cast<uint16_t>(relay.public_port()));
  ASSERT_TRUE(viewer.ws.open());
  auto hello = viewer.ws.next_of("hello", 10s);
  ASSERT_TRUE(hello);
  viewer.hello = json::parse(*hello);
  EXPECT_EQ(viewer.hello["w"], 320);
  ASSERT_TRUE(viewer.ws.send_text("v,1"));
  viewer.receive_for(2s);
  ASSERT_FALSE(viewer.units.empty());
  const int h = viewer.hello["stripes"][0][1].get<int>();
  auto rgb = testsupport::last_picture(viewer.units[0], 320, h, dir_.path().string());
  ASSERT_FALSE(rgb.empty());
  EXPECT_NEAR(rgb[0], 0x33, 4);
  EXPECT_NEAR(rgb[2], 0xcc, 4);
  viewer.ws.close();

  agent.kill(SIGTERM);
  auto ended = agent.wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0) << ended->err;
  EXPECT_NE(ended->err.find("[qorl] "), std::string::npos) << ended->err;
  // The child went with the share: nothing answers on the relay's public port any more.
  auto after = testsupport::curl({"-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", url + "/healthz"});
  EXPECT_NE(after.out, "200");
  EXPECT_EQ(streaming_children(relay.public_port()), 0);
}

// An agent killed outright cannot stop its share: the child notices that its
// standard input ended and exits by itself.
TEST_F(ScreenShare, TheChildEndsWhenTheAgentIsKilled) {
  FakeService& service = *service_;
  FakeRelay& relay = *relay_;
  testsupport::Child& agent = *agent_;
  ASSERT_TRUE(eventually([&] { return !service.seen("/device-agent/requests/share/response").empty(); }, 40s));
  EXPECT_EQ(streaming_children(relay.public_port()), 1);
  agent.kill(SIGKILL);
  ASSERT_TRUE(agent.wait(10s));
  EXPECT_TRUE(eventually([&] { return streaming_children(relay.public_port()) == 0; }, 20s));
}

}  // namespace
}  // namespace kavro::devices::screen
