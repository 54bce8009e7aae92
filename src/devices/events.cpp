#include "devices/events.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "devices/pairing.h"

namespace kavro::devices {
namespace agent {

nlohmann::ordered_json DeviceStatus::to_json() const {
  nlohmann::ordered_json out;
  out["paired"] = paired;
  out["connected"] = connected;
  out["enabled"] = enabled;
  out["deviceId"] = device_id ? nlohmann::ordered_json(*device_id) : nlohmann::ordered_json(nullptr);
  out["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace agent

namespace {

using agent::AgentEvent;
using agent::DeviceStatus;

// One lock per standard stream, so whole lines never mix on it.
std::mutex& stream_lock(int fd) {
  static std::mutex out;
  static std::mutex err;
  return fd == STDERR_FILENO ? err : out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full standard output must not end the agent
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The status line a person reads, by the table of states.
std::string status_line(const DeviceStatus& s, bool was_connected) {
  if (s.connected) {
    std::string line = "Connected as \"" + s.name.value_or("") + "\"";
    if (!s.enabled) line += " (disabled in Settings > Devices; requests are blocked)";
    return line;
  }
  return was_connected ? "Disconnected, retrying\u2026" : "Connecting\u2026";
}

// Clears the file of a removed device; the removal line says when it could not.
std::optional<Error> forget(const std::optional<store::CredentialStore>& credentials) {
  if (!credentials) return std::nullopt;
  return credentials->clear();
}

LineWriter whole_line_writer(int fd) {
  return [fd](std::string_view line) {
    std::lock_guard lock(stream_lock(fd));
    write_all(fd, line);
  };
}

}  // namespace

LineWriter stdout_writer() { return whole_line_writer(STDOUT_FILENO); }

LineWriter stderr_writer() { return whole_line_writer(STDERR_FILENO); }

std::string log_timestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(at);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(ms - day);
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return out;
}

agent::EventOutput log_events(std::optional<store::CredentialStore> credentials, std::string removal_message,
                              LineWriter write) {
  struct State {
    std::mutex mutex;
    std::optional<std::string> last_line;
    bool was_connected = false;
  };
  auto state = std::make_shared<State>();
  auto print = [write](const std::string& text) {
    write("[" + log_timestamp(std::chrono::system_clock::now()) + "] " + text + "\n");
  };
  return std::make_shared<const std::function<void(const AgentEvent&)>>(
      [state, print, credentials = std::move(credentials),
       removal_message = std::move(removal_message)](const AgentEvent& event) {
        switch (event.kind) {
          case AgentEvent::Kind::Status: {
            // Compared and printed together, so two statuses never interleave.
            std::lock_guard lock(state->mutex);
            if (event.status.connected) state->was_connected = true;
            std::string line = status_line(event.status, state->was_connected);
            if (!event.status.paired || line == state->last_line) return;
            print(line);
            state->last_line = std::move(line);
            return;
          }
          case AgentEvent::Kind::Log:
            print(event.text);
            return;
          case AgentEvent::Kind::Revoked:
            if (auto failed = forget(credentials)) {
              print(std::string(REMOVED_FROM_STDIN) + " " + failed->joined());
            } else {
              print(removal_message);
            }
            return;
        }
      });
}

agent::EventOutput json_events(std::optional<store::CredentialStore> credentials, LineWriter write) {
  return std::make_shared<const std::function<void(const AgentEvent&)>>(
      [write, credentials = std::move(credentials)](const AgentEvent& event) {
        nlohmann::ordered_json line;
        switch (event.kind) {
          case AgentEvent::Kind::Status:
            line = event.status.to_json();
            line["type"] = "status";
            break;
          case AgentEvent::Kind::Revoked:
            // The app learns of the removal either way; a file that stays is its to see.
            (void)forget(credentials);
            line["type"] = "revoked";
            break;
          case AgentEvent::Kind::Log:
            return;
        }
        write(compact(line) + "\n");
      });
}

std::variant<protocol::StoredDevice, Error> read_stdin_credentials(int fd) {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Error::message(store::os_error_text(errno)).context("Could not read credentials from stdin");
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (!qorl::text::is_valid_utf8(line)) {
    return Error::message("stream did not contain valid UTF-8").context("Could not read credentials from stdin");
  }
  auto read = protocol::read_stored_device(line);
  if (auto* why = std::get_if<std::string>(&read)) {
    return Error::message(*why).context("Credentials on stdin are not valid");
  }
  auto device = std::get<protocol::StoredDevice>(std::move(read));
  auto url = pairing::normalize_api_base_url(device.api_base_url);
  if (auto* bad = std::get_if<Error>(&url)) return std::move(*bad);
  device.api_base_url = std::get<std::string>(std::move(url));
  return device;
}

bool watch_stdin_closed(std::function<void()> closed, int fd) {
  try {
    std::thread([closed = std::move(closed), fd] {
      char buf[1024];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      closed();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kavro::devices
