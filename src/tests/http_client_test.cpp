// The device agent's HTTP client against a loopback server and CONNECT
// proxy (a small Python script): what it sends, what it refuses, its limits,
// cancelling, and where the proxy variables send it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <future>
#include <thread>

#include "devices/http_client.h"
#include "devices/pairing.h"
#include "support/fake_service.h"
#include "support/qorl_server.h"
#include "support/subprocess.h"
#include "support/threads.h"

namespace kavro::devices {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = (dir_.path() / "requests.log").string();
    fake_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/python3", std::string(KAVRO_TEST_SUPPORT) + "/fake_http.py", log_});
    const std::string line = fake_->read_err_until(" ready", 10s);
    ASSERT_EQ(std::sscanf(line.c_str(), "server %d proxy %d", &server_, &proxy_), 2) << line;
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) ::unsetenv(v);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_) + path; }
  HttpRequest big_with_limit(size_t limit) const {
    HttpRequest r;
    r.url = url("/big");
    r.bearer = "t0k-secret";
    r.max_body = limit;
    return r;
  }
  HttpRequest announced(uint64_t length) const {
    HttpRequest r;
    r.url = url("/announced/" + std::to_string(length));
    r.bearer = "t0k-secret";
    r.max_body = size_t(1) << 30;
    return r;
  }
  std::vector<json> seen() const {
    std::ifstream in(log_);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::variant<HttpReply, Error> send(const HttpRequest& r, HttpSettings s = {}) { return testing::send_now(r, s); }

  testsupport::TempDir dir_;
  std::string log_;
  std::unique_ptr<testsupport::Child> fake_;
  int server_ = 0, proxy_ = 0;
};

TEST_F(HttpClientTest, WhatARequestCarries) {
  HttpRequest post{"POST", url("/echo"), "t0k-secret", R"({"a":1})", 5000ms};
  auto got = send(post);
  ASSERT_TRUE(std::holds_alternative<HttpReply>(got)) << std::get<Error>(got).joined();
  EXPECT_EQ(std::get<HttpReply>(got).status, 200);
  const json echo = json::parse(std::get<HttpReply>(got).body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], R"({"a":1})");
  EXPECT_EQ(echo["headers"]["User-Agent"], "kavro-cli/0.3.0");
  EXPECT_EQ(echo["headers"]["Accept"], "*/*");
  EXPECT_EQ(echo["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(echo["headers"]["Authorization"], "Bearer t0k-secret");

  // A POST without a body has no type; a GET no authorization unless given.
  auto empty = send({"POST", url("/echo"), "t"});
  EXPECT_FALSE(json::parse(std::get<HttpReply>(empty).body)["headers"].contains("Content-Type"));
  auto get = send({"GET", url("/echo?waitSeconds=0")});
  const json g = json::parse(std::get<HttpReply>(get).body);
  EXPECT_EQ(g["path"], "/echo?waitSeconds=0");
  EXPECT_FALSE(g["headers"].contains("Authorization"));

  // Statuses come back as they are; redirects are not followed.
  EXPECT_EQ(std::get<HttpReply>(send({"GET", url("/status/401")})).status, 401);
  EXPECT_EQ(std::get<HttpReply>(send({"GET", url("/status/503")})).status, 503);
  EXPECT_EQ(std::get<HttpReply>(send({"GET", url("/redirect")})).status, 302);
  HttpRequest unread{"GET", url("/big")};
  unread.read_body = false;
  auto skipped = send(unread, {30000ms, 1024});
  ASSERT_TRUE(std::holds_alternative<HttpReply>(skipped));
  EXPECT_EQ(std::get<HttpReply>(skipped).body, "");
}

TEST_F(HttpClientTest, FailuresSayWhatWentWrongAndNeverTheToken) {
  const struct {
    HttpRequest request;
    HttpSettings settings;
    std::string error_start;
  } cases[] = {
      {{"GET", url("/big"), "t0k-secret"}, {30000ms, 1 << 20}, "the reply body is larger than 1048576 bytes (1 MiB)"},
      {big_with_limit(1000), {}, "the reply body is larger than 1000 bytes"},
      // Refused from its announced length, before a byte is kept.
      {announced(1073741825), {}, "the reply body is larger than 1073741824 bytes (1 GiB)"},
      {{"GET", url("/slow"), "t0k-secret", std::nullopt, 500ms}, {}, "Timeout was reached"},
      {{"GET", url("/drop"), "t0k-secret"}, {}, "Server returned nothing"},
      {{"GET", "file:///etc/passwd", "t0k-secret"}, {}, "Unsupported protocol"},
      {{"GET", "ftp://127.0.0.1:1/x", "t0k-secret"}, {}, "Unsupported protocol"},
      {{"GET", "http://127.0.0.1:1/", "t0k-secret"}, {}, "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    auto got = send(c.request, c.settings);
    ASSERT_TRUE(std::holds_alternative<Error>(got)) << c.request.url;
    const std::string text = std::get<Error>(got).joined();
    EXPECT_TRUE(text.starts_with(c.error_start)) << c.request.url << ": " << text;
    EXPECT_EQ(text.find("t0k-secret"), std::string::npos) << text;
  }
  // Refused schemes reach nobody.
  for (const auto& e : seen()) EXPECT_NE(e.value("path", ""), "/etc/passwd");
}

// The head of a refusal is all an exchange that asks so waits for: a body
// that never comes holds up nothing.
TEST_F(HttpClientTest, ARefusalsBodyIsNotWaitedFor) {
  for (int status : {503, 401, 404}) {
    HttpRequest r{"GET", url("/stalled/" + std::to_string(status)), "t", std::nullopt, 20000ms};
    r.body_only_on_success = true;
    auto got = send(r);
    ASSERT_TRUE(std::holds_alternative<HttpReply>(got)) << std::get<Error>(got).joined();
    EXPECT_EQ(std::get<HttpReply>(got).status, status);
    EXPECT_EQ(std::get<HttpReply>(got).body, "");
  }
  // A success's body is read as always.
  HttpRequest ok{"GET", url("/status/200")};
  ok.body_only_on_success = true;
  EXPECT_EQ(std::get<HttpReply>(send(ok)).body, "status body");
}

// Many exchanges wait side by side on one runtime thread and no thread of
// their own; a cancelled one is answered at once and its transfer dropped.
TEST_F(HttpClientTest, ExchangesHoldNoThreadAndEndAtOnceWhenCancelled) {
  constexpr int kExchanges = 24;
  boost::asio::thread_pool pool(1);
  auto client = std::get<std::shared_ptr<HttpClient>>(http_client(pool.get_executor()));
  const size_t threads_before = testsupport::thread_count();
  // All of them in flight at once, each against its own stop.
  std::vector<std::future<std::variant<HttpReply, Error>>> sends;
  auto stops = std::make_shared<std::vector<std::shared_ptr<boost::asio::cancellation_signal>>>();
  for (int i = 0; i < kExchanges; ++i) {
    auto stop = std::make_shared<boost::asio::cancellation_signal>();
    stops->push_back(stop);
    sends.push_back(boost::asio::co_spawn(pool, client->send({"GET", url("/slow")}),
                                          boost::asio::bind_cancellation_slot(stop->slot(), boost::asio::use_future)));
  }
  ASSERT_TRUE(testing::eventually([&] {
    size_t slow = 0;
    for (const auto& e : seen()) slow += e.value("path", "") == "/slow";
    return slow == kExchanges;
  }));
  EXPECT_LE(testsupport::thread_count(), threads_before + 2) << "a thread per exchange";
  boost::asio::post(pool, [stops] {
    for (auto& stop : *stops) stop->emit(boost::asio::cancellation_type::terminal);
  });
  for (auto& s : sends) {
    auto got = s.get();
    ASSERT_TRUE(std::holds_alternative<Error>(got));
    EXPECT_EQ(std::get<Error>(got).joined(), "the request was cancelled");
  }
  // Well before any of the server's late answers.
  client.reset();
  pool.join();
}

TEST_F(HttpClientTest, ProxyVariablesInEitherCase) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_);
  // Upper case, which libcurl itself ignores for http.
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  auto via = send({"GET", "https://api.kavro.invalid/device-agent/pair"}, {3000ms});
  EXPECT_TRUE(std::holds_alternative<Error>(via));
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  auto loopback = send({"GET", url("/echo")}, {3000ms});
  EXPECT_EQ(std::get<HttpReply>(loopback).status, 502) << "loopback goes through a set proxy";
  ::setenv("NO_PROXY", "api.kavro.invalid,127.0.0.1", 1);
  auto direct = send({"GET", "https://api.kavro.invalid/x"}, {3000ms});
  EXPECT_TRUE(std::holds_alternative<Error>(direct));
  auto loop_direct = send({"GET", url("/echo")}, {3000ms});
  EXPECT_EQ(std::get<HttpReply>(loop_direct).status, 200);

  std::vector<std::string> proxied;
  for (const auto& e : seen()) {
    if (e.contains("proxy")) proxied.push_back(e["proxy"]);
  }
  ASSERT_EQ(proxied.size(), 2u);
  EXPECT_EQ(proxied[0], "CONNECT api.kavro.invalid:443 HTTP/1.1");
  EXPECT_TRUE(proxied[1].starts_with("GET http://127.0.0.1:")) << proxied[1];
}

// The pair and unpair exchanges on this client, each reply the service may
// give read into its outcome.
TEST_F(HttpClientTest, PairAndUnpairOutcomes) {
  const auto script = [&](int status, const std::string& body) {
    std::ofstream(log_ + ".next") << json{{"status", status}, {"body", body}}.dump();
  };
  boost::asio::thread_pool pool(2);
  auto client = std::get<std::shared_ptr<HttpClient>>(http_client(pool.get_executor()));
  const auto pair_with_code = [&](std::string url, const pairing::PairRequest& r) {
    return boost::asio::co_spawn(pool, pairing::pair_with_code(client, std::move(url), r), boost::asio::use_future).get();
  };
  const auto revoke_device = [&](const protocol::StoredDevice& d) {
    return boost::asio::co_spawn(pool, pairing::revoke_device(client, d), boost::asio::use_future).get();
  };
  const std::string base = "HTTP://127.0.0.1:" + std::to_string(server_) + "//";
  const pairing::PairRequest request{"AB-12", "studio", "linux", "studio.local"};
  const struct {
    int status;
    std::string body;
    std::string outcome;  // the error, or "deviceId name token" when paired
  } pairs[] = {
      {200, R"({"device":{"id":"d1","name":"studio"},"token":"t0k","extra":1})", "d1 studio t0k"},
      {201, R"([["d2","lap"],"t2"])", "d2 lap t2"},
      {200, "{}", "Pairing failed: unexpected response from the API"},
      {200, "<html>ok</html>", "Pairing failed: unexpected response from the API"},
      {400, R"({"error":"Invalid or expired pairing code"})", "Pairing failed: Invalid or expired pairing code"},
      {409, R"({"error":{"code":7,"why":"taken"}})", R"(Pairing failed: {"code":7,"why":"taken"})"},
      {500, "<html>Internal error</html>", "Pairing failed: HTTP 500"},
      {404, R"(["error"])", "Pairing failed: HTTP 404"},
  };
  for (const auto& c : pairs) {
    script(c.status, c.body);
    auto got = pair_with_code(base, request);
    if (auto* device = std::get_if<protocol::StoredDevice>(&got)) {
      EXPECT_EQ(device->device_id + " " + device->name + " " + device->token, c.outcome) << c.body;
      EXPECT_EQ(device->api_base_url, "http://127.0.0.1:" + std::to_string(server_));
    } else {
      EXPECT_EQ(std::get<Error>(got).joined(), c.outcome) << c.body;
    }
  }
  const json sent = seen().back();
  EXPECT_EQ(sent["path"], "/device-agent/pair");
  EXPECT_EQ(sent["body"],
            R"({"code":"AB-12","name":"studio","platform":"linux","hostname":"studio.local","appVersion":"0.3.0"})");
  EXPECT_FALSE(sent["headers"].contains("Authorization"));
  // Refused before anything is sent; an unreachable service.
  EXPECT_EQ(std::get<Error>(pair_with_code("ftp://x", request)).joined(),
            "The API URL must use https:// (http:// only for localhost).");
  auto down = pair_with_code("http://127.0.0.1:1", request);
  EXPECT_TRUE(std::get<Error>(down).joined().starts_with("Pairing failed: Couldn't connect to server"));

  const protocol::StoredDevice device{"d1", "studio", "http://127.0.0.1:" + std::to_string(server_), "t0k"};
  const std::pair<int, std::string> unpairs[] = {
      {200, ""}, {204, ""}, {401, ""}, {500, "Failed to unpair: HTTP 500"}, {404, "Failed to unpair: HTTP 404"}};
  for (const auto& [status, outcome] : unpairs) {
    script(status, "ignored");
    auto got = revoke_device(device);
    EXPECT_EQ(got ? got->joined() : "", outcome) << status;
  }
  const json revoked = seen().back();
  EXPECT_EQ(revoked["method"], "POST");
  EXPECT_EQ(revoked["path"], "/device-agent/unpair");
  EXPECT_EQ(revoked["headers"]["Authorization"], "Bearer t0k");
  auto gone = revoke_device({"d", "n", "http://127.0.0.1:1", "t0k"});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->joined().starts_with("Failed to unpair: Couldn't connect to server")) << gone->joined();
}

// The commands as a user runs them: pair, status, unpair against the fake.
TEST_F(HttpClientTest, PairStatusAndUnpairCommands) {
  const std::string kavro = KAVRO_BIN;
  const std::string config = (dir_.path() / "config").string();
  const std::string base = "http://127.0.0.1:" + std::to_string(server_);
  testsupport::RunOptions o;
  o.env["KAVRO_API_URL"] = std::nullopt;
  o.env["HTTP_PROXY"] = std::nullopt;
  o.env["http_proxy"] = std::nullopt;
  const auto kavro_run = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {kavro, "devices", "--config-dir", config});
    return testsupport::run(words, o);
  };
  std::ofstream(log_ + ".next") << json{{"status", 200}, {"body", R"({"device":{"id":"d9","name":"desk"},"token":"s3cret"})"}}.dump();
  auto paired = kavro_run({"pair", "AB-12", "--api-url", base + "/", "--name", "desk"});
  EXPECT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out, "Paired as \"desk\". Run `kavro devices start` to connect.\n");
  const std::string file = config + "/device.json";
  std::ifstream in(file);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, "{\n  \"deviceId\": \"d9\",\n  \"name\": \"desk\",\n  \"apiBaseUrl\": \"" + base +
                        "\",\n  \"token\": \"s3cret\"\n}");
  auto status = kavro_run({"status"});
  EXPECT_EQ(status.out, "{\n  \"deviceId\": \"d9\",\n  \"name\": \"desk\",\n  \"apiUrl\": \"" + base + "\"\n}\n");
  EXPECT_EQ(status.out.find("s3cret"), std::string::npos);

  std::ofstream(log_ + ".next") << json{{"status", 500}, {"body", ""}}.dump();
  auto refused = kavro_run({"unpair"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: Failed to unpair: HTTP 500\n");
  EXPECT_TRUE(std::filesystem::exists(file)) << "the credentials stay";
  std::ofstream(log_ + ".next") << json{{"status", 401}, {"body", ""}}.dump();
  auto removed = kavro_run({"unpair"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed \"desk\" from Kavro.\n");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(kavro_run({"status"}).out, "Not paired.\n");

  std::ofstream(log_ + ".next") << json{{"status", 400}, {"body", R"({"error":"Invalid or expired pairing code"})"}}.dump();
  auto bad_code = kavro_run({"pair", "ZZ", "--api-url", base});
  EXPECT_EQ(bad_code.status, 1);
  EXPECT_EQ(bad_code.err, "error: Pairing failed: Invalid or expired pairing code\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A service whose certificate nobody vouches for is never sent the pairing.
TEST(HttpClientTls, AnUntrustedCertificateStopsPairingBeforeAnyRequest) {
  testsupport::TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  auto made = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                                "-out", cert});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string log = (dir.path() / "requests.log").string();
  testsupport::Child fake({"/usr/bin/python3", std::string(KAVRO_TEST_SUPPORT) + "/fake_http.py", log, cert, key});
  int server = 0, proxy = 0;
  const std::string line = fake.read_err_until(" ready", 10s);
  ASSERT_EQ(std::sscanf(line.c_str(), "server %d proxy %d", &server, &proxy), 2) << line;
  testsupport::RunOptions o;
  o.env["https_proxy"] = std::nullopt;
  o.env["HTTPS_PROXY"] = std::nullopt;
  auto r = testsupport::run({KAVRO_BIN, "devices", "--config-dir", (dir.path() / "config").string(), "pair", "AB",
                             "--api-url", "https://127.0.0.1:" + std::to_string(server)},
                            o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: Pairing failed: SSL peer certificate or SSH remote key was not OK")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / "device.json"));
  EXPECT_FALSE(std::filesystem::exists(log)) << "the service saw no request";
}

}  // namespace
}  // namespace kavro::devices
