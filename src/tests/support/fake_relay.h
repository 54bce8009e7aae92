// The tunnel relay's stand-in for tests: fake_relay.py on loopback ports,
// its log, and its scripts.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/http_client.h"
#include "fake_service.h"
#include "support/subprocess.h"

namespace kavro::devices::testing {

class FakeRelay {
 public:
  explicit FakeRelay(const std::filesystem::path& dir) : log_((dir / "relay.log").string()) {
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/python3", std::string(KAVRO_TEST_SUPPORT) + "/fake_relay.py", log_});
    const std::string line = child_->read_err_until(" ready", std::chrono::seconds(10));
    if (std::sscanf(line.c_str(), "http %d control %d public %d", &http_, &control_, &public_) != 3) {
      ADD_FAILURE() << "the fake relay did not start: " << line;
    }
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(http_) + path; }
  int control_port() const { return control_; }
  int public_port() const { return public_; }

  std::vector<nlohmann::json> seen(const std::string& kind) const {
    std::ifstream in(log_);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line);
      if (j.contains(kind)) out.push_back(j);
    }
    return out;
  }
  // The lines the control listener read that start with `word`.
  std::vector<std::string> lines(const std::string& word) const {
    std::vector<std::string> out;
    for (auto& j : seen("line")) {
      auto l = j["line"].get<std::string>();
      if (l.starts_with(word)) out.push_back(l);
    }
    return out;
  }

  int post(const std::string& path, const nlohmann::json& body) const { return post_json(url(path), body.dump()); }
  void script_acquire(int status, const std::string& body) const {
    post("/script/acquire", {{"status", status}, {"body", body}});
  }
  void script_register(const std::string& reply, bool close = false) const {
    post("/script/register", {{"reply", reply}, {"close", close}});
  }
  void script_data(const std::string& reply, bool close = false) const {
    post("/script/data", {{"reply", reply}, {"close", close}});
  }
  void send_control(const std::string& text, bool latin1 = false) const {
    EXPECT_EQ(post("/control/send", {{"text", text}, {"latin1", latin1}}), 200);
  }
  void close_control() const { post("/control/close", nlohmann::json::object()); }

 private:
  std::string log_;
  std::unique_ptr<testsupport::Child> child_;
  int http_ = 0, control_ = 0, public_ = 0;
};

}  // namespace kavro::devices::testing
