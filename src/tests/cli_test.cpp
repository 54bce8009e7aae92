#include <gtest/gtest.h>

#include "cli.h"

namespace kavro::cli {
namespace {

using Kind = ParseExit::Kind;
using Cmd = devices::DevicesCommand;

CliArgs qorl(std::vector<std::string> flags, bool version = false) {
  CliArgs a;
  a.version = version;
  a.command = QorlArgs{std::move(flags)};
  return a;
}

CliArgs devs(devices::DevicesArgs d, bool version = false) {
  CliArgs a;
  a.version = version;
  a.command = std::move(d);
  return a;
}

devices::DevicesArgs with(std::optional<Cmd> cmd) {
  devices::DevicesArgs d;
  d.command = std::move(cmd);
  return d;
}

ParseResult parse(std::vector<std::string> args, std::optional<std::string> env = std::nullopt) {
  return try_parse(args, std::move(env));
}

TEST(CliParse, Commands) {
  struct Case {
    std::vector<std::string> args;
    CliArgs expected;
  };
  devices::DevicesArgs status_in_f = with(Cmd{Cmd::Status{}});
  status_in_f.config_dir = "F";
  devices::DevicesArgs pair_extra = with(Cmd{Cmd::Pair{"CODE", {"a", "b"}}});
  devices::DevicesArgs pair_url = with(Cmd{Cmd::Pair{"CODE", {}}});
  pair_url.api_url = "http://127.0.0.1:9";
  devices::DevicesArgs start_full = with(Cmd{Cmd::Start{true, true, "9.9", {}}});
  devices::DevicesArgs named_empty = with(Cmd{Cmd::Pair{"c", {}}});
  named_empty.name = "";
  devices::DevicesArgs dashed = with(Cmd{Cmd::Pair{"-x", {"--json", "-"}}});

  const std::vector<Case> cases = {
      {{}, CliArgs{}},
      {{"-v"}, CliArgs{std::nullopt, true}},
      {{"--version"}, CliArgs{std::nullopt, true}},
      // The version switch beside a command: parsed, the command is not run.
      {{"devices", "-v"}, devs(with(std::nullopt), true)},
      {{"qorl", "--version"}, qorl({}, true)},
      {{"qorl", "-v", "--port", "7000"}, qorl({"--port", "7000"}, true)},
      // Words after qorl pass through, -h and -v too once the first value is taken.
      {{"qorl"}, qorl({})},
      {{"qorl", "-V"}, qorl({"-V"})},
      {{"qorl", "--port=7000", "-v"}, qorl({"--port=7000", "-v"})},
      {{"qorl", "--port", "7000", "--help"}, qorl({"--port", "7000", "--help"})},
      {{"qorl", "plain", "-h"}, qorl({"plain", "-h"})},
      {{"qorl", "-x", "-h"}, qorl({"-x", "-h"})},
      {{"qorl", "-vx"}, qorl({"-vx"})},
      {{"qorl", "--", "-h"}, qorl({"-h"})},
      {{"qorl", "-", "--"}, qorl({"-", "--"})},
      // devices: global options before or after the command word.
      {{"devices", "--config-dir", "F", "status"}, devs(status_in_f)},
      {{"devices", "status", "--config-dir", "F"}, devs(status_in_f)},
      {{"devices", "status", "--config-dir=F"}, devs(status_in_f)},
      {{"devices", "pair", "CODE", "a", "b"}, devs(pair_extra)},
      {{"devices", "pair", "CODE", "--api-url", "http://127.0.0.1:9"}, devs(pair_url)},
      {{"devices", "--api-url=http://127.0.0.1:9", "pair", "CODE"}, devs(pair_url)},
      {{"devices", "start", "--credentials-stdin", "--json", "--app-version", "9.9"}, devs(start_full)},
      {{"devices", "start"}, devs(with(Cmd{Cmd::Start{}}))},
      {{"devices", "unpair", "x"}, devs(with(Cmd{Cmd::Unpair{{"x"}}}))},
      {{"devices", "pair", "--name", "", "c"}, devs(named_empty)},
      {{"devices", "pair", "--", "-x", "--json", "-"}, devs(dashed)},
      // An unknown command owns every word after it, options included.
      {{"devices", "frob", "--json", "-h"}, devs(with(Cmd{Cmd::Unknown{{"frob", "--json", "-h"}}}))},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_TRUE(std::holds_alternative<CliArgs>(r)) << std::get<ParseExit>(r).text;
    EXPECT_TRUE(std::get<CliArgs>(r) == c.expected);
  }
}

TEST(CliParse, ApiUrlFromEnvironmentUnlessGiven) {
  auto api_url = [](std::vector<std::string> args, std::optional<std::string> env) {
    auto r = parse(std::move(args), std::move(env));
    return std::get<devices::DevicesArgs>(*std::get<CliArgs>(r).command).api_url;
  };
  EXPECT_EQ(api_url({"devices", "pair", "c"}, "http://env"), "http://env");
  EXPECT_EQ(api_url({"devices", "pair", "c", "--api-url", "http://opt"}, "http://env"), "http://opt");
  EXPECT_EQ(api_url({"devices", "pair", "c"}, std::nullopt), std::nullopt);
  EXPECT_EQ(api_url({"devices", "pair", "c", "--api-url="}, "http://env"), "");
}

TEST(CliParse, ExitsAndErrors) {
  const std::string unknown_v =
      "error: Unknown option '-V'. To specify a positional argument starting with a '-', place it at the end "
      "of the command after '--', as in '-- \"-V\"\n";
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string text;  // exact when not empty, else only the kind is checked
  };
  const std::vector<Case> cases = {
      {{"-V"}, Kind::UnknownOption, unknown_v},
      {{"--frobnicate"}, Kind::UnknownOption, ""},
      {{"-x"}, Kind::UnknownOption, ""},
      {{"devices", "status", "--config-dir"}, Kind::MissingValue,
       "error: Option '--config-dir <value>' argument missing\n"},
      {{"devices", "--name"}, Kind::MissingValue, "error: Option '--name <value>' argument missing\n"},
      // A value that looks like an option is not taken as the value.
      {{"devices", "--config-dir", "--json", "start"}, Kind::MissingValue,
       "error: Option '--config-dir <value>' argument missing\n"},
      {{"devices", "status", "--config-dir="}, Kind::MissingValue, ""},
      {{"devices", "start", "--app-version"}, Kind::MissingValue,
       "error: Option '--app-version <value>' argument missing\n"},
      {{"devices", "status", "--json"}, Kind::UnknownOption, ""},
      {{"devices", "--json", "start"}, Kind::UnknownOption, ""},
      {{"devices", "status", "-q"}, Kind::UnknownOption, ""},
      {{"devices", "--name", "a", "pair", "c", "--name", "b"}, Kind::Other, ""},
      {{"devices", "start", "--json", "--json"}, Kind::Other, ""},
      {{"devices", "start", "--json=yes"}, Kind::Other, ""},
      {{"-v", "-v"}, Kind::Other, ""},
      {{"frob"}, Kind::Other, ""},
      {{"--", "qorl"}, Kind::Other, ""},
      {{"--help=1"}, Kind::Other, ""},
      {{"qorl", "\xff"}, Kind::Other, ""},
      {{"devices", "pair", "\xc3"}, Kind::Other, ""},
      {{"devices", "--name", "\xc3", "pair"}, Kind::Other, ""},
      // Help requests: the page of the command where the parser takes them.
      {{"-h"}, Kind::Help, top_help()},
      {{"--help", "--bogus"}, Kind::Help, top_help()},
      {{"-vh"}, Kind::Help, top_help()},
      {{"qorl", "-h"}, Kind::Help, qorl_help()},
      {{"qorl", "-v", "--help"}, Kind::Help, qorl_help()},
      {{"devices", "--help"}, Kind::Help, devices::usage_text()},
      {{"devices", "pair", "--help"}, Kind::Help, devices::usage_text()},
      {{"devices", "start", "-h"}, Kind::Help, devices::usage_text()},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    const ParseExit& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.kind, c.kind) << e.text;
    if (!c.text.empty()) {
      EXPECT_EQ(e.text, c.text);
    }
    EXPECT_EQ(e.status(), c.kind == Kind::Help ? 0 : 1);
    if (c.kind != Kind::Help) {
      EXPECT_EQ(e.text.rfind("error: ", 0), 0u) << e.text;
    }
  }
}

TEST(CliParse, UnknownOptionNamesTheWordTwice) {
  auto text = [](std::vector<std::string> args) { return std::get<ParseExit>(parse(std::move(args))).text; };
  EXPECT_NE(text({"--frob=1"}).find("Unknown option '--frob'. "), std::string::npos);
  EXPECT_NE(text({"--frob=1"}).find("as in '-- \"--frob\"\n"), std::string::npos);
  EXPECT_NE(text({"-vx"}).find("Unknown option '-x'"), std::string::npos);
}

}  // namespace
}  // namespace kavro::cli
