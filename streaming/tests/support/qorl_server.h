// The real `kavro qorl` started for a test on a loopback port the system
// picks, with a private HOME and configuration folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/xserver.h"

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class QorlServer {
 public:
  // Starts `kavro qorl --port 0 <args>`; waits for its listening line. Unless
  // `env` names a DISPLAY (or removes it), the server gets a private 640x480
  // Xvfb to capture; one that cannot start throws.
  explicit QorlServer(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                      bool wait_for_listening = true);

  uint16_t port() const { return port_; }
  bool listening() const { return port_ != 0; }
  // Everything it logged so far (reads what is pending first).
  std::string log(std::chrono::milliseconds wait = std::chrono::milliseconds(50));
  // Waits until the log holds `needle`.
  bool wait_log(const std::string& needle, std::chrono::milliseconds wait = std::chrono::seconds(10));
  Child& child() { return *child_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::string url(const std::string& path = "/") const;

 private:
  TempDir home_;
  std::unique_ptr<XServer> x_;  // outlives the child
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

// The common environment of a test server: no inherited display, passwords,
// proxies or colours.
std::map<std::string, std::optional<std::string>> server_env(const std::filesystem::path& home);

// curl with the given arguments (no proxy, silent, errors shown).
RunResult curl(std::vector<std::string> args);

}  // namespace testsupport
