// The device agent's command line and its entry, `kavro devices`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kavro::devices {

inline constexpr std::string_view APP_VERSION = "0.3.0";

struct DevicesCommand {
  struct Pair {
    std::optional<std::string> code;
    std::vector<std::string> extra;
    bool operator==(const Pair&) const = default;
  };
  struct Start {
    bool credentials_stdin = false;
    bool json = false;
    std::string app_version = std::string(APP_VERSION);
    std::vector<std::string> extra;
    bool operator==(const Start&) const = default;
  };
  struct Status {
    std::vector<std::string> extra;
    bool operator==(const Status&) const = default;
  };
  struct Unpair {
    std::vector<std::string> extra;
    bool operator==(const Unpair&) const = default;
  };
  // Any other first free word: that word and every word after it, unparsed.
  struct Unknown {
    std::vector<std::string> words;
    bool operator==(const Unknown&) const = default;
  };
  std::variant<Pair, Start, Status, Unpair, Unknown> value;
  bool operator==(const DevicesCommand&) const = default;
};

struct DevicesArgs {
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::string> api_url;  // --api-url, else KAVRO_API_URL at parse time
  std::optional<std::string> name;
  std::optional<DevicesCommand> command;
  bool operator==(const DevicesArgs&) const = default;
};

// An error with its chain of context messages, outermost first. Printed as the
// messages joined by ": ".
struct Error {
  std::vector<std::string> chain;

  static Error message(std::string text) { return Error{{std::move(text)}}; }
  Error context(std::string text) && {
    chain.insert(chain.begin(), std::move(text));
    return std::move(*this);
  }
  std::string joined() const;
};

// What `kavro devices` ends with: an exit status, or an error (status 1).
using Outcome = std::variant<uint8_t, Error>;

// The usage text: the whole help of `kavro devices` and of each command.
std::string usage_text();

// The default device API base URL, a build setting.
std::string_view default_api_url();

// Runs one devices command.
boost::asio::awaitable<Outcome> run(DevicesArgs args);

}  // namespace kavro::devices
