// The device API's stand-in for tests: fake_http.py on a loopback port, its
// log of every request it saw, and its poll and respond scripts.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/http_client.h"
#include "support/subprocess.h"

namespace kavro::devices::testing {

// Polls `f` every 20 ms until it holds or `limit` passes; its last answer.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// Sends one request on a client and runtime of its own, and waits for the
// outcome.
inline std::variant<HttpReply, Error> send_now(const HttpRequest& request, HttpSettings settings = {}) {
  boost::asio::thread_pool pool(1);
  auto client = std::get<std::shared_ptr<HttpClient>>(http_client(pool.get_executor(), settings));
  auto got = boost::asio::co_spawn(pool, client->send(request), boost::asio::use_future).get();
  client.reset();
  pool.join();
  return got;
}

// POSTs `body` as JSON to a fake's scripting path; the status, 0 when the
// fake could not be reached.
inline int post_json(const std::string& url, const std::string& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.json_body = body;
  auto got = send_now(r);
  if (!std::holds_alternative<HttpReply>(got)) return 0;
  return static_cast<int>(std::get<HttpReply>(got).status);
}

class FakeService {
 public:
  explicit FakeService(const std::filesystem::path& dir, std::vector<std::string> tls = {})
      : log_((dir / "requests.log").string()) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(KAVRO_TEST_SUPPORT) + "/fake_http.py", log_};
    argv.insert(argv.end(), tls.begin(), tls.end());
    child_ = std::make_unique<testsupport::Child>(argv);
    const std::string line = child_->read_err_until(" ready", std::chrono::seconds(10));
    if (std::sscanf(line.c_str(), "server %d proxy %d", &server_, &proxy_) != 2) {
      ADD_FAILURE() << "the fake service did not start: " << line;
    }
  }

  int port() const { return server_; }
  int proxy_port() const { return proxy_; }
  const std::string& log_path() const { return log_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_) + path;
  }

  // Every request seen so far, in order.
  std::vector<nlohmann::json> seen() const {
    std::ifstream in(log_);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Those whose path starts with `prefix`.
  std::vector<nlohmann::json> seen(const std::string& prefix) const {
    std::vector<nlohmann::json> out;
    for (auto& r : seen()) {
      if (r.contains("path") && r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  // Appends poll replies: {"status","body","delay","drop","raw"} each.
  void script_polls(const nlohmann::json& replies) const { post("/script/polls", replies.dump()); }
  void script_respond(const nlohmann::json& reply) const { post("/script/respond", reply.dump()); }

  // A poll reply body: enabled or not, with a request when `operation` is given.
  static std::string poll_body(bool enabled, const std::string& id = "", const nlohmann::json& operation = nullptr,
                               const std::string& expires = "2999-01-01T00:00:00Z") {
    nlohmann::json body{{"device", {{"enabled", enabled}}}};
    if (!id.empty()) body["request"] = {{"id", id}, {"operation", operation}, {"expiresAt", expires}};
    return body.dump();
  }

 private:
  void post(const std::string& path, const std::string& body) const {
    EXPECT_NE(post_json(url(path), body), 0) << "scripting the fake failed";
  }

  std::string log_;
  std::unique_ptr<testsupport::Child> child_;
  int server_ = 0, proxy_ = 0;
};

}  // namespace kavro::devices::testing
