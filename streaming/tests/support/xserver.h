// A private Xvfb for one test: it picks a free display number itself
// (-displayfd), so tests run in parallel, and is killed by its PID. Tests
// never use an inherited DISPLAY.
#pragma once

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
