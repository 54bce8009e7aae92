// The device API's replies as the agent reads them: both record forms,
// skipped keys, strict types, repeated keys and what follows the value.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
      // Nested values inside the operation come whole, a repeated key at any depth keeping its last value.
      {R"({"device":{"enabled":true},"request":{"id":"r5","operation":{"a":[1,{"b":[true,null,-3,"s\u00e9"],"b":[]}],"a":{"c":[[],{}]},"d":2.5},"expiresAt":"t"}})",
       true, true, "r5", R"({"a":{"c":[[],{}]},"d":2.5})"},
      {R"({"device":{"enabled":true},"request":{"id":"r6","operation":[{"x":1,"x":[2,{"y":"z"}]},[3]],"expiresAt":"t"}})",
       true, true, "r6", R"([{"x":[2,{"y":"z"}]},[3]])"},
      // The array forms.
      {R"([[true],["r4",[1,2],"t"]])", true, true, "r4", "[1,2]"},
      {R"([{"enabled":true},["r7",{"k":[["deep"]]},"t",{"more":1}]])", false},
      {R"([{"enabled":false},null])", true, false},
      {" \n{\"device\":{\"enabled\":true}}\t ", true, true},
      {"\xEF\xBB\xBF{\"device\":{\"enabled\":true}}", true, true},
      {"\xEF\xBB{\"device\":{\"enabled\":true}}", false},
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
      EXPECT_EQ(got->request->operation.dump(), c.operation) << c.body;
    }
  }
}

// The poll reply has a JSON reader of its own (a file to write is most of a
// reply, and nlohmann's reader holds a string three times over): it must
// take and refuse exactly what nlohmann does, and give the same values.
// Each text below is the operation of a reply; so is every variant of a few
// of them with one byte dropped or changed.
TEST(Protocol, PollRepliesAreReadAsNlohmannReadsThem) {
  using nlohmann::json;
  std::vector<std::string> texts = {
      "0", "-0", "01", "-", "1.", ".5", "1e5", "1E+2", "1e-2", "-1.5e-3", "2.50", "1e400", "-1e400", "1e-400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "+1", "0x10", "NaN", "Infinity", "1e", "1e+", "-01", "0.0e0",
      R"("")", R"("a\"b")", R"("\/\b\f\n\r\t\\")", R"("\u0000")", R"("\u00e9\u20AC")", R"("\ud83d\ude00")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\u12G4")", R"("\x")",
      "\"\t\"", "\"\x7f\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC0\x80\"", "\"\xE0\x80\x80\"", "\"\xE0\xA0\x80\"",
      "\"\xED\xA0\x80\"", "\"\xED\x9F\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF0\x9F\x98\x80\"",
      "\"\xF0\x8F\xBF\xBF\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"\x80\"", "\"abc", "\"abc\\",
      "true", "false", "null", "tru", "nulll", "True", "falsey",
      "[]", "{}", "[1,]", "[,1]", R"({"a":1,})", R"({"a" 1})", "{1:2}", "[[[[[]]]]]", R"({"a":{"b":[1,{"c":null}]}})",
      " [ 1 , 2 ] ", "[1 2]", "[\n\t\r 1]", "[\f1]", R"({"a":1 "b":2})", R"(["a""b"])", R"({"a\u0062":1,"ab":[2]})",
      R"({"a":1,"a":[2],"a":{"x":3}})", std::string("[1,\0 2]", 7), "[1]]", "{\"a\":}", "{\"a\"}", "[", "{",
      std::string(5000, '[') + std::string(5000, ']'), std::string(5000, '[') + std::string(4999, ']'),
  };
  const std::vector<std::string> seeds = {
      R"({"type":"write_file","path":"a\u00e9","contentBase64":"aGk=","n":[-1.5e3,0,true,null]})",
      "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"\\ud83d\\ude00\",{\"k\":[]},18446744073709551615]",
  };
  const std::string bytes = std::string("\"\\0-.eE+,:]}[{ u\x80\xC3\xED\xF0") + '\0';
  for (const auto& seed : seeds) {
    for (size_t i = 0; i < seed.size(); ++i) {
      texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (char b : bytes) texts.push_back(seed.substr(0, i) + b + seed.substr(i + 1));
    }
  }
  for (const auto& text : texts) {
    const std::string body =
        R"({"device":{"enabled":true},"request":{"id":"r","operation":)" + text + R"(,"expiresAt":"t"}})";
    const json want = json::parse(body, nullptr, /*allow_exceptions=*/false);
    const auto got = read_poll_response(body);
    ASSERT_EQ(got.has_value(), !want.is_discarded()) << text;
    if (!got) continue;
    // The texts tell the kinds of number apart: 1 and 1.0, -0 and -0.0.
    EXPECT_EQ(got->request->operation.dump(), want["request"]["operation"].dump()) << text;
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
    const auto got = read_operation(nlohmann::json::parse(c.raw));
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
