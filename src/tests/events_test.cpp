// What `kavro devices start` prints: the status lines a person reads (each
// change once), the JSON lines the app reads, the removal, the time stamps;
// and the credentials read from standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "devices/events.h"
#include "support/qorl_server.h"

namespace kavro::devices {
namespace {

using agent::AgentEvent;
using agent::DeviceStatus;

struct Captured {
  std::vector<std::string> lines;
  LineWriter writer() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  // Without the time stamps, which must each be "[{RFC 3339 with ms}Z] ".
  std::vector<std::string> texts() const {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] )");
    std::vector<std::string> out;
    for (const auto& l : lines) {
      EXPECT_TRUE(std::regex_search(l, stamp)) << l;
      EXPECT_TRUE(l.ends_with("\n")) << l;
      out.push_back(l.substr(l.find("] ") + 2, l.size() - l.find("] ") - 3));
    }
    return out;
  }
};

DeviceStatus status(bool connected, bool enabled = true, bool paired = true) {
  DeviceStatus s;
  s.device_id = "d1";
  s.name = "stu\"dio";
  s.connected = connected;
  s.enabled = enabled;
  s.paired = paired;
  if (!paired) s.device_id.reset(), s.name.reset();
  return s;
}

TEST(Events, StatusLinesChangeOnceEach) {
  Captured out;
  auto events = log_events(std::nullopt, std::string(REMOVED_FROM_STDIN), out.writer());
  for (const auto& s : {status(false), status(false), status(true), status(true), status(true, false),
                        status(true, false), status(true), status(false), status(false), status(true)}) {
    (*events)(AgentEvent::of_status(s));
  }
  (*events)(AgentEvent::log("exec: ls"));
  (*events)(AgentEvent::log("exec: ls"));
  (*events)(AgentEvent::of_status(status(false, true, false)));
  (*events)(AgentEvent::revoked());
  EXPECT_EQ(out.texts(), (std::vector<std::string>{
                             "Connecting…",
                             "Connected as \"stu\"dio\"",
                             "Connected as \"stu\"dio\" (disabled in Settings > Devices; requests are blocked)",
                             "Connected as \"stu\"dio\"",
                             "Disconnected, retrying…",
                             "Connected as \"stu\"dio\"",
                             "exec: ls",
                             "exec: ls",
                             "This device was removed in Kavro.",
                         }));
}

TEST(Events, JsonLinesForEveryStatusAndTheRemovalOnly) {
  Captured out;
  auto events = json_events(std::nullopt, out.writer());
  (*events)(AgentEvent::of_status(status(false)));
  (*events)(AgentEvent::of_status(status(false)));
  (*events)(AgentEvent::log("info"));
  (*events)(AgentEvent::of_status(status(true, false)));
  (*events)(AgentEvent::of_status(status(false, true, false)));
  (*events)(AgentEvent::revoked());
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{
                "{\"paired\":true,\"connected\":false,\"enabled\":true,\"deviceId\":\"d1\",\"name\":\"stu\\\"dio\",\"type\":\"status\"}\n",
                "{\"paired\":true,\"connected\":false,\"enabled\":true,\"deviceId\":\"d1\",\"name\":\"stu\\\"dio\",\"type\":\"status\"}\n",
                "{\"paired\":true,\"connected\":true,\"enabled\":false,\"deviceId\":\"d1\",\"name\":\"stu\\\"dio\",\"type\":\"status\"}\n",
                "{\"paired\":false,\"connected\":false,\"enabled\":true,\"deviceId\":null,\"name\":null,\"type\":\"status\"}\n",
                "{\"type\":\"revoked\"}\n"}));
}

TEST(Events, ARemovalClearsTheFileAndSaysWhenItCouldNot) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "device.json";
  std::ofstream(file) << "{}";
  Captured out;
  (*log_events(store::CredentialStore(file), std::string(REMOVED_FROM_FILE), out.writer()))(AgentEvent::revoked());
  EXPECT_FALSE(std::filesystem::exists(file));
  // A folder where the file should be cannot be deleted as one.
  std::filesystem::create_directories(file / "inside");
  (*log_events(store::CredentialStore(file), std::string(REMOVED_FROM_FILE), out.writer()))(AgentEvent::revoked());
  const auto texts = out.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "This device was removed in Kavro. Local credentials deleted.");
  EXPECT_TRUE(texts[1].starts_with("This device was removed in Kavro. Could not delete " + file.string() + ": "))
      << texts[1];
  // The JSON output says the same either way.
  Captured json;
  (*json_events(store::CredentialStore(file), json.writer()))(AgentEvent::revoked());
  EXPECT_EQ(json.lines, std::vector<std::string>{"{\"type\":\"revoked\"}\n"});
}

TEST(Events, TimeStampsAreUtcWithTruncatedMilliseconds) {
  using namespace std::chrono;
  const auto at = sys_days(year_month_day{year(2026), month(12), day(15)}) + hours(8) + minutes(19) +
                  microseconds(999999) + nanoseconds(1);
  EXPECT_EQ(log_timestamp(at), "2026-12-15T08:19:00.999Z");
  EXPECT_EQ(log_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(Events, CredentialsFromStandardInput) {
  const struct {
    std::string input;
    std::string error;  // "" when read; else how the error starts
    std::string rest = "";
  } cases[] = {
      {"{\"deviceId\":\"d\",\"name\":\"n\",\"apiBaseUrl\":\"HTTPS://Api.Example.com:443//\",\"token\":\"t\"}\nmore\n",
       "", "more\n"},
      {"  {\"token\":\"t\",\"name\":\"n\",\"deviceId\":\"d\",\"apiBaseUrl\":\"http://localhost:8080\",\"x\":1}  ", ""},
      {"", "Credentials on stdin are not valid: "},
      {"not json\n{}", "Credentials on stdin are not valid: ", "{}"},
      {"{\"deviceId\":\"d\",\"name\":\"n\",\"apiBaseUrl\":\"https://a\"}\n", "Credentials on stdin are not valid: "},
      {"{\"deviceId\":\"d\",\"name\":\"n\",\"apiBaseUrl\":\"http://example.com\",\"token\":\"t\"}\n",
       "The API URL must use https:// (http:// only for localhost)."},
      {"{\"deviceId\":\"\xff\"}\n", "Could not read credentials from stdin: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(p[1]);
    auto got = read_stdin_credentials(p[0]);
    std::string rest;
    char buf[64];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<protocol::StoredDevice>(got)) << c.input << std::get<Error>(got).joined();
      const auto& d = std::get<protocol::StoredDevice>(got);
      EXPECT_EQ(d.device_id, "d");
      EXPECT_TRUE(d.api_base_url == "https://api.example.com" || d.api_base_url == "http://localhost:8080")
          << d.api_base_url;
    } else {
      ASSERT_TRUE(std::holds_alternative<Error>(got)) << c.input;
      EXPECT_TRUE(std::get<Error>(got).joined().starts_with(c.error)) << std::get<Error>(got).joined();
      EXPECT_EQ(std::get<Error>(got).joined().find("\"t\""), std::string::npos);
    }
    EXPECT_EQ(rest, c.rest) << c.input;
  }
}

}  // namespace
}  // namespace kavro::devices
