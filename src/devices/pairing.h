// Pairing with the device API: the check and normal form of the API's base
// URL, and the request a pairing sends (its exchange joins them).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "devices/credentials.h"
#include "devices/devices.h"
#include "devices/http_client.h"

namespace kavro::devices::pairing {

// The base URL as every exchange uses it: parsed the way browsers parse an
// address (scheme and host in lower case, a default port dropped, an IPv4
// host in its dotted form, "." and ".." path segments resolved), then every
// trailing "/" removed. https only, or http to localhost or 127.0.0.1.
// Errors: "Invalid API URL: {text}" and "The API URL must use https://
// (http:// only for localhost)."
std::variant<std::string, Error> normalize_api_base_url(std::string_view text);

// What this machine says of itself when it pairs.
inline constexpr std::string_view PLATFORM = "linux";

// The body of the pair exchange, sent as compact JSON with the keys
// "code", "name", "platform", "hostname", "appVersion" in that order.
struct PairRequest {
  std::string code;  // as the user gave it, not trimmed
  std::string name;
  std::string platform = std::string(PLATFORM);
  std::string hostname;
  std::string app_version = std::string(APP_VERSION);

  std::string to_json() const;
};

// The machine's host name as the system reports it, bytes that are not
// UTF-8 replaced by U+FFFD.
std::string machine_hostname();

// `--name` when given (even empty), else the host name without one trailing
// ".local" (matched exactly, case and all).
std::string device_name(const std::optional<std::string>& given, std::string_view hostname);

// The pair exchange: the URL normalised, the request posted, the reply read
// into the credentials to store ("Pairing failed" and its kinds otherwise).
boost::asio::awaitable<std::variant<protocol::StoredDevice, Error>> pair_with_code(std::shared_ptr<HttpClient> client,
                                                                                  std::string api_url,
                                                                                  PairRequest request);

// The unpair exchange; a 401 counts as done ("Failed to unpair" otherwise).
boost::asio::awaitable<std::optional<Error>> revoke_device(std::shared_ptr<HttpClient> client,
                                                           protocol::StoredDevice device);

}  // namespace kavro::devices::pairing
