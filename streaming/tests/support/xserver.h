// A private Xvfb for one test: it picks a free display number itself
// (-displayfd), so tests run in parallel, and is killed by its PID. Tests
// never use an inherited DISPLAY.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace testsupport {

class XServer {
 public:
  // Starts `Xvfb -screen 0 <width>x<height>x24` and waits until it accepts
  // connections. An error text says why it could not start.
  static std::variant<XServer, std::string> start(int width, int height);

  XServer(XServer&& other) noexcept;
  XServer& operator=(XServer&&) = delete;
  XServer(const XServer&) = delete;
  ~XServer();

  const std::string& display() const { return display_; }  // ":N"
  int pid() const { return pid_; }
  // Kills the server at once (SIGKILL) and reaps it.
  void kill();

 private:
  XServer(int pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  int pid_ = -1;
  std::string display_;
};

// True when the tests run under CI, where a missing server is a failure.
bool in_ci();

// How an X server of a test is launched: `argv` with "-displayfd" and the
// descriptor put in front of the rest; its output goes to `output_path`
// (empty: nowhere). It dies with the test process.
struct XLaunch {
  std::vector<std::string> argv;  // program, then its arguments
  std::string output_path;
  std::chrono::seconds limit{20};
};
// The server's PID and display (":N") once it reported it, or why not;
// `on_early_exit` adds to the error when the server ended without a display.
std::variant<std::pair<int, std::string>, std::string> launch_x_server(
    const XLaunch& launch, const std::function<std::string()>& on_early_exit = {});
// Waits up to `within` for the child to end; true when it did.
bool reap(int pid, std::chrono::milliseconds within);

}  // namespace testsupport

// In a test body or SetUp: starts a private Xvfb of that size into
// `server` (a std::unique_ptr<testsupport::XServer>); when it cannot start,
// fails the test under CI and skips it elsewhere.
#define START_XVFB_OR_SKIP(server, width, height)                                           \
  do {                                                                                      \
    auto started_ = testsupport::XServer::start(width, height);                             \
    if (auto* err_ = std::get_if<std::string>(&started_)) {                                 \
      if (testsupport::in_ci()) FAIL() << "cannot start Xvfb: " << *err_;                   \
      GTEST_SKIP() << "cannot start Xvfb: " << *err_;                                       \
    }                                                                                       \
    server = std::make_unique<testsupport::XServer>(std::move(std::get<testsupport::XServer>(started_))); \
  } while (0)
