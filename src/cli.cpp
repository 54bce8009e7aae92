#include "cli.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kavro::cli {
namespace {

using Kind = ParseExit::Kind;

constexpr std::string_view kDevicesAbout =
    "Connect this machine to Kavro so sessions you start can run commands and read or write files on it. "
    "Other members of your workspace can see the device but never use it";
constexpr std::string_view kQorlAbout =
    "Stream this machine's desktop to a browser with qorl, at http://localhost:6901/ unless --port or "
    "--addr say otherwise";

// The parser's own errors: message, usage line and a pointer to the help.
ParseExit other_error(const std::string& message, std::string_view usage) {
  return {Kind::Other,
          fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage)};
}

ParseExit unknown_option(const std::string& arg) {
  return {Kind::UnknownOption,
          fmt::format("error: Unknown option '{0}'. To specify a positional argument starting with a '-', "
                      "place it at the end of the command after '--', as in '-- \"{0}\"\n",
                      arg)};
}

ParseExit missing_value(std::string_view option) {
  return {Kind::MissingValue, fmt::format("error: Option '{} <value>' argument missing\n", option)};
}

ParseExit help(std::string text) { return {Kind::Help, std::move(text)}; }

bool is_option_like(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// The parser's view of one option word: "--name[=value]" or a cluster "-abc".
struct LongWord {
  std::string name;                  // without "--"
  std::optional<std::string> value;  // after "="
};
LongWord split_long(const std::string& w) {
  std::string rest = w.substr(2);
  if (size_t eq = rest.find('='); eq != std::string::npos) return {rest.substr(0, eq), rest.substr(eq + 1)};
  return {rest, std::nullopt};
}

// State shared by every level: the global switches.
struct Globals {
  bool version = false;
};

// What a word did to the global switches: nothing (not one of them), taken, or
// the parse ends.
using GlobalStep = std::variant<std::monostate, bool, ParseExit>;

constexpr std::string_view kTopUsage = "kavro [OPTIONS] [COMMAND]";
constexpr std::string_view kQorlUsage = "kavro qorl [FLAGS]...";
constexpr std::string_view kDevicesUsage = "kavro devices <command> [options]";

ParseExit repeated(std::string_view display, std::string_view usage) {
  return other_error(fmt::format("the argument '{}' cannot be used multiple times", display), usage);
}

// -h/--help and -v/--version, also as a cluster of those two letters.
GlobalStep global_switch(const std::string& w, Globals& g, const std::string& help_page,
                         std::string_view usage) {
  auto set_version = [&]() -> std::optional<ParseExit> {
    if (g.version) return repeated("--version", usage);
    g.version = true;
    return std::nullopt;
  };
  if (w == "-h" || w == "--help") return help(help_page);
  if (w == "-v" || w == "--version") {
    if (auto e = set_version()) return *e;
    return true;
  }
  if (w.rfind("--", 0) == 0) {
    LongWord lw = split_long(w);
    if ((lw.name == "help" || lw.name == "version") && lw.value) {
      return other_error(
          fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *lw.value, lw.name),
          usage);
    }
    return std::monostate{};
  }
  if (w.size() > 1 && w[0] == '-' && w.find_first_not_of("hv", 1) == std::string::npos) {
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i] == 'h') return help(help_page);
      if (auto e = set_version()) return *e;
    }
    return true;
  }
  return std::monostate{};
}

// The option name to report for an unknown option word: "--name" without any
// "=value", or the first unknown letter of a cluster.
std::string unknown_name(const std::string& w, std::string_view known_shorts) {
  if (w.rfind("--", 0) == 0) return "--" + split_long(w).name;
  for (size_t i = 1; i < w.size(); ++i) {
    if (known_shorts.find(w[i]) == std::string_view::npos) return std::string("-") + w[i];
  }
  return w;
}

ParseExit invalid_utf8(std::string_view usage) {
  return other_error("invalid UTF-8 was detected in one or more arguments", usage);
}

// ---- kavro qorl ----

ParseResult parse_qorl(std::span<const std::string> words, Globals& g) {
  QorlArgs q;
  size_t i = 0;
  // Until the first value, the parser looks at each word as an option first.
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    GlobalStep step = global_switch(w, g, qorl_help(), kQorlUsage);
    if (auto* exit = std::get_if<ParseExit>(&step)) return *exit;
    if (std::holds_alternative<bool>(step)) continue;
    break;  // the first value; every later word is a value too
  }
  for (; i < words.size(); ++i) {
    if (!qorl::text::is_valid_utf8(words[i])) return invalid_utf8(kQorlUsage);
    q.flags.push_back(words[i]);
  }
  CliArgs args;
  args.version = g.version;
  args.command = std::move(q);
  return args;
}

// ---- kavro devices ----

struct ValueOption {
  std::string_view long_name;   // without "--"
  std::string_view value_name;  // as the parser displays it
  bool path = false;            // paths refuse an empty value
};

constexpr ValueOption kConfigDir{"config-dir", "DIR", true};
constexpr ValueOption kApiUrl{"api-url", "URL"};
constexpr ValueOption kName{"name", "NAME"};
constexpr ValueOption kAppVersion{"app-version", "APP_VERSION"};

class DevicesParser {
 public:
  DevicesParser(std::span<const std::string> words, Globals& g) : words_(words), g_(g) {}

  ParseResult parse(std::optional<std::string> api_url_env) {
    devices::DevicesArgs args;
    // Options before the command word, then the command word.
    for (; i_ < words_.size(); ++i_) {
      const std::string& w = words_[i_];
      if (auto r = option(w, args, nullptr)) {
        if (*r) return **r;
        continue;
      }
      if (w == "--") return other_error("unexpected argument '--' found", kDevicesUsage);
      if (is_option_like(w)) return unknown_option(unknown_name(w, "hv"));
      break;
    }
    if (i_ < words_.size()) {
      const std::string& word = words_[i_++];
      if (!qorl::text::is_valid_utf8(word)) return invalid_utf8(kDevicesUsage);
      devices::DevicesCommand cmd;
      if (word == "pair") {
        cmd.value = devices::DevicesCommand::Pair{};
      } else if (word == "start") {
        cmd.value = devices::DevicesCommand::Start{};
      } else if (word == "status") {
        cmd.value = devices::DevicesCommand::Status{};
      } else if (word == "unpair") {
        cmd.value = devices::DevicesCommand::Unpair{};
      } else {
        // An unknown command owns every word after it; none is parsed.
        devices::DevicesCommand::Unknown unknown{{word}};
        for (; i_ < words_.size(); ++i_) {
          if (!qorl::text::is_valid_utf8(words_[i_])) return invalid_utf8(kDevicesUsage);
          unknown.words.push_back(words_[i_]);
        }
        cmd.value = std::move(unknown);
      }
      if (!std::holds_alternative<devices::DevicesCommand::Unknown>(cmd.value)) {
        if (auto e = command_words(args, cmd)) return *e;
      }
      args.command = std::move(cmd);
    }
    if (!args.api_url && api_url_env) args.api_url = std::move(api_url_env);
    CliArgs cli;
    cli.version = g_.version;
    cli.command = std::move(args);
    return cli;
  }

 private:
  // The words after a known command word: global options, the command's own
  // options, its free words.
  std::optional<ParseExit> command_words(devices::DevicesArgs& args, devices::DevicesCommand& cmd) {
    auto* start = std::get_if<devices::DevicesCommand::Start>(&cmd.value);
    bool free_only = false;  // after "--"
    for (; i_ < words_.size(); ++i_) {
      const std::string& w = words_[i_];
      if (!free_only) {
        if (auto r = option(w, args, start)) {
          if (*r) return *r;
          continue;
        }
        if (w == "--") {
          free_only = true;
          continue;
        }
        if (is_option_like(w)) return unknown_option(unknown_name(w, "hv"));
      }
      if (!qorl::text::is_valid_utf8(w)) return invalid_utf8(kDevicesUsage);
      std::visit(
          [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, devices::DevicesCommand::Pair>) {
              if (!c.code) {
                c.code = w;
                return;
              }
            }
            if constexpr (!std::is_same_v<C, devices::DevicesCommand::Unknown>) c.extra.push_back(w);
          },
          cmd.value);
    }
    return std::nullopt;
  }

  // Handles one word if it is an option known here. nullopt: not an option
  // known here; an empty inner optional: taken; else the parse ends.
  std::optional<std::optional<ParseExit>> option(const std::string& w, devices::DevicesArgs& args,
                                                 devices::DevicesCommand::Start* start) {
    GlobalStep step = global_switch(w, g_, devices::usage_text(), kDevicesUsage);
    if (auto* exit = std::get_if<ParseExit>(&step)) return std::optional<ParseExit>(*exit);
    if (std::holds_alternative<bool>(step)) return std::optional<ParseExit>();
    if (w.rfind("--", 0) != 0 || w == "--") return std::nullopt;

    LongWord lw = split_long(w);
    auto take = [&](const ValueOption& opt, auto& slot) -> std::optional<std::optional<ParseExit>> {
      if (slot) {
        return std::optional<ParseExit>(
            repeated(fmt::format("--{} <{}>", opt.long_name, opt.value_name), kDevicesUsage));
      }
      std::optional<std::string> value = lw.value;
      if (!value && i_ + 1 < words_.size() && !is_option_like(words_[i_ + 1])) value = words_[++i_];
      if (!value || (opt.path && value->empty())) {
        return std::optional<ParseExit>(missing_value(fmt::format("--{}", opt.long_name)));
      }
      if (!opt.path && !qorl::text::is_valid_utf8(*value)) {
        return std::optional<ParseExit>(invalid_utf8(kDevicesUsage));
      }
      using Slot = std::decay_t<decltype(slot)>;
      slot = Slot(std::move(*value));
      return std::optional<ParseExit>();
    };
    auto flag = [&](bool& slot, std::string_view name) -> std::optional<std::optional<ParseExit>> {
      if (lw.value) {
        return std::optional<ParseExit>(other_error(
            fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *lw.value, name),
            kDevicesUsage));
      }
      if (slot) return std::optional<ParseExit>(repeated(fmt::format("--{}", name), kDevicesUsage));
      slot = true;
      return std::optional<ParseExit>();
    };

    if (lw.name == kConfigDir.long_name) return take(kConfigDir, args.config_dir);
    if (lw.name == kApiUrl.long_name) return take(kApiUrl, args.api_url);
    if (lw.name == kName.long_name) return take(kName, args.name);
    if (start) {
      if (lw.name == "credentials-stdin") return flag(start->credentials_stdin, "credentials-stdin");
      if (lw.name == "json") return flag(start->json, "json");
      if (lw.name == kAppVersion.long_name) {
        if (app_version_given_) {
          return std::optional<ParseExit>(repeated("--app-version <APP_VERSION>", kDevicesUsage));
        }
        std::optional<std::string> slot;
        auto r = take(kAppVersion, slot);
        if (slot) {
          start->app_version = *slot;
          app_version_given_ = true;
        }
        return r;
      }
    }
    return std::nullopt;
  }

  std::span<const std::string> words_;
  Globals& g_;
  size_t i_ = 0;
  bool app_version_given_ = false;
};

}  // namespace

std::string top_help() {
  return fmt::format(
      "The Kavro CLI :)\n"
      "\n"
      "Usage: {}\n"
      "\n"
      "Commands:\n"
      "  devices  {}\n"
      "  qorl     {}\n"
      "\n"
      "Options:\n"
      "  -v, --version  Print the version\n"
      "  -h, --help     Print help\n",
      kTopUsage, kDevicesAbout, kQorlAbout);
}

std::string qorl_help() {
  return fmt::format(
      "{}\n"
      "\n"
      "Usage: {}\n"
      "\n"
      "Arguments:\n"
      "  [FLAGS]...  qorl's flags, passed through as is (see {}/qorl#usage)\n"
      "\n"
      "Options:\n"
      "  -h, --help     Print help\n"
      "  -v, --version  Print the version\n",
      kQorlAbout, kQorlUsage, KAVRO_DOCS_URL);
}

ParseResult try_parse(std::span<const std::string> args, std::optional<std::string> api_url_env) {
  Globals g;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    GlobalStep step = global_switch(w, g, top_help(), kTopUsage);
    if (auto* exit = std::get_if<ParseExit>(&step)) return *exit;
    if (std::holds_alternative<bool>(step)) continue;
    if (w == "--") {
      if (i + 1 < args.size()) {
        return other_error(fmt::format("unexpected argument '{}' found", args[i + 1]), kTopUsage);
      }
      continue;
    }
    if (is_option_like(w)) return unknown_option(unknown_name(w, "hv"));
    if (!qorl::text::is_valid_utf8(w)) return invalid_utf8(kTopUsage);
    if (w == "qorl") return parse_qorl(args.subspan(i + 1), g);
    if (w == "devices") return DevicesParser(args.subspan(i + 1), g).parse(std::move(api_url_env));
    return other_error(fmt::format("unrecognized subcommand '{}'", w), kTopUsage);
  }
  CliArgs cli;
  cli.version = g.version;
  return cli;
}

}  // namespace kavro::cli
