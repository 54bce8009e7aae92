// A private PulseAudio server for one test: its own runtime and home folders
// in a temporary folder, a socket of its own, two null sinks ("speakers",
// the default, and "loopback", described as "Loopback") and a remapped
// source over the loopback's monitor ("mic", as a microphone). Killed by its
// PID. Tests never use an inherited PULSE_SERVER.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace testsupport {

class PulseServer {
 public:
  // Starts the server and waits (generously) until a client can talk to it.
  static std::variant<std::unique_ptr<PulseServer>, std::string> start();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& socket() const { return socket_; }
  std::string server() const { return "unix:" + socket_; }  // for PULSE_SERVER
  // The environment a client (pacat, parec, pactl) needs to reach this server.
  std::map<std::string, std::optional<std::string>> client_env() const;
  // Points this process's own PulseAudio clients at this server.
  void use_in_this_process() const;
  int pid() const { return pid_; }
  // Kills the server at once (SIGKILL) and reaps it.
  void kill();
  // Kills the server if it runs and starts it again on the same socket, as
  // a restarted PulseAudio would be; nothing when it answers, else why not.
  std::optional<std::string> restart();
  // What the server wrote to its log.
  std::string log() const;

 private:
  PulseServer() = default;
  std::optional<std::string> launch();
  int pid_ = -1;
  std::string dir_, socket_;
};

}  // namespace testsupport

// In a test body or SetUp: starts a private PulseAudio into `server` (a
// std::unique_ptr<testsupport::PulseServer>); when it cannot start, fails
// the test under CI and skips it elsewhere.
#define START_PULSE_OR_SKIP(server)                                                       \
  do {                                                                                    \
    auto started_ = testsupport::PulseServer::start();                                    \
    if (auto* err_ = std::get_if<std::string>(&started_)) {                               \
      if (testsupport::in_ci()) FAIL() << "cannot start PulseAudio: " << *err_;           \
      GTEST_SKIP() << "cannot start PulseAudio: " << *err_;                               \
    }                                                                                     \
    server = std::move(std::get<std::unique_ptr<testsupport::PulseServer>>(started_));    \
  } while (0)
