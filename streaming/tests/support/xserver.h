// A private Xvfb for one test: it picks a free display number itself
// (-displayfd), so tests run in parallel, and is killed by its PID. Tests
// never use an inherited DISPLAY.
#pragma once

#include <memory>
#include <string>
#include <variant>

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
