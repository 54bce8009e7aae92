// The device API's replies as the agent reads them: both record forms,
// skipped keys, strict types, repeated keys and what follows the value.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "devices/protocol.h"

namespace kavro::devices::protocol {
namespace {

TEST(Protocol, PollReplies) {
  const struct {
    std::string body;
    bool ok;
    bool enabled = false;
    std::string request_id = "";  // "" when no request is waiting
    std::string operation = "";
  } cases[] = {
      {R"({"device":{"enabled":true}})", true, true},
      {R"({"device":{"enabled":false},"request":null})", true, false},
      {R"({"device":{"enabled":true,"extra":[1,{"a":1,"a":2}]},"more":"x"})", true, true},
      {R"({"device":{"enabled":true},"request":{"id":"r1","operation":{"type":"exec","cmd":"ls"},"expiresAt":"2026-12-17T12:00:00Z"}})",
       true, true, "r1", R"({"cmd":"ls","type":"exec"})"},
      // An operation nobody understands is still read; a repeated key inside it keeps its last value.
      {R"({"device":{"enabled":true},"request":{"id":"r2","operation":{"type":"x","type":"y"},"expiresAt":"t"}})",
       true, true, "r2", R"({"type":"y"})"},
      {R"({"device":{"enabled":true},"request":{"id":"r3","operation":null,"expiresAt":"t"}})", true, true, "r3",
       "null"},
      // The array forms.
      {R"([[true],["r4",[1,2],"t"]])", true, true, "r4", "[1,2]"},
      {R"([{"enabled":false},null])", true, false},
      {" \n{\"device\":{\"enabled\":true}}\t ", true, true},
      // Errors.
      {R"({"device":{"enabled":"true"}})", false},
      {R"({"device":{}})", false},
      {R"({})", false},
      {R"({"device":{"enabled":true},"request":{"id":"r","operation":{}}})", false},
      {R"({"device":{"enabled":true},"request":{"id":7,"operation":{},"expiresAt":"t"}})", false},
      {R"({"device":{"enabled":true},"request":{"id":"r","expiresAt":"t"}})", false},
      {R"({"device":{"enabled":true},"device":{"enabled":false}})", false},
      {R"({"device":{"enabled":true,"enabled":true}})", false},
      {R"({"device":{"enabled":true},"request":{"id":"a","id":"b","operation":1,"expiresAt":"t"}})", false},
      {R"([[true]])", false},
      {R"([[true],null,3])", false},
      {R"([[true,false],null])", false},
      {R"({"device":{"enabled":true}} x)", false},
      {R"({"device":{"enabled":true}}{})", false},
      {"", false},
      {"null", false},
      {"<html>busy</html>", false},
  };
  for (const auto& c : cases) {
    auto got = read_poll_response(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->device.enabled, c.enabled) << c.body;
    EXPECT_EQ(got->request.has_value(), !c.request_id.empty()) << c.body;
    if (got->request) {
      EXPECT_EQ(got->request->id, c.request_id) << c.body;
      EXPECT_EQ(got->request->operation, c.operation) << c.body;
    }
  }
}

TEST(Protocol, PairReplies) {
  const struct {
    std::string body;
    bool ok;
    std::string id = "", name = "", token = "";
  } cases[] = {
      {R"({"device":{"id":"d1","name":"desk"},"token":"t0k"})", true, "d1", "desk", "t0k"},
      {R"({"device":{"id":"d1","name":"desk","os":"x"},"token":"t0k","extra":{}})", true, "d1", "desk", "t0k"},
      {R"({"device":{"id":"d1","name":"desk"},"token":"old","token":"new"})", true, "d1", "desk", "new"},
      {R"([["d2","lap"],"t"])", true, "d2", "lap", "t"},
      {R"({})", false},
      {R"({"device":{"id":"d1","name":"desk"}})", false},
      {R"({"device":{"id":1,"name":"desk"},"token":"t"})", false},
      {R"({"device":["d1"],"token":"t"})", false},
      {R"({"device":{"id":"d1","name":"desk"},"token":null})", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    auto got = read_pair_response(nlohmann::json::parse(c.body));
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->device.id, c.id);
    EXPECT_EQ(got->device.name, c.name);
    EXPECT_EQ(got->token, c.token);
  }
}

TEST(Protocol, Operations) {
  using Op = DeviceOperation;
  const struct {
    std::string raw;
    std::optional<Op> want;  // nullopt: cannot be read
    std::string describe = "";
  } cases[] = {
      {R"({"type":"exec","command":"ls -l"})", Op{Op::Exec{"ls -l", std::nullopt, 120}}, "exec: ls -l"},
      {R"({"command":"x","type":"exec","cwd":null,"timeoutSeconds":0})", Op{Op::Exec{"x", std::nullopt, 0}},
       "exec: x"},
      {R"({"type":"exec","command":"a\nb","cwd":"~/src","timeoutSeconds":18446744073709551615})",
       Op{Op::Exec{"a\nb", "~/src", UINT64_MAX}}, "exec: a\nb"},
      {R"({"type":"exec","command":"x","timeoutSeconds":null})", std::nullopt},
      {R"({"type":"exec","command":"x","timeoutSeconds":-1})", std::nullopt},
      {R"({"type":"exec","command":"x","timeoutSeconds":1.5})", std::nullopt},
      {R"({"type":"exec","command":"x","timeoutSeconds":1e3})", std::nullopt},
      {R"({"type":"exec","command":"x","timeoutSeconds":18446744073709551616})", std::nullopt},
      {R"({"type":"exec","command":"x","timeoutSeconds":"5"})", std::nullopt},
      {R"({"type":"exec","command":"x","cwd":5})", std::nullopt},
      {R"({"type":"exec"})", std::nullopt},
      {R"({"type":"read_file","path":"~/a.txt","extra":[1]})", Op{Op::ReadFile{"~/a.txt"}}, "read: ~/a.txt"},
      {R"({"type":"read_file","path":7})", std::nullopt},
      {R"({"type":"write_file","path":"f","contentBase64":"not base64!"})", Op{Op::WriteFile{"f", "not base64!"}},
       "write: f"},
      {R"({"type":"write_file","path":"f"})", std::nullopt},
      {R"({"type":"list_dir","path":"/tmp"})", Op{Op::ListDir{"/tmp"}}, "ls: /tmp"},
      {R"({"type":"info","path":3,"anything":null})", Op{Op::Info{}}, "info"},
      {R"({"type":"start_screen","pellmorUrl":"https://p.example/","tunnelToken":null})",
       Op{Op::StartScreen{"https://p.example/", std::nullopt}}, "screen: share"},
      {R"({"type":"start_screen","pellmorUrl":"u","tunnelToken":"t"})", Op{Op::StartScreen{"u", "t"}},
       "screen: share"},
      {R"({"type":"start_screen","tunnelToken":"t"})", std::nullopt},
      {R"({"type":"stop_screen","x":1})", Op{Op::StopScreen{}}, "screen: stop"},
      // The type: exact names, a string, present.
      {R"({"type":"Exec","command":"x"})", std::nullopt},
      {R"({"type":"shutdown"})", std::nullopt},
      {R"({"type":3})", std::nullopt},
      {R"({"command":"x"})", std::nullopt},
      {R"("exec")", std::nullopt},
      {"12", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      // The array form: "cwd" present (null allowed), the optional tail may go.
      {R"(["exec","ls",null])", Op{Op::Exec{"ls", std::nullopt, 120}}, "exec: ls"},
      {R"(["exec","ls","/tmp",5])", Op{Op::Exec{"ls", "/tmp", 5}}, "exec: ls"},
      {R"(["exec","ls"])", std::nullopt},
      {R"(["exec","ls",null,5,6])", std::nullopt},
      {R"(["read_file","p"])", Op{Op::ReadFile{"p"}}, "read: p"},
      {R"(["read_file"])", std::nullopt},
      {R"(["info"])", Op{Op::Info{}}, "info"},
      {R"(["info",1])", std::nullopt},
      {R"(["start_screen","u"])", Op{Op::StartScreen{"u", std::nullopt}}, "screen: share"},
  };
  for (const auto& c : cases) {
    const auto got = read_operation(c.raw);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.raw;
    if (!got || !c.want) continue;
    EXPECT_TRUE(*got == *c.want) << c.raw;
    EXPECT_EQ(got->describe(), c.describe) << c.raw;
  }
}

TEST(Protocol, ResponseBodies) {
  EXPECT_EQ(DeviceResponse::empty().body(), R"({"ok":true})");
  EXPECT_EQ(DeviceResponse::failure("a: b").body(), R"({"ok":false,"error":"a: b"})");
  nlohmann::ordered_json result;
  result["z"] = 1;
  result["a"] = nullptr;
  EXPECT_EQ(DeviceResponse::success(result).body(), R"({"ok":true,"result":{"z":1,"a":null}})");
}

TEST(Protocol, ExpiryTimes) {
  using namespace std::chrono;
  const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s);
  };
  const struct {
    std::string text;
    std::optional<system_clock::time_point> when;
  } cases[] = {
      {"2026-12-17T12:00:00Z", at(2026, 12, 17, 12, 0, 0)},
      {"2026-12-17 12:00:00", at(2026, 12, 17, 12, 0, 0)},
      {"2026-12-17T12:00:00+00:00", at(2026, 12, 17, 12, 0, 0)},
      {"2026-12-17T12:00:00.250Z", at(2026, 12, 17, 12, 0, 0) + milliseconds(250)},
      {"2026-12-31T23:59:60Z", at(2026, 12, 31, 23, 59, 59)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"1970-01-01T00:00:00Z", at(1970, 1, 1, 0, 0, 0)},
      // Past the clock's range (2262): the latest time, never a wrapped one in the past.
      {"2999-01-01T00:00:00Z", system_clock::time_point::max()},
      {"9999-12-31T23:59:59.999Z", system_clock::time_point::max()},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"2026-12-17T12:60:00Z", std::nullopt},
      {"2026-12-17T12:00:61Z", std::nullopt},
      {"2026-12-17T12:00:00+01:00", std::nullopt},
      {"2026-12-17T12:00:00-00:00", std::nullopt},
      {"2026-12-17T12:00:00.Z", std::nullopt},
      {"2026-12-17t12:00:00Z", std::nullopt},
      {"2026-12-17T12:00Z", std::nullopt},
      {"2026-12-17", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_expires_at(c.text), c.when) << c.text;
}

}  // namespace
}  // namespace kavro::devices::protocol
