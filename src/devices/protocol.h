// The device API's reply records and how they are read: a JSON object (keys
// it does not name skipped) or an array of its values in order; a missing
// required value or a value of the wrong JSON type is an error. What went
// wrong is never shown: each exchange reports its own outcome instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kavro::devices::protocol {

struct PairedDevice {
  std::string id;
  std::string name;
};

struct PairResponse {
  PairedDevice device;
  std::string token;
};

struct PollDevice {
  bool enabled = false;
};

struct DeviceRequest {
  std::string id;
  nlohmann::json operation;  // as received, read later by the request's own task
  std::string expires_at;
};

struct PollResponse {
  PollDevice device;
  std::optional<DeviceRequest> request;  // none: nothing is waiting
};

// One operation a request carries, read from its JSON value in the request's
// own task: an object tagged by "type" (keys it does not name ignored) or an
// array of the type name and the values in order.
struct DeviceOperation {
  struct Exec {
    std::string command;
    std::optional<std::string> cwd;  // none: the home folder
    uint64_t timeout_seconds = 120;
    bool operator==(const Exec&) const = default;
  };
  struct ReadFile {
    std::string path;
    bool operator==(const ReadFile&) const = default;
  };
  struct WriteFile {
    std::string path;
    std::string content_base64;
    bool operator==(const WriteFile&) const = default;
  };
  struct ListDir {
    std::string path;
    bool operator==(const ListDir&) const = default;
  };
  struct Info {
    bool operator==(const Info&) const = default;
  };
  struct StartScreen {
    std::string pellmor_url;
    std::optional<std::string> tunnel_token;
    bool operator==(const StartScreen&) const = default;
  };
  struct StopScreen {
    bool operator==(const StopScreen&) const = default;
  };
  std::variant<Exec, ReadFile, WriteFile, ListDir, Info, StartScreen, StopScreen> value;
  bool operator==(const DeviceOperation&) const = default;

  // The text logged before the operation runs, built from its fields as
  // received ("exec: {command}", "read: {path}", "info", …).
  std::string describe() const;
};

// The operation in a request's JSON value; nullopt when it cannot be read
// (such a request is answered {"ok":true} and nothing runs). Taken by value:
// a write's content is moved out of it, not copied.
std::optional<DeviceOperation> read_operation(nlohmann::json operation);

// The answer to one request, in one of its three forms.
struct DeviceResponse {
  static DeviceResponse failure(std::string error) { return {false, std::nullopt, std::move(error)}; }
  static DeviceResponse empty() { return {true, std::nullopt, std::nullopt}; }
  static DeviceResponse success(nlohmann::ordered_json result) { return {true, std::move(result), std::nullopt}; }

  bool ok = true;
  std::optional<nlohmann::ordered_json> result;
  std::optional<std::string> error;

  // {"ok":false,"error":…}, {"ok":true} or {"ok":true,"result":…}, compact.
  std::string body() const;
};

// A pair reply, from the JSON value the body parsed to (a key given twice
// has kept its last value).
std::optional<PairResponse> read_pair_response(const nlohmann::json& body);

// A poll reply, straight from the body text: a key given twice in one of its
// records, or anything but white space after the value, is an error; inside
// "operation" a key given twice keeps its last value. The body's strings are
// read into the reply once, never copied again.
std::optional<PollResponse> read_poll_response(std::string_view body);

// A request's "expiresAt": year-month-day, "T" or a space, hour:minute:
// second, an optional fraction after ".", and an optional "Z" or "+00:00";
// the year 1970 or later, a second of 60 read as 59. Nullopt when the text
// is not of that form (such a request does not count as expired).
std::optional<std::chrono::system_clock::time_point> read_expires_at(std::string_view text);

}  // namespace kavro::devices::protocol
