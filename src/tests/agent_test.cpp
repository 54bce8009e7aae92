// The agent loop against the fake device API, in process, with a clock whose
// sleeps are recorded and skipped: the poll waits and back-off, the status
// lines, each request's answer, expiry, the disabled and removed states, and
// what an exit does to running requests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "devices/agent.h"
#include "support/fake_service.h"
#include "support/qorl_server.h"
#include "support/subprocess.h"

namespace kavro::devices::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeService;
using testing::eventually;

// Sleeps are noted and last a few real milliseconds, still cancellable.
class SkippingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(mutex_);
      slept_.push_back(d);
    }
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  std::vector<std::chrono::milliseconds> slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> slept_;
};

// Lines the event output wrote, without their time stamps.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  LineWriter writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      std::string l(line);
      if (l.starts_with("[")) l = l.substr(l.find("] ") + 2);
      if (l.ends_with("\n")) l.pop_back();
      lines.push_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};


class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : fake_(dir_.path()) {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    ::setenv("HOME", dir_.path().c_str(), 1);
  }

  // Starts the agent; `json` picks the JSON-line output.
  void start(bool json_lines = false, std::optional<store::CredentialStore> file = std::nullopt) {
    device_ = protocol::StoredDevice{"d1", "studio", fake_.url(), "tok"};
    auto events = json_lines ? json_events(file, lines_.writer())
                             : log_events(file, std::string(file ? REMOVED_FROM_FILE : REMOVED_FROM_STDIN),
                                          lines_.writer());
    exit_ = std::make_shared<ExitSignal>(pool_.get_executor());
    agent_ = std::make_unique<DeviceAgent>(std::get<std::shared_ptr<HttpClient>>(http_client(pool_.get_executor())), device_, "9.9.9",
                                           events, clock_, pool_.get_executor());
    done_ = boost::asio::co_spawn(boost::asio::make_strand(pool_), agent_->run(exit_), boost::asio::use_future);
  }
  // The exit code once the agent has ended.
  int finish(bool fire = true) {
    if (fire) exit_->fire();
    if (done_.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the agent did not end";
      return -1;
    }
    return done_.get();
  }
  std::vector<json> polls() const { return fake_.seen("/device-agent/requests?"); }
  std::vector<json> answers() const {
    std::vector<json> out;
    for (auto& r : fake_.seen("/device-agent/requests/")) {
      if (r["method"] == "POST") out.push_back(r);
    }
    return out;
  }
  json answer_to(const std::string& id) const {
    for (auto& r : answers()) {
      if (r["path"] == "/device-agent/requests/" + id + "/response") return json::parse(r["body"].get<std::string>());
    }
    return nullptr;
  }
  static std::vector<int> waits(const std::vector<json>& ps) {
    std::vector<int> out;
    for (auto& p : ps) out.push_back(std::stoi(p["path"].get<std::string>().substr(p["path"].get<std::string>().find('=') + 1)));
    return out;
  }

  testsupport::TempDir dir_;
  FakeService fake_;
  boost::asio::thread_pool pool_{4};
  std::shared_ptr<SkippingClock> clock_ = std::make_shared<SkippingClock>();
  Lines lines_;
  protocol::StoredDevice device_;
  std::shared_ptr<ExitSignal> exit_;
  std::unique_ptr<DeviceAgent> agent_;
  std::future<uint8_t> done_;
};

TEST_F(AgentTest, BackOffDoublesToThirtySecondsAndASuccessResetsIt) {
  fake_.script_polls(json::array({
      {{"status", 500}},
      {{"drop", true}},
      {{"status", 200}, {"body", "not json"}},
      {{"status", 404}},
      {{"status", 204}},
      {{"status", 200}, {"body", R"({"device":{"enabled":"yes"}})"}},
      {{"status", 200}, {"body", FakeService::poll_body(true)}},
      {{"status", 503}},
  }));
  start();
  // The ninth poll (wait 0 after the last failure) finds nothing and the tenth waits.
  ASSERT_TRUE(eventually([&] { return polls().size() >= 10; })) << polls().size();
  EXPECT_EQ(finish(), 0);
  std::vector<std::chrono::milliseconds> want{1s, 2s, 4s, 8s, 16s, 30s, 1s};
  EXPECT_EQ(clock_->slept(), want);
  EXPECT_EQ(waits(polls()), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 25, 0, 25}));
  for (auto& p : polls()) EXPECT_EQ(p["headers"]["Authorization"], "Bearer tok");
  EXPECT_EQ(lines_.get(), (std::vector<std::string>{"Connecting…", "Connected as \"studio\"",
                                                    "Disconnected, retrying…", "Connected as \"studio\"",
                                                    "Disconnected, retrying…"}));
}

TEST_F(AgentTest, EachRequestIsLoggedRunAndAnswered) {
  const std::string past = "2001-01-01T00:00:00Z";
  fake_.script_polls(json::array({
      {{"body", FakeService::poll_body(true, "r-info", {{"type", "info"}})}},
      {{"body", FakeService::poll_body(true, "r-unknown", {{"type", "reboot"}})}},
      {{"body", FakeService::poll_body(true, "r-late", {{"type", "info"}}, past)}},
      {{"body", FakeService::poll_body(true, "r-odd-expiry", {{"type", "list_dir"}, {"path", "/nonexistent-dir"}}, "soon")}},
      {{"body", FakeService::poll_body(true, "r-echo", {{"type", "exec"}, {"command", "echo hi"}})}},
      {{"body", FakeService::poll_body(true, "r-share", {{"type", "start_screen"}, {"pellmorUrl", "http://127.0.0.1:1"}})}},
      {{"body", FakeService::poll_body(true, "r-stop", {{"type", "stop_screen"}})}},
  }));
  start();
  ASSERT_TRUE(eventually([&] { return answers().size() >= 6; })) << answers().size();
  EXPECT_EQ(finish(), 0);

  const json info = answer_to("r-info");
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["result"]["appVersion"], "9.9.9");
  EXPECT_EQ(info["result"]["platform"], "linux");
  EXPECT_EQ(answer_to("r-unknown"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(answer_to("r-late"), nullptr);
  EXPECT_EQ(answer_to("r-odd-expiry"),
            json::parse(R"({"ok":false,"error":"ENOENT: no such file or directory, scandir '/nonexistent-dir'"})"));
  EXPECT_EQ(answer_to("r-echo"),
            json::parse(R"({"ok":true,"result":{"exitCode":0,"stdout":"hi\n","stderr":"","timedOut":false}})"));
  // A relay that cannot be reached: the whole chain comes back.
  const json share = answer_to("r-share");
  EXPECT_EQ(share["ok"], false);
  EXPECT_TRUE(share["error"].get<std::string>().starts_with("Could not reach Pellmor: ")) << share;
  EXPECT_EQ(answer_to("r-stop"), json::parse(R"({"ok":true,"result":{"stopped":true}})"));
  for (auto& a : answers()) {
    EXPECT_EQ(a["headers"]["Authorization"], "Bearer tok");
    EXPECT_EQ(a["headers"]["Content-Type"], "application/json");
  }
  // One log line per request that ran, in any order; none for the late one.
  auto got = lines_.get();
  std::multiset<std::string> logged(got.begin() + 2, got.end() - 1);
  EXPECT_EQ(logged, (std::multiset<std::string>{"info", "undefined", "ls: /nonexistent-dir", "exec: echo hi",
                                                "screen: share", "screen: stop"}));
}

TEST_F(AgentTest, ADisabledDeviceDropsRequestsAndSaysSoOnce) {
  fake_.script_polls(json::array({
      {{"body", FakeService::poll_body(false, "r-blocked", {{"type", "info"}})}},
      {{"body", FakeService::poll_body(false)}},
      {{"body", FakeService::poll_body(true, "r-ok", {{"type", "info"}})}},
  }));
  start();
  ASSERT_TRUE(eventually([&] { return answers().size() >= 1 && polls().size() >= 4; }));
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(answer_to("r-blocked"), nullptr);
  EXPECT_EQ(answer_to("r-ok")["ok"], true);
  EXPECT_EQ(lines_.get(),
            (std::vector<std::string>{"Connecting…",
                                      "Connected as \"studio\" (disabled in Settings > Devices; requests are blocked)",
                                      "Connected as \"studio\"", "info", "Disconnected, retrying…"}));
}

TEST_F(AgentTest, ExitAbortsRunningRequestsAndKillsTheirCommands) {
  const auto pidfile = dir_.path() / "pid";
  fake_.script_polls(json::array({
      {{"body", FakeService::poll_body(true, "r-long",
                                       json{{"type", "exec"}, {"command", "echo $$ > " + pidfile.string() + "; exec sleep 60"}})}},
  }));
  start();
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pidfile);
    int pid = 0;
    return static_cast<bool>(in >> pid);
  }));
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(answer_to("r-long"), nullptr);
  // The command's process is gone (killed, then reaped).
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 10s));
  EXPECT_EQ(lines_.get().back(), "Disconnected, retrying…");
}

TEST_F(AgentTest, ARemovalLetsRunningRequestsFinishAndEndsWithOne) {
  const auto file = dir_.path() / "device.json";
  std::ofstream(file) << "{}";
  fake_.script_polls(json::array({
      {{"body", FakeService::poll_body(true, "r-slow", {{"type", "exec"}, {"command", "sleep 1; echo done"}})}},
      {{"status", 401}, {"body", "whatever"}},
  }));
  start(false, store::CredentialStore(file));
  EXPECT_EQ(finish(false), 1);
  EXPECT_EQ(answer_to("r-slow")["result"]["stdout"], "done\n");
  EXPECT_FALSE(std::filesystem::exists(file));
  const auto got = lines_.get();
  EXPECT_EQ(got.back(), "This device was removed in Kavro. Local credentials deleted.");
  EXPECT_EQ(std::count(got.begin(), got.end(), "Disconnected, retrying…"), 0);
}

TEST_F(AgentTest, JsonLinesCarryEveryStatusAndTheRemoval) {
  fake_.script_polls(json::array({
      {{"body", FakeService::poll_body(true, "r1", {{"type", "info"}})}},
      {{"body", FakeService::poll_body(true)}},
      {{"status", 401}},
  }));
  start(true);
  EXPECT_EQ(finish(false), 1);
  EXPECT_EQ(lines_.get(),
            (std::vector<std::string>{
                R"({"paired":true,"connected":false,"enabled":true,"deviceId":"d1","name":"studio","type":"status"})",
                R"({"paired":true,"connected":true,"enabled":true,"deviceId":"d1","name":"studio","type":"status"})",
                R"({"paired":false,"connected":false,"enabled":true,"deviceId":null,"name":null,"type":"status"})",
                R"({"type":"revoked"})"}));
}

class AgentAnswerFailure : public AgentTest, public ::testing::WithParamInterface<const char*> {};

// Whatever the answer meets, it is sent once: a refusal, or a connection
// dropped without a reply (after other exchanges, whose connections could
// have been kept for it).
TEST_P(AgentAnswerFailure, IsNeitherReportedNorRetried) {
  fake_.script_respond(json::parse(GetParam()));
  fake_.script_polls(json::array({{{"body", FakeService::poll_body(true)}},
                                  {{"body", FakeService::poll_body(true, "r1", {{"type", "info"}})}}}));
  start();
  ASSERT_TRUE(eventually([&] { return answers().size() >= 1 && polls().size() >= 3; })) << json(fake_.seen()).dump() << json(lines_.get()).dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_EQ(lines_.get(), (std::vector<std::string>{"Connecting…", "Connected as \"studio\"", "info",
                                                    "Disconnected, retrying…"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, AgentAnswerFailure, ::testing::Values(R"({"status":500})", R"({"drop":true})"));

}  // namespace
}  // namespace kavro::devices::agent
