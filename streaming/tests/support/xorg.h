// A private Xorg with the dummy video driver for one test: unlike Xvfb it has
// real RandR modes to switch between and room for several monitors. It picks
// a free display number itself (-displayfd), so tests run in parallel, runs
// from its own temporary folder (config, log) and is killed by its PID.
// Needs root, as Xorg does. Tests never use an inherited DISPLAY.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/subprocess.h"
#include "support/xserver.h"

namespace testsupport {

struct XorgOptions {
  // Monitor modelines offered besides the standard 60 Hz "1920x1080",
  // "1600x900" and "1280x720", each written as after the keyword Modeline:
  //   "\"1600x900_60.00\" 119.00 1600 1696 1864 2128 900 901 904 932 -hsync +vsync"
  // The dummy driver also offers the server's built-in VESA modes; they cannot
  // be switched off.
  std::vector<std::string> extra_modelines;
  // The modeline name the screen starts in.
  std::string start_mode = "1920x1080";
};

class XorgServer {
 public:
  // Writes the config, starts Xorg and waits until it accepts connections.
  // An error text says why it could not start (with the end of its log).
  static std::variant<XorgServer, std::string> start(const XorgOptions& options = {});

  XorgServer(XorgServer&& other) noexcept;
  XorgServer& operator=(XorgServer&&) = delete;
  XorgServer(const XorgServer&) = delete;
  // Stops the server (SIGTERM, then SIGKILL) and removes its folder.
  ~XorgServer();

  const std::string& display() const { return display_; }  // ":N"
  int pid() const { return pid_; }
  const std::string& log_path() const { return log_; }
  // Kills the server at once (SIGKILL) and reaps it; the folder stays until
  // the object goes.
  void kill();

 private:
  XorgServer(int pid, std::string display, std::string dir, std::string log)
      : pid_(pid), display_(std::move(display)), dir_(std::move(dir)), log_(std::move(log)) {}
  int pid_ = -1;
  std::string display_;
  std::string dir_;
  std::string log_;
};

// Runs `xrandr <args>` against `display` (and nothing else: DISPLAY is set
// for the child only).
RunResult xrandr(const std::string& display, const std::vector<std::string>& args);

// The screen size xrandr reports ("Screen 0: ... current W x H").
std::optional<std::pair<int, int>> screen_size(const std::string& display);

}  // namespace testsupport

// In a test body or SetUp: starts a private Xorg into `server` (a
// std::unique_ptr<testsupport::XorgServer>); when it cannot start, fails the
// test under CI and skips it elsewhere.
#define START_XORG_OR_SKIP(server, options)                                                     \
  do {                                                                                          \
    auto started_ = testsupport::XorgServer::start(options);                                    \
    if (auto* err_ = std::get_if<std::string>(&started_)) {                                     \
      if (testsupport::in_ci()) FAIL() << "cannot start Xorg: " << *err_;                       \
      GTEST_SKIP() << "cannot start Xorg: " << *err_;                                           \
    }                                                                                           \
    server = std::make_unique<testsupport::XorgServer>(                                         \
        std::move(std::get<testsupport::XorgServer>(started_)));                                \
  } while (0)
