// `kavro devices start` as a user runs it, against the fake device API: its
// refusals, the ways it is stopped (none leaves a command it ran behind),
// a removal, and the JSON lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devices/credentials.h"
#include "support/fake_service.h"
#include "support/qorl_server.h"
#include "support/subprocess.h"

namespace kavro::devices {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeService;
using testing::eventually;


int read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class StartTest : public ::testing::Test {
 protected:
  StartTest() : fake_(dir_.path()) {
    env_["HOME"] = dir_.path().string();
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "KAVRO_API_URL"}) env_[v] = std::nullopt;
  }
  std::string credentials_line(const std::string& url) const {
    return json{{"deviceId", "d1"}, {"name", "desk"}, {"apiBaseUrl", url}, {"token", "tok"}}.dump() + "\n";
  }
  void write_credentials(const FakeService& fake) const {
    std::filesystem::create_directories(config_);
    std::ofstream(config_ / "device.json") << credentials_line(fake.url());
  }
  std::vector<std::string> argv(std::vector<std::string> words) const {
    words.insert(words.begin(), {KAVRO_BIN, "devices", "--config-dir", config_.string(), "start"});
    return words;
  }

  testsupport::TempDir dir_;
  FakeService fake_;
  std::filesystem::path config_ = dir_.path() / "config";
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(StartTest, RefusalsBeforeAnythingIsSent) {
  testsupport::RunOptions o;
  o.env = env_;
  auto unpaired = testsupport::run(argv({}), o);
  EXPECT_EQ(unpaired.status, 1);
  EXPECT_EQ(unpaired.err, "error: This machine is not paired. Run `kavro devices pair <code>` first.\n");

  const struct {
    std::string input;
    std::string err;
  } cases[] = {
      {"", "error: Credentials on stdin are not valid: "},
      {"{\"deviceId\":1}\n", "error: Credentials on stdin are not valid: "},
      {credentials_line("http://example.com"),
       "error: The API URL must use https:// (http:// only for localhost).\n"},
      {credentials_line("not a url"), "error: Invalid API URL: not a url\n"},
  };
  for (const auto& c : cases) {
    o.input = c.input;
    auto r = testsupport::run(argv({"--credentials-stdin"}), o);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake_.seen("/device-agent/").empty());
  EXPECT_FALSE(std::filesystem::exists(config_));
}

TEST_F(StartTest, OneLineOfCredentialsRunsUntilTheInputEnds) {
  testsupport::RunOptions o;
  o.env = env_;
  o.input = credentials_line(fake_.url() + "/");
  auto r = testsupport::run(argv({"--credentials-stdin"}), o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("] Connecting…\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(config_));
}

// Before the credentials have come there is nothing to wind down: SIGTERM
// and Ctrl-C end the process as they would any program.
TEST_F(StartTest, ASignalWhileCredentialsAreAwaitedEndsTheProcess) {
  for (const int signal : {SIGTERM, SIGINT}) {
    testsupport::Child agent(argv({"--credentials-stdin"}), env_);
    std::this_thread::sleep_for(300ms);  // reading its standard input by now
    agent.kill(signal);
    auto r = agent.wait(10s);
    ASSERT_TRUE(r) << "still waiting for its credentials after signal " << signal;
    EXPECT_EQ(r->signal, signal) << r->err;
    EXPECT_EQ(r->out, "");
  }
  EXPECT_TRUE(fake_.seen("/device-agent/").empty());
}

// SIGTERM, Ctrl-C and the end of standard input each end the agent with 0
// while a command runs: the command and its own child are killed and
// nothing is answered.
TEST_F(StartTest, EveryWayOfStoppingKillsRunningCommands) {
  const struct {
    std::string name;
    int signal;  // 0: close standard input
  } ways[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"end of input", 0}};
  for (const auto& way : ways) {
    // A service of its own each time: the last agent's abandoned poll may
    // still be held open by the previous one.
    const auto dir = dir_.path() / way.name;
    std::filesystem::create_directories(dir);
    FakeService fake(dir);
    write_credentials(fake);
    const auto shell_pid = dir_.path() / (way.name + ".sh");
    const auto child_pid = dir_.path() / (way.name + ".child");
    const std::string command = "echo $$ > '" + shell_pid.string() + "'; sleep 60 & echo $! > '" +
                                child_pid.string() + "'; wait";
    fake.script_polls(json::array(
        {{{"body", FakeService::poll_body(true, "r-" + way.name, json{{"type", "exec"}, {"command", command}})}}}));
    testsupport::Child agent(way.signal ? argv({}) : argv({"--credentials-stdin"}), env_);
    if (!way.signal) agent.write_stdin(credentials_line(fake.url()));
    ASSERT_TRUE(eventually([&] { return alive(read_pid(child_pid)); })) << way.name;
    const int shell = read_pid(shell_pid), child = read_pid(child_pid);
    if (way.signal) {
      agent.kill(way.signal);
    } else {
      agent.close_stdin();
    }
    auto r = agent.wait(20s);
    ASSERT_TRUE(r) << way.name;
    EXPECT_EQ(r->status, 0) << way.name << r->err;
    EXPECT_NE(r->out.find("] exec: echo"), std::string::npos) << r->out;
    EXPECT_TRUE(r->out.ends_with("] Disconnected, retrying…\n")) << r->out;
    EXPECT_TRUE(eventually([&] { return !alive(shell) && !alive(child); }, 10s)) << way.name;
    EXPECT_TRUE(fake.seen("/device-agent/requests/r-").empty()) << way.name;
  }
  EXPECT_TRUE(std::filesystem::exists(config_ / "device.json"));
}

TEST_F(StartTest, ARemovalDeletesTheFileAndEndsWithOne) {
  for (const bool json_lines : {false, true}) {
    write_credentials(fake_);
    fake_.script_polls(json::array({{{"body", FakeService::poll_body(true)}}, {{"status", 401}}}));
    testsupport::RunOptions o;
    o.env = env_;
    auto r = testsupport::run(json_lines ? argv({"--json"}) : argv({}), o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(config_ / "device.json"));
    if (json_lines) {
      EXPECT_EQ(r.out,
                "{\"paired\":true,\"connected\":false,\"enabled\":true,\"deviceId\":\"d1\",\"name\":\"desk\",\"type\":\"status\"}\n"
                "{\"paired\":true,\"connected\":true,\"enabled\":true,\"deviceId\":\"d1\",\"name\":\"desk\",\"type\":\"status\"}\n"
                "{\"paired\":false,\"connected\":false,\"enabled\":true,\"deviceId\":null,\"name\":null,\"type\":\"status\"}\n"
                "{\"type\":\"revoked\"}\n");
    } else {
      EXPECT_TRUE(r.out.ends_with("] This device was removed in Kavro. Local credentials deleted.\n")) << r.out;
      EXPECT_NE(r.out.find("] Connected as \"desk\"\n"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace kavro::devices
