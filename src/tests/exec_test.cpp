// Real shell commands through the exec operation and the child-process
// helper, on a multi-threaded pool like the agent's.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "devices/child.h"
#include "devices/exec.h"
#include "support/process_state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for `done` up to a generous limit; says whether it came.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

using kavro::devices::testing::process_dead;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace kavro::devices::operations {

// Long outputs are shown by their size and ends only.
void PrintTo(const ExecResult& r, std::ostream* os) {
  auto text = [](const std::string& s) {
    if (s.size() <= 80) return "\"" + s + "\"";
    return std::to_string(s.size()) + " bytes \"" + s.substr(0, 20) + "…" + s.substr(s.size() - 30) + "\"";
  };
  *os << "{exitCode " << (r.exit_code ? std::to_string(*r.exit_code) : "null") << ", stdout " << text(r.stdout_text)
      << ", stderr " << text(r.stderr_text) << ", timedOut " << r.timed_out << "}";
}

namespace {

namespace asio = boost::asio;
using Outcome = std::variant<ExecResult, Error>;

// A private HOME (with a "src" folder) and SHELL for each test, set before
// any worker runs and put back after.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keep("HOME");
    keep("SHELL");
    char pattern[] = "/tmp/kavro-exec-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = fs::canonical(pattern);
    fs::create_directory(home_ / "src");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  Outcome run(std::string command, std::optional<std::string> cwd = std::nullopt, uint64_t timeout = 60) {
    asio::thread_pool pool(4);
    Outcome outcome = asio::co_spawn(pool, run_command(std::move(command), std::move(cwd), timeout), asio::use_future).get();
    pool.join();
    return outcome;
  }

  ExecResult ok(std::string command, std::optional<std::string> cwd = std::nullopt, uint64_t timeout = 60) {
    Outcome outcome = run(std::move(command), std::move(cwd), timeout);
    if (auto* error = std::get_if<Error>(&outcome)) {
      ADD_FAILURE() << "error: " << error->joined();
      return {};
    }
    return std::get<ExecResult>(outcome);
  }

  std::string error_of(std::string command, std::optional<std::string> cwd = std::nullopt) {
    Outcome outcome = run(std::move(command), std::move(cwd));
    if (auto* error = std::get_if<Error>(&outcome)) return error->joined();
    ADD_FAILURE() << "ran instead of failing";
    return {};
  }

  fs::path home_;

 private:
  void keep(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Case {
  const char* name;
  std::string command;
  uint64_t timeout;
  ExecResult expected;
};

TEST_F(ExecTest, CommandsGiveTheirStatusOutputAndTimeOut) {
  const std::string big_a(1'048'576, 'a');
  const Case cases[] = {
      {"echo", "echo hi", 60, {0, "hi\n", "", false}},
      {"stderr and status", "echo oops >&2; exit 3", 60, {3, "", "oops\n", false}},
      {"killed by a signal", "kill -9 $$", 60, {std::nullopt, "", "", false}},
      {"no time at all", "sleep 30", 0, {std::nullopt, "", "", true}},
      {"largest time limit", "echo hi", UINT64_MAX, {0, "hi\n", "", false}},
      {"time limit past the clock", "echo hi", uint64_t{1} << 62, {0, "hi\n", "", false}},
      {"invalid UTF-8", "printf 'a\\377b\\300'", 60, {0, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "", false}},
      {"standard input is empty", "cat; echo end $?", 60, {0, "end 0\n", "", false}},
      {"exactly the limit", "head -c 1048576 /dev/zero | tr '\\0' a", 60, {0, big_a, "", false}},
      {"one byte more", "head -c 1048577 /dev/zero | tr '\\0' a", 60, {0, big_a + "\n[output truncated]", "", false}},
      {"much more", "yes a | head -c 50000000 | tr -d '\\n'", 60, {0, big_a + "\n[output truncated]", "", false}},
      {"stderr cut too", "head -c 2000000 /dev/zero | tr '\\0' a >&2", 60, {0, "", big_a + "\n[output truncated]", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok(c.command, std::nullopt, c.timeout), c.expected);
  }
}

TEST_F(ExecTest, EndlessWriterIsCutAndStoppedAtTheTimeLimit) {
  ExecResult r = ok("yes", std::nullopt, 1);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_TRUE(r.timed_out);
  std::string expected;
  for (size_t i = 0; i < OUTPUT_LIMIT / 2; ++i) expected += "y\n";
  EXPECT_EQ(r.stdout_text, expected + "\n[output truncated]");
}

TEST_F(ExecTest, SleepIsAnsweredAtTheTimeLimitNotAtItsEnd) {
  const auto start = Clock::now();
  EXPECT_EQ(ok("sleep 30", std::nullopt, 1), (ExecResult{std::nullopt, "", "", true}));
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST_F(ExecTest, BackgroundProcessHoldingThePipesIsKilledAtTheTimeLimit) {
  ExecResult r = ok("sleep 60 & echo $!", std::nullopt, 1);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stderr_text, "");
  const pid_t grandchild = std::stoi(r.stdout_text);
  EXPECT_TRUE(eventually([&] { return process_dead(grandchild); }));
}

TEST_F(ExecTest, WorkingFolder) {
  const fs::path elsewhere = fs::canonical(fs::temp_directory_path());
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {std::nullopt, home_},
      {"~", home_},
      {"~/src", home_ / "src"},
      {"src", home_ / "src"},
      {"src/../src/.", home_ / "src"},
      {elsewhere.string(), elsewhere},
  };
  for (const auto& [cwd, expected] : cases) {
    SCOPED_TRACE(cwd.value_or("(none)"));
    EXPECT_EQ(ok("pwd -P", cwd), (ExecResult{0, expected.string() + "\n", "", false}));
  }
}

TEST_F(ExecTest, StartFailuresReadLikeNode) {
  EXPECT_EQ(error_of("pwd", "~/missing"), "spawn /bin/sh ENOENT");
  EXPECT_EQ(error_of(std::string("echo a\0b", 8)), "spawn /bin/sh nul byte found in provided data");
  EXPECT_EQ(error_of("pwd", std::string("sr\0c", 4)), "spawn /bin/sh nul byte found in provided data");
  ::setenv("SHELL", "/no/such", 1);
  EXPECT_EQ(error_of("echo hi"), "spawn /no/such ENOENT");
}

TEST_F(ExecTest, CommandsRunSideBySide) {
  asio::thread_pool pool(4);
  const auto start = Clock::now();
  auto first = asio::co_spawn(pool, run_command("sleep 1; echo one", std::nullopt, 60), asio::use_future);
  auto second = asio::co_spawn(pool, run_command("sleep 1; echo two", std::nullopt, 60), asio::use_future);
  Outcome a = first.get();
  Outcome b = second.get();
  const auto took = Clock::now() - start;
  pool.join();
  ASSERT_TRUE(std::holds_alternative<ExecResult>(a));
  ASSERT_TRUE(std::holds_alternative<ExecResult>(b));
  EXPECT_EQ(std::get<ExecResult>(a), (ExecResult{0, "one\n", "", false}));
  EXPECT_EQ(std::get<ExecResult>(b), (ExecResult{0, "two\n", "", false}));
  // Run one after the other they would take 2 s; this only rules out a queue
  // that serialises them behind something much slower.
  EXPECT_LT(took, 10s);
}

TEST_F(ExecTest, CancelledCommandKillsItsGroupAndIsReaped) {
  asio::thread_pool pool(4);
  auto strand = asio::make_strand(pool);
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  const std::string command = "echo $$ > shell; sleep 60 & echo $! > grandchild; wait";
  asio::co_spawn(strand, run_command(command, std::nullopt, 600),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Outcome) { ended.set_value(e); }));
  ASSERT_TRUE(eventually([&] {
    return read_text(home_ / "shell").ends_with("\n") && read_text(home_ / "grandchild").ends_with("\n");
  }));
  const pid_t shell = std::stoi(read_text(home_ / "shell"));
  const pid_t grandchild = std::stoi(read_text(home_ / "grandchild"));

  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  std::exception_ptr e = ended.get_future().get();
  ASSERT_TRUE(e) << "a cancelled command gives no result";
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(eventually([&] { return process_gone(shell); })) << "the shell stays a zombie";
  EXPECT_TRUE(eventually([&] { return process_dead(grandchild); }));
  errno = 0;
  EXPECT_EQ(::waitpid(shell, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  pool.join();
}

TEST(ExecJson, KeysInOrderAndNullExitCode) {
  EXPECT_EQ(to_json(ExecResult{0, "hi\n", "", false}).dump(),
            R"({"exitCode":0,"stdout":"hi\n","stderr":"","timedOut":false})");
  EXPECT_EQ(to_json(ExecResult{std::nullopt, "", "oops", true}).dump(),
            R"({"exitCode":null,"stdout":"","stderr":"oops","timedOut":true})");
}

TEST(ExecKill, LeavesOurOwnGroupAndOutOfRangeIdsAlone) {
  // Each of these would reach this test (0: our group) or everything (-1).
  for (uint32_t pid : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) kill_process_tree(pid);
  SUCCEED();
}

}  // namespace
}  // namespace kavro::devices::operations

namespace kavro::devices::child {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string read_all(Fd& fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(chunk, static_cast<size_t>(n));
  }
}

Child started(Command command) {
  auto result = spawn(command);
  if (auto* error = std::get_if<node_error::IoError>(&result))
    throw std::runtime_error("spawn failed: " + node_error::own_text(*error));
  return std::move(std::get<Child>(result));
}

std::optional<ExitStatus> wait_for(Child& child) {
  asio::thread_pool pool(2);
  auto status = asio::co_spawn(pool, child.wait(), asio::use_future).get();
  pool.join();
  return status;
}

std::string status_line(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  return "";
}

TEST(ChildTest, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor made without close-on-exec, as some libraries do.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  Command command{.program = "sh", .args = {"-c", "ls /proc/$$/fd"}};
  Child child = started(command);
  ::close(stray);
  EXPECT_EQ(read_all(child.stdout_pipe), "0\n1\n2\n");
  EXPECT_EQ(wait_for(child), (ExitStatus{0}));
}

TEST(ChildTest, SignalsAreBackAtTheirDefaults) {
  // The agent ignores SIGPIPE and this thread blocks two signals; none of it
  // may reach the child.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto result = spawn(Command{.program = "cat", .args = {"/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(std::holds_alternative<Child>(result));
  Child& child = std::get<Child>(result);
  const std::string status = read_all(child.stdout_pipe);
  EXPECT_EQ(status_line(status, "SigBlk"), "\t0000000000000000");
  const unsigned long long ignored = std::stoull(status_line(status, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(wait_for(child), (ExitStatus{0}));
}

TEST(ChildTest, StandardInputPipeAndNullDevice) {
  Child echo = started(Command{.program = "cat", .in = Stdio::Pipe});
  ASSERT_EQ(::write(echo.stdin_pipe.get(), "abc", 3), 3);
  echo.stdin_pipe.reset();
  EXPECT_EQ(read_all(echo.stdout_pipe), "abc");
  EXPECT_EQ(wait_for(echo), (ExitStatus{0}));

  Child quiet = started(Command{.program = "sh", .args = {"-c", "cat; echo out; echo err >&2"}, .out = Stdio::Null});
  EXPECT_FALSE(quiet.stdout_pipe);
  EXPECT_EQ(read_all(quiet.stderr_pipe), "err\n");
  EXPECT_EQ(wait_for(quiet), (ExitStatus{0}));
}

TEST(ChildTest, ExitStatusAndSignal) {
  Child exits = started(Command{.program = "sh", .args = {"-c", "exit 7"}});
  EXPECT_EQ(wait_for(exits), (ExitStatus{7}));
  EXPECT_EQ(wait_for(exits), (ExitStatus{7})) << "asked again after the reap";

  Child killed = started(Command{.program = "sleep", .args = {"60"}});
  EXPECT_EQ(std::get<0>(killed.try_wait()), std::nullopt);
  killed.kill();
  EXPECT_EQ(wait_for(killed), (ExitStatus{std::nullopt, SIGKILL, false}));
}

TEST(ChildTest, ProcessGroup) {
  Child own = started(Command{.program = "sleep", .args = {"60"}, .own_group = true, .kill_on_drop = true});
  EXPECT_EQ(::getpgid(own.pid()), own.pid());
  Child shared = started(Command{.program = "sleep", .args = {"60"}, .kill_on_drop = true});
  EXPECT_EQ(::getpgid(shared.pid()), ::getpgrp());
}

TEST(ChildTest, StartFailures) {
  auto error_of = [](Command command) {
    auto result = spawn(command);
    return std::holds_alternative<node_error::IoError>(result) ? std::get<node_error::IoError>(result)
                                                               : node_error::IoError::own("started");
  };
  EXPECT_EQ(error_of(Command{.program = "no-such-program-kavro"}), node_error::IoError::from_errno(ENOENT));
  EXPECT_EQ(error_of(Command{.program = "true", .cwd = "/no/such/folder"}), node_error::IoError::from_errno(ENOENT));
  const auto nul = node_error::IoError::own("nul byte found in provided data");
  EXPECT_EQ(error_of(Command{.program = std::string("tr\0ue", 5)}), nul);
  EXPECT_EQ(error_of(Command{.program = "echo", .args = {std::string("a\0", 2)}}), nul);
  EXPECT_EQ(error_of(Command{.program = "true", .cwd = std::string("/\0", 2)}), nul);
}

TEST(ChildTest, ExtraEnvironmentIsAddedToOurs) {
  ::setenv("KAVRO_CHILD_TEST_OLD", "ours", 1);
  ::setenv("KAVRO_CHILD_TEST_KEPT", "kept", 1);
  const std::string script =
      "echo $KAVRO_CHILD_TEST_OLD $KAVRO_CHILD_TEST_NEW $KAVRO_CHILD_TEST_KEPT; env | grep -c KAVRO_CHILD_TEST_OLD";
  Child child = started(Command{.program = "sh",
                                .args = {"-c", script},
                                .env = {{"KAVRO_CHILD_TEST_OLD", "replaced"}, {"KAVRO_CHILD_TEST_NEW", ""}}});
  ::unsetenv("KAVRO_CHILD_TEST_OLD");
  ::unsetenv("KAVRO_CHILD_TEST_KEPT");
  EXPECT_EQ(read_all(child.stdout_pipe), "replaced kept\n1\n");
  EXPECT_EQ(wait_for(child), (ExitStatus{0}));

  const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> refused[] = {
      {{{"A=B", "1"}}, "invalid environment variable name"},
      {{{"", "1"}}, "invalid environment variable name"},
      {{{std::string("A\0", 2), "1"}}, "nul byte found in provided data"},
      {{{"A", std::string("1\0", 2)}}, "nul byte found in provided data"},
  };
  for (const auto& [env, message] : refused) {
    auto result = spawn(Command{.program = "true", .env = env});
    ASSERT_TRUE(std::holds_alternative<node_error::IoError>(result)) << message;
    EXPECT_EQ(std::get<node_error::IoError>(result), node_error::IoError::own(message));
  }
}

TEST(ChildTest, CancelledWaitLeavesTheChildToBeReapedOnDrop) {
  pid_t pid = 0;
  {
    Child child = started(Command{.program = "sleep", .args = {"60"}, .kill_on_drop = true});
    pid = child.pid();
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool);
    asio::cancellation_signal cancel;
    std::promise<std::exception_ptr> ended;
    asio::co_spawn(strand, child.wait(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<ExitStatus>) {
                     ended.set_value(e);
                   }));
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(ended.get_future().get());
    pool.join();
    EXPECT_FALSE(::kill(pid, 0)) << "still running after the cancelled wait";
  }
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(ChildTest, DroppedChildIsReapedInTheBackground) {
  pid_t pid = started(Command{.program = "true"}).pid();
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

}  // namespace
}  // namespace kavro::devices::child
