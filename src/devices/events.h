// What `kavro devices start` prints while it runs: the agent's state and the
// operations it runs, as time-stamped lines for a person or as JSON lines for
// the desktop app; and the credentials it can read from standard input, with
// the watcher that notices when standard input ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "devices/credentials.h"
#include "devices/devices.h"

namespace kavro::devices::agent {

// The agent's state as it reports it.
struct DeviceStatus {
  std::optional<std::string> device_id;  // none after a removal
  std::optional<std::string> name;       // none after a removal
  bool paired = true;
  bool connected = false;
  bool enabled = true;
  bool operator==(const DeviceStatus&) const = default;

  // {"paired","connected","enabled","deviceId","name"}, null for an absent id or name.
  nlohmann::ordered_json to_json() const;
};

struct AgentEvent {
  enum class Kind { Status, Log, Revoked };
  Kind kind = Kind::Log;
  DeviceStatus status;  // Status only
  std::string text;     // Log only

  static AgentEvent of_status(DeviceStatus s) { return {Kind::Status, std::move(s), {}}; }
  static AgentEvent log(std::string t) { return {Kind::Log, {}, std::move(t)}; }
  static AgentEvent revoked() { return {Kind::Revoked, {}, {}}; }
};

// The event output: callable from any thread at any time.
using EventOutput = std::shared_ptr<const std::function<void(const AgentEvent&)>>;

}  // namespace kavro::devices::agent

namespace kavro::devices {

// Where the event output writes whole lines; the default writes them to
// standard output in one write each under one process-wide lock, ignoring
// write errors.
using LineWriter = std::function<void(std::string_view line)>;
LineWriter stdout_writer();
// The same for standard error, under a lock of its own.
LineWriter stderr_writer();

// The removal messages, by where the credentials came from.
inline constexpr std::string_view REMOVED_FROM_STDIN = "This device was removed in Kavro.";
inline constexpr std::string_view REMOVED_FROM_FILE = "This device was removed in Kavro. Local credentials deleted.";

// "2026-12-15T08:19:00.123Z": UTC, milliseconds truncated.
std::string log_timestamp(std::chrono::system_clock::time_point at);

// Lines for a person: "[{time}] {text}". A status line is printed only when
// it differs from the last one; after a removal `credentials` (when the
// credentials came from that file) is cleared and `removal_message` printed.
// When clearing fails the line says so instead of claiming the file is gone.
agent::EventOutput log_events(std::optional<store::CredentialStore> credentials, std::string removal_message,
                              LineWriter write = stdout_writer());

// JSON lines for the desktop app: every status and the removal, never the
// log texts.
agent::EventOutput json_events(std::optional<store::CredentialStore> credentials,
                               LineWriter write = stdout_writer());

// One line of credentials from `fd` (standard input), read byte by byte so
// that nothing after it is taken; its "apiBaseUrl" checked and normalised.
std::variant<protocol::StoredDevice, Error> read_stdin_credentials(int fd = 0);

// Starts a thread that reads and discards `fd` until it ends (or fails) and
// then calls `closed`. The thread is never joined: it blocks in its reads.
// False when the thread could not be started.
bool watch_stdin_closed(std::function<void()> closed, int fd = 0);

}  // namespace kavro::devices
