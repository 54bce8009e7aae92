// The top-level command line of `kavro`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "devices/devices.h"

namespace kavro::cli {

inline constexpr std::string_view VERSION = "0.3.0";

struct QorlArgs {
  // Every word after `qorl` that the parser does not take itself, in order.
  std::vector<std::string> flags;
  bool operator==(const QorlArgs&) const = default;
};

using Commands = std::variant<devices::DevicesArgs, QorlArgs>;

struct CliArgs {
  std::optional<Commands> command;
  bool version = false;
  bool operator==(const CliArgs&) const = default;
};

// A parse that ends the program: a help page (status 0, standard output) or an
// error (status 1, standard error). `text` is printed as it is.
struct ParseExit {
  enum class Kind { Help, UnknownOption, MissingValue, Other };
  Kind kind;
  std::string text;
  int status() const { return kind == Kind::Help ? 0 : 1; }
  bool to_stdout() const { return kind == Kind::Help; }
};

using ParseResult = std::variant<CliArgs, ParseExit>;

// Parses the arguments after the program's path. `api_url_env` is
// KAVRO_API_URL, read once by the caller.
ParseResult try_parse(std::span<const std::string> args, std::optional<std::string> api_url_env);

// The parser's help pages.
std::string top_help();
std::string qorl_help();

}  // namespace kavro::cli
