// The streaming child of a screen share from the agent's side: the size read
// from its log, the command it is started with, fake children (shell scripts
// and a Python listener) for every way a start ends, and the real
// `kavro qorl` on a private Xvfb.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "devices/streaming_child.h"
#include "support/fake_service.h"
#include "support/process_state.h"
#include "support/env.h"
#include "support/qorl_server.h"
#include "support/xserver.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavro::devices::Error;
using kavro::devices::LineWriter;
using kavro::devices::child::Command;
using kavro::devices::child::ExitStatus;
using kavro::devices::child::Stdio;
using kavro::devices::screen::CommandBuilder;
using kavro::devices::screen::Size;
using kavro::devices::screen::Spawned;
using Outcome = std::variant<Spawned, Error>;

using kavro::devices::testing::eventually;
using kavro::devices::testing::process_dead;

// What the agent would have written to its standard error.
class CapturedLog {
 public:
  LineWriter writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A child listening on its port ($1), that logs `$3` after `$2` seconds and
// then runs until its standard input ends.
const std::string LISTENER =
    "exec python3 -c '\n"
    "import os, socket, sys, time\n"
    "s = socket.create_server((\"127.0.0.1\", int(sys.argv[1])))\n"
    "stop = os.environ.get(\"KAVRO_QORL_STOP_WITH_AGENT\", \"unset\")\n"
    "print(\"stop with agent: \" + stop, file=sys.stderr, flush=True)\n"
    "time.sleep(float(sys.argv[2]))\n"
    "print(sys.argv[3], file=sys.stderr, flush=True)\n"
    "sys.stdin.read()\n"
    "' \"$1\" ";
const std::string SIZE_LINE = "capturing 640x480 @ 30 fps, preset ultrafast threads 2";

// The real command with the program swapped for a shell script, which gets
// the port as $1; its streams, environment and kill on drop stay the real ones.
CommandBuilder fake_child(std::string script) {
  return [script](uint16_t port, const std::string& hosts) -> std::variant<Command, Error> {
    auto built = kavro::devices::screen::qorl_command(port, hosts);
    if (auto* error = std::get_if<Error>(&built)) return *error;
    Command command = std::get<Command>(std::move(built));
    command.program = "/bin/sh";
    command.args = {"-c", script, "fake-qorl", std::to_string(port)};
    return command;
  };
}

// The start as a task of its own: co_spawn wants a result it can make empty.
asio::awaitable<std::optional<Outcome>> start_task(CommandBuilder builder, std::string hosts, LineWriter log) {
  auto starting = kavro::devices::screen::spawn_qorl(std::move(builder), std::move(hosts), std::move(log));
  co_return co_await std::move(starting);
}

// The agent's runtime: a multi-threaded pool, with the start on a strand.
class StreamingChild : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavro-child-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Outcome start(CommandBuilder builder, std::string hosts = "abc.relay.example") {
    auto task = start_task(std::move(builder), std::move(hosts), log_.writer());
    auto future = asio::co_spawn(asio::make_strand(pool_), std::move(task), asio::use_future);
    return std::move(*future.get());
  }

  std::string error_of(CommandBuilder builder) {
    Outcome outcome = start(std::move(builder));
    if (auto* error = std::get_if<Error>(&outcome)) return error->joined();
    ADD_FAILURE() << "the start succeeded";
    return {};
  }

  // The PID a script wrote to "pid" in the test's folder.
  std::optional<pid_t> written_pid() {
    std::ifstream in(dir_ / "pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
  }

  fs::path dir_;
  CapturedLog log_;
  asio::thread_pool pool_{4};  // last member: joined first, while the log still exists
};

}  // namespace

TEST(CapturedSize, ReadsTheFirstWordAfterCapturing) {
  const std::pair<std::string, std::optional<Size>> cases[] = {
      {"capturing 640x480 @ 30 fps, preset ultrafast threads 2", Size{640, 480}},
      {"2026-12-17T14:00:00Z INFO qorl::video: capturing 1920x1080 @ 60 fps, preset fast threads 4", Size{1920, 1080}},
      {"capturing display 1 with X11 at 1280x720", std::nullopt},
      {"capturing 1920X1080 @ 30 fps", std::nullopt},
      {"capturing x1080 @ 30 fps", std::nullopt},
      {"capturing 1920x @ 30 fps", std::nullopt},
      {"capturing 1920 @ 30 fps", std::nullopt},
      {"capturing 4294967295x1", Size{4294967295u, 1}},
      {"capturing 4294967296x1", std::nullopt},
      {"capturing 1x99999999999999999999", std::nullopt},
      {"capturing +640x+480 @ 30 fps", Size{640, 480}},
      {"capturing ++640x480", std::nullopt},
      {"capturing +x480", std::nullopt},
      {"capturing -640x480", std::nullopt},
      {"capturing 00640x0480", Size{640, 480}},
      {"capturing 800x600x3", std::nullopt},
      {"capturing 800x600@30", std::nullopt},
      {"capturing  \t 800x600 @ 30", Size{800, 600}},
      {"capturing 800x600\u00a0@ 30", Size{800, 600}},
      {"capturing 800x600", Size{800, 600}},
      {"capturing capturing 800x600", std::nullopt},
      {"capturing ", std::nullopt},
      {"capturing", std::nullopt},
      {"Capturing 640x480", std::nullopt},
      {"recapturing 640x480", Size{640, 480}},
      {"no size here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(kavro::devices::screen::captured_size(line), expected);
  }
}

TEST(StreamingChildStatus, TextsNameTheCodeOrTheSignal) {
  const std::pair<ExitStatus, std::string> cases[] = {
      {{0, 0, false}, "exit status: 0"},
      {{3, 0, false}, "exit status: 3"},
      {{std::nullopt, 9, false}, "signal: 9 (SIGKILL)"},
      {{std::nullopt, 15, false}, "signal: 15 (SIGTERM)"},
      {{std::nullopt, 11, true}, "signal: 11 (SIGSEGV) (core dumped)"},
      {{std::nullopt, 6, true}, "signal: 6 (SIGABRT) (core dumped)"},
      {{std::nullopt, 31, false}, "signal: 31 (SIGSYS)"},
      {{std::nullopt, 40, false}, "signal: 40"},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(kavro::devices::screen::exit_status_text(status), expected);
}

TEST(StreamingChildCommand, RunsThisProgramAsTheStreamingCommand) {
  auto built = kavro::devices::screen::qorl_command(43210, "abc.relay.example");
  ASSERT_TRUE(std::holds_alternative<Command>(built)) << std::get<Error>(built).joined();
  const Command& command = std::get<Command>(built);
  EXPECT_EQ(command.program, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(command.args, (std::vector<std::string>{"qorl", "--addr=127.0.0.1", "--port=43210",
                                                    "--allowed-hosts=abc.relay.example", "--enable-basic-auth=false",
                                                    "--file-transfers=none", "--audio-enabled=false",
                                                    "--microphone-enabled=false"}));
  EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{{"KAVRO_QORL_STOP_WITH_AGENT", "1"}}));
  EXPECT_EQ(command.cwd, std::nullopt);
  EXPECT_EQ(command.in, Stdio::Pipe);
  EXPECT_EQ(command.out, Stdio::Null);
  EXPECT_EQ(command.err, Stdio::Pipe);
  EXPECT_FALSE(command.own_group);
  EXPECT_TRUE(command.kill_on_drop);
}

TEST_F(StreamingChild, ChildThatEndsDuringTheStartIsReportedWithItsLastLines) {
  struct Case {
    std::string script;
    std::string error;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"echo first >&2; echo second >&2; exit 3", "Screen sharing stopped (exit status: 3): first\nsecond",
       {"[qorl] first\n", "[qorl] second\n"}},
      {"for l in a b c d e; do echo $l >&2; done; exit 1", "Screen sharing stopped (exit status: 1): c\nd\ne",
       {"[qorl] a\n", "[qorl] b\n", "[qorl] c\n", "[qorl] d\n", "[qorl] e\n"}},
      {"echo one >&2; kill -9 $$", "Screen sharing stopped (signal: 9 (SIGKILL)): one", {"[qorl] one\n"}},
      {"printf 'crlf\\r\\n' >&2; exit 0", "Screen sharing stopped (exit status: 0): crlf", {"[qorl] crlf\n"}},
      {"printf 'bad \\377 byte\\n' >&2; exit 2", "Screen sharing stopped (exit status: 2): bad \xEF\xBF\xBD byte",
       {"[qorl] bad \xEF\xBF\xBD byte\n"}},
      {"printf 'no line end' >&2; exit 4", "Screen sharing stopped (exit status: 4): no line end",
       {"[qorl] no line end\n"}},
      {"exit 0", "Screen sharing stopped (exit status: 0): ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const size_t before = log_.lines().size();
    EXPECT_EQ(error_of(fake_child(c.script)), c.error);
    auto lines = log_.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.log);
  }
}

TEST_F(StreamingChild, CommandThatCannotStartOrBeBuiltIsReported) {
  CommandBuilder missing = [](uint16_t port, const std::string& hosts) -> std::variant<Command, Error> {
    auto built = kavro::devices::screen::qorl_command(port, hosts);
    std::get<Command>(built).program = "/no/such/kavro";
    return built;
  };
  EXPECT_EQ(error_of(missing), "Could not start screen sharing: No such file or directory (os error 2)");
  CommandBuilder failing = [](uint16_t, const std::string&) -> std::variant<Command, Error> {
    return Error::message("Permission denied (os error 13)").context("Could not find the Kavro CLI");
  };
  EXPECT_EQ(error_of(failing), "Could not find the Kavro CLI: Permission denied (os error 13)");
}

TEST_F(StreamingChild, ChildThatNeverListensTimesOutAndIsKilled) {
  const std::string script = "echo $$ > '" + (dir_ / "pid").string() + "'; echo waiting >&2; exec sleep 120";
  EXPECT_EQ(error_of(fake_child(script)), "Screen sharing did not start in time");
  auto pid = written_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(eventually([&] { return process_dead(*pid); }));
  EXPECT_TRUE(log_.has("[qorl] waiting\n"));
}

TEST_F(StreamingChild, ListeningChildGivesItsPortAndSize) {
  Outcome outcome = start(fake_child(LISTENER + "0 '" + SIZE_LINE + "'"));
  ASSERT_TRUE(std::holds_alternative<Spawned>(outcome)) << std::get<Error>(outcome).joined();
  Spawned& spawned = std::get<Spawned>(outcome);
  EXPECT_EQ(spawned.size, (Size{640, 480}));
  EXPECT_NE(spawned.port, 0);
  auto state = spawned.child.try_wait();
  ASSERT_TRUE(std::holds_alternative<std::optional<ExitStatus>>(state));
  EXPECT_EQ(std::get<std::optional<ExitStatus>>(state), std::nullopt);
  EXPECT_TRUE(log_.has("[qorl] stop with agent: 1\n"));
  EXPECT_TRUE(log_.has("[qorl] " + SIZE_LINE + "\n"));

  // Dropping the child object kills the child.
  const pid_t pid = spawned.child.pid();
  outcome = Error::message("dropped");
  EXPECT_TRUE(eventually([&] { return process_dead(pid); }));
}

TEST_F(StreamingChild, SizeLoggedLaterThanASecondAfterReadinessIsNotKept) {
  Outcome outcome = start(fake_child(LISTENER + "5 '" + SIZE_LINE + "'"));
  ASSERT_TRUE(std::holds_alternative<Spawned>(outcome)) << std::get<Error>(outcome).joined();
  EXPECT_EQ(std::get<Spawned>(outcome).size, std::nullopt);
  // The line still reaches the agent's log; only the size is dropped.
  EXPECT_TRUE(eventually([&] { return log_.has("[qorl] " + SIZE_LINE + "\n"); }));
  EXPECT_EQ(std::get<Spawned>(outcome).size, std::nullopt);
}

TEST_F(StreamingChild, LogFloodLongLinesAndInvalidBytesNeverBlockTheChild) {
  // Far more than a pipe holds, before the child opens its port: a relay that
  // stopped reading would leave it blocked in a write, never listening.
  const std::string flood =
      "python3 -c '\n"
      "import sys\n"
      "err = sys.stderr.buffer\n"
      "err.write(b\"bad \\xff\\xc3 bytes\\n\")\n"
      "err.write(b\"a\" * 200000 + b\"\\n\")\n"
      "err.write(b\"b\" * 65535 + \"\\u00e9\".encode() + b\"c\\n\")\n"
      "for i in range(100000): err.write(b\"line %d\\n\" % i)\n"
      "err.flush()\n"
      "'; ";
  Outcome outcome = start(fake_child(flood + LISTENER + "0 done"));
  ASSERT_TRUE(std::holds_alternative<Spawned>(outcome)) << std::get<Error>(outcome).joined();
  ASSERT_TRUE(eventually([&] { return log_.has("[qorl] done\n"); }));

  const auto lines = log_.lines();
  std::vector<std::string> expected{"[qorl] bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n",
                                    "[qorl] " + std::string(65536, 'a') + "\n",
                                    "[qorl] " + std::string(65536, 'a') + "\n",
                                    "[qorl] " + std::string(65536, 'a') + "\n",
                                    "[qorl] " + std::string(200000 - 3 * 65536, 'a') + "\n",
                                    // The cut falls before the two-byte character, not inside it.
                                    "[qorl] " + std::string(65535, 'b') + "\n",
                                    "[qorl] \u00e9c\n"};
  for (int i = 0; i < 100000; ++i) expected.push_back("[qorl] line " + std::to_string(i) + "\n");
  expected.push_back("[qorl] stop with agent: 1\n");
  expected.push_back("[qorl] done\n");
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "line " << i;
}

TEST_F(StreamingChild, StartIsCancelledAtItsWaitAndKillsTheChild) {
  const std::string script = "echo $$ > '" + (dir_ / "pid").string() + "'; exec sleep 120";
  auto strand = asio::make_strand(pool_);
  asio::cancellation_signal stop;
  auto future = asio::co_spawn(
      strand, start_task(fake_child(script), "abc.relay.example", log_.writer()),
      asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return written_pid().has_value(); }));
  asio::post(strand, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  // Well before the 20 s the child would be given otherwise.
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  try {
    future.get();
    ADD_FAILURE() << "the start was not cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(eventually([&] { return process_dead(*written_pid()); }));
}

// The real streaming command, started as a share starts it, on a private
// 640x480 Xvfb.
TEST_F(StreamingChild, RealStreamingCommandServesTheAllowedHostAndEndsWithTheAgent) {
  std::unique_ptr<testsupport::XServer> x;
  START_XVFB_OR_SKIP(x, 640, 480);
  // The child inherits the agent's environment: a private home, no inherited
  // display, log filter or proxies.
  testsupport::TempDir home;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const auto& [name, value] : testsupport::server_env(home.path()))
    env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
  env.push_back(std::make_unique<testsupport::ScopedEnv>("DISPLAY", x->display()));

  CommandBuilder real = [](uint16_t port, const std::string& hosts) -> std::variant<Command, Error> {
    auto built = kavro::devices::screen::qorl_command(port, hosts);
    // This test's own executable is not kavro: swap in the program, nothing else.
    if (auto* command = std::get_if<Command>(&built)) command->program = KAVRO_BIN;
    return built;
  };
  Outcome outcome = start(real, "abc.relay.example");
  ASSERT_TRUE(std::holds_alternative<Spawned>(outcome)) << std::get<Error>(outcome).joined();
  Spawned& spawned = std::get<Spawned>(outcome);
  EXPECT_EQ(spawned.size, (Size{640, 480}));
  // Every line of the child reaches the agent's log whole, behind "[qorl] ".
  bool size_logged = false;
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.rfind("[qorl] ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    size_logged = size_logged || line.find("capturing 640x480 @ ") != std::string::npos;
  }
  EXPECT_TRUE(size_logged);

  const std::string url = "http://127.0.0.1:" + std::to_string(spawned.port) + "/healthz";
  auto allowed = testsupport::curl({"-H", "Host: abc.relay.example", "-w", " %{http_code}", url});
  EXPECT_EQ(allowed.out, "ok 200");
  auto other = testsupport::curl({"-o", "/dev/null", "-H", "Host: other.example", "-w", "%{http_code}", url});
  EXPECT_EQ(other.out, "403");

  // Without the agent's end of its standard input the child ends by itself.
  spawned.child.stdin_pipe.reset();
  auto wait = asio::co_spawn(asio::make_strand(pool_), spawned.child.wait(), asio::use_future);
  ASSERT_EQ(wait.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(wait.get(), (ExitStatus{0, 0, false}));
}
