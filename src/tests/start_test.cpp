// `kavro devices start` as a user runs it, against the fake device API: its
// refusals, the ways it is stopped (none leaves a command it ran behind),
// a removal, and the JSON lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "devices/credentials.h"
#include "devices/operations.h"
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

// This process's children now, collected or not.
std::set<int> children() {
  std::set<int> out;
  const int self = ::getpid();
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) out.insert(pid);
    }
    ::closedir(d);
  }
  return out;
}

// While it lives, processes orphaned below this one become its children,
// so that a test sees what a program it ran left behind.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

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

// Twelve writes stuck on named pipes nobody opens hold neither the polling
// nor the end: a command asked for after them is fetched and answered, and
// SIGTERM still ends the agent at once with 0, leaving no process behind.
TEST_F(StartTest, StuckFileWritesHoldNeitherPollingNorTheEnd) {
  const Subreaper subreaper;
  write_credentials(fake_);
  json polls = json::array();
  for (int i = 0; i < 12; ++i) {
    const auto fifo = dir_.path() / ("pipe" + std::to_string(i));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    polls.push_back({{"body", FakeService::poll_body(true, "r-pipe" + std::to_string(i),
                                                     {{"type", "write_file"}, {"path", fifo.string()}, {"contentBase64", "aGk="}})}});
  }
  polls.push_back({{"body", FakeService::poll_body(true, "r-exec", {{"type", "exec"}, {"command", "echo after"}})}});
  fake_.script_polls(polls);
  const std::set<int> before = children();
  testsupport::Child agent(argv({}), env_);
  const auto answered = [&] { return !fake_.seen("/device-agent/requests/r-exec/response").empty(); };
  ASSERT_TRUE(eventually(answered, 30s)) << "the command after the stuck writes was never answered";
  const json answer = json::parse(fake_.seen("/device-agent/requests/r-exec/response")[0]["body"].get<std::string>());
  EXPECT_EQ(answer["result"]["stdout"], "after\n") << answer;

  const auto signalled = std::chrono::steady_clock::now();
  agent.kill(SIGTERM);
  auto r = agent.wait(10s);
  ASSERT_TRUE(r) << "the agent waits for its stuck writes";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  RecordProperty("sigterm_to_exit_ms", static_cast<int>(took.count()));
  EXPECT_EQ(r->status, 0) << r->err;
  EXPECT_TRUE(r->out.ends_with("] Disconnected, retrying…\n")) << r->out;
  EXPECT_TRUE(fake_.seen("/device-agent/requests/r-pipe").empty()) << "an abandoned write was answered";
  // Anything the agent started and left would have come to this process.
  EXPECT_TRUE(eventually([&] { return children() == before; }, 10s));
}

// A write as large as the poll carries it whole: 20 MiB, 27 MB of base64.
TEST_F(StartTest, ALargeWriteArrivesByteForByte) {
  write_credentials(fake_);
  std::string bytes(20u << 20, '\0');
  std::mt19937_64 random(37);
  for (char& c : bytes) c = static_cast<char>(random());
  const std::string encoded = kavro::devices::operations::encode_base64(bytes);
  const auto target = dir_.path() / "big" / "blob.bin";
  fake_.script_polls(json::array({{{"body", FakeService::poll_body(true, "r-big",
                                                                 {{"type", "write_file"}, {"path", target.string()}, {"contentBase64", encoded}})}}}));
  testsupport::Child agent(argv({}), env_);
  ASSERT_TRUE(eventually([&] { return !fake_.seen("/device-agent/requests/r-big/response").empty(); }, 60s));
  const json answer = json::parse(fake_.seen("/device-agent/requests/r-big/response")[0]["body"].get<std::string>());
  EXPECT_EQ(answer, (json{{"ok", true}, {"result", {{"path", target.string()}, {"size", bytes.size()}}}}));
  std::ifstream in(target, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written.size(), bytes.size());
  EXPECT_TRUE(written == bytes) << "the file differs from what was sent";
  agent.kill(SIGTERM);
  auto r = agent.wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->err;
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
