// The real `kavro` binary, run as a user would.
#include <gtest/gtest.h>

#include <csignal>

#include "base/help.h"
#include "cli.h"
#include "support/subprocess.h"
#include "support/xserver.h"

namespace kavro {
namespace {

using testsupport::run;
using testsupport::RunOptions;

const std::string kBin = KAVRO_BIN;

RunOptions clean_env() {
  RunOptions o;
  o.env["KAVRO_QORL_STOP_WITH_AGENT"] = std::nullopt;
  o.env["KAVRO_API_URL"] = std::nullopt;
  o.env["QORL_LOG_STYLE"] = "never";
  o.env["DISPLAY"] = std::nullopt;
  return o;
}

const std::string kDevicesUsage = std::string(
    "Usage: kavro devices <command> [options]\n"
    "\n"
    "Connect this machine to Kavro so sessions you start can run commands and\n"
    "read or write files on it. Other members of your workspace can see the\n"
    "device but never use it.\n"
    "\n"
    "Commands:\n"
    "  pair <code> [--api-url <url>] [--name <name>]\n"
    "                 Pair using a code from Settings > Devices > Add device\n"
    "  start          Connect and handle requests until stopped (Ctrl+C)\n"
    "  status         Show the paired device\n"
    "  unpair         Remove this device from Kavro and delete local credentials\n"
    "\n"
    "Options:\n"
    "  --api-url <url>      Kavro API to pair with\n"
    "                       (default: $KAVRO_API_URL or " KAVRO_API_URL_DEFAULT ")\n"
    "  --config-dir <dir>   Where credentials are stored\n"
    "                       (default: $KAVRO_DEVICE_CONFIG_DIR or ~/.config/kavro-device)\n"
    "  -h, --help           Show this help\n"
    "  -v, --version        Show the version\n");

struct Expect {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(Binary, VersionHelpAndErrors) {
  const std::vector<Expect> cases = {
      {{}, 0, cli::top_help(), ""},
      {{"-v"}, 0, "0.3.0\n", ""},
      {{"--version"}, 0, "0.3.0\n", ""},
      {{"devices", "-v"}, 0, "0.3.0\n", ""},
      {{"devices", "status", "--version"}, 0, "0.3.0\n", ""},
      {{"qorl", "--version"}, 0, "0.3.0\n", ""},
      {{"qorl", "-V"}, 0, "qorl 0.4.1\n", ""},
      {{"qorl", "--port", "7000", "-V"}, 0, "qorl 0.4.1\n", ""},
      {{"qorl", "-h"}, 0, cli::qorl_help(), ""},
      {{"qorl", "--help"}, 0, cli::qorl_help(), ""},
      {{"qorl", "--port", "7000", "--help"}, 0, qorl::help::text(), ""},
      {{"qorl", "--title", "-h"}, 0, qorl::help::text(), ""},
      {{"-V"},
       1,
       "",
       "error: Unknown option '-V'. To specify a positional argument starting with a '-', place it at the end "
       "of the command after '--', as in '-- \"-V\"\n"},
      {{"devices", "status", "--config-dir"}, 1, "", "error: Option '--config-dir <value>' argument missing\n"},
      {{"devices"}, 0, kDevicesUsage, ""},
      {{"devices", "--help"}, 0, kDevicesUsage, ""},
      {{"devices", "pair", "--help"}, 0, kDevicesUsage, ""},
      {{"devices", "start", "-h"}, 0, kDevicesUsage, ""},
      {{"devices", "frob", "--json"}, 1, "", "error: Unknown command \"frob\".\n\n" +
                                                 kDevicesUsage.substr(0, kDevicesUsage.size() - 1) + "\n"},
      {{"devices", "--config-dir", "/nonexistent/kavro", "status"}, 0, "Not paired.\n", ""},
      {{"devices", "--config-dir", "/nonexistent/kavro", "unpair"}, 0, "Not paired.\n", ""},
      {{"devices", "--config-dir", "/nonexistent/kavro", "pair", ""},
       1,
       "",
       "error: Usage: kavro devices pair <code> [--api-url <url>]. Copy the full command from Settings > Devices > "
       "Add device.\n"},
      {{"devices", "--config-dir", "/nonexistent/kavro", "pair", "CODE", "--api-url", "http://api.example.test"},
       1,
       "",
       "error: The API URL must use https:// (http:// only for localhost).\n"},
      {{"devices", "--config-dir", "/nonexistent/kavro", "start"},
       1,
       "",
       "error: This machine is not paired. Run `kavro devices pair <code>` first.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, clean_env());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Binary, BadWordsFailCleanly) {
  const std::vector<std::vector<std::string>> cases = {
      {"qorl", "\xff\xfe"},
      {"devices", "pair", "\xc3("},
      {"devices", "--name", "a", "--name", "b", "status"},
      {"devices", "start", "--json", "--json"},
      {"devices", "--api-url", "--json", "start"},
      {"nope"},
      {"--", "x"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, clean_env());
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
}

// A process that reaches its thread limit: the runtime that cannot start its
// workers (or the streaming command's start-up thread) says so, and the
// process aborts rather than waiting on the workers that did start.
TEST(Binary, ARuntimeThatCannotStartSaysSo) {
  const struct {
    std::vector<std::string> args;
    int threads_allowed;
    const char* says;
  } cases[] = {
      {{"qorl"}, 0, "\nfailed to spawn thread\n"},
      {{"qorl"}, 1, "\nfailed to start the async runtime: "},  // no worker started
      {{"qorl"}, 2, "\nfailed to start the async runtime: "},  // one of two did
      {{"devices", "status"}, 0, "\nfailed to start the async runtime: "},
      {{"devices", "status"}, 1, "\nfailed to start the async runtime: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " with " + std::to_string(c.threads_allowed) + " threads");
    RunOptions o = clean_env();
    o.env["LD_PRELOAD"] = KAVRO_THREAD_LIMIT;
    o.env["KAVRO_TEST_THREADS_ALLOWED"] = std::to_string(c.threads_allowed);
    // A sanitizer build's runtime would otherwise insist on being loaded first.
    o.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    std::vector<std::string> argv{kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGABRT) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// The streaming server needs a display to capture: a private Xvfb.
#define START_DISPLAY(env)                  \
  std::unique_ptr<testsupport::XServer> x_; \
  START_XVFB_OR_SKIP(x_, 320, 240);         \
  env["DISPLAY"] = x_->display()

TEST(Binary, StopWithAgentEndsOnClosedStandardInput) {
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(std::string("KAVRO_QORL_STOP_WITH_AGENT=") + value);
    auto env = clean_env().env;
    START_DISPLAY(env);
    env["KAVRO_QORL_STOP_WITH_AGENT"] = value;
    testsupport::Child child({kBin, "qorl", "--port", "0"}, env);
    // Started for real: it has set up its logger and said something.
    child.read_err_until("]", std::chrono::seconds(10));
    ASSERT_FALSE(child.wait(std::chrono::milliseconds(300))) << "ended before its input closed";
    child.close_stdin();
    auto r = child.wait(std::chrono::seconds(10));
    ASSERT_TRUE(r) << "still running after its standard input closed";
    EXPECT_EQ(r->status, 0) << r->err;
  }
}

TEST(Binary, WithoutTheVariableClosedInputChangesNothing) {
  auto env = clean_env().env;
  START_DISPLAY(env);
  testsupport::Child child({kBin, "qorl", "--port", "0"}, env);
  child.read_err_until("]", std::chrono::seconds(10));
  child.close_stdin();
  EXPECT_FALSE(child.wait(std::chrono::milliseconds(700)));
  child.kill(SIGKILL);
}

}  // namespace
}  // namespace kavro
