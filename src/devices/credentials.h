// The device agent's credentials and where they are kept: the record, its
// file `device.json` in the agent's configuration folder, and that folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "devices/devices.h"

namespace kavro::devices::protocol {

// What a paired device needs to talk to the device API. The token is a
// secret: it is never logged and never put into an error text.
struct StoredDevice {
  std::string device_id;     // "deviceId"
  std::string name;          // "name"
  std::string api_base_url;  // "apiBaseUrl"
  std::string token;         // "token"
  bool operator==(const StoredDevice&) const = default;
};

// Reads one JSON object with the four keys, all strings, other keys ignored,
// nothing but JSON white space after it. The refusal text says why it is not
// a record ("missing field `token`", "duplicate field `name`", or the JSON
// reader's own words); it never quotes a value, so no token ends up in it.
std::variant<StoredDevice, std::string> read_stored_device(std::string_view text);

}  // namespace kavro::devices::protocol

namespace kavro::devices::store {

// `device.json` as read: the credentials plus "encrypted" (false when absent).
// "encrypted" is only ever read; a file that says true is not usable here.
struct StoredFile {
  protocol::StoredDevice device;
  bool encrypted = false;
  bool operator==(const StoredFile&) const = default;
};

// Same rules as `protocol::read_stored_device`, plus the optional boolean
// "encrypted".
std::variant<StoredFile, std::string> read_stored_file(std::string_view text);

// The exact bytes of `device.json`: the four keys in the order deviceId,
// name, apiBaseUrl, token, pretty-printed with two spaces, no final line feed.
std::string to_file_text(const protocol::StoredDevice& device);

// What the configuration folder is chosen from; `default_config_dir` fills it
// from the process environment and the password database.
struct ConfigSources {
  std::optional<std::string> device_config_dir;  // KAVRO_DEVICE_CONFIG_DIR, raw bytes
  std::optional<std::string> xdg_config_home;    // XDG_CONFIG_HOME, raw bytes
  std::optional<std::string> home;               // HOME, raw bytes
  std::optional<std::string> passwd_home;        // the current user's home in the password database
};

// First match wins: a non-empty KAVRO_DEVICE_CONFIG_DIR as it is; a non-empty
// XDG_CONFIG_HOME joined with "kavro-device"; the home folder (non-empty HOME,
// else the password database's) joined with ".config/kavro-device". With no
// home folder: "Could not determine the home directory".
std::variant<std::filesystem::path, Error> config_dir_from(const ConfigSources& sources);

// `config_dir_from` over this process's environment and user.
std::variant<std::filesystem::path, Error> default_config_dir();

// The moments of a save, in order, at which a test may stop the process to
// check that an interrupted save never loses the credentials.
enum class SavePoint {
  TempCreated,  // the temporary file exists, nothing written yet
  Written,      // all bytes written, not yet synced
  Synced,       // synced to disk, not yet renamed over device.json
  Renamed,      // renamed over device.json, folder not yet synced
};
using SaveHook = std::function<void(SavePoint)>;

// The credentials file. Each call reads or writes the file again, directly on
// the calling thread (a few small, blocking file-system calls); nothing is
// kept in memory and nothing locks the file against another process.
class CredentialStore {
 public:
  explicit CredentialStore(std::filesystem::path path) : path_(std::move(path)) {}

  // `config_dir` joined with "device.json".
  static CredentialStore in_folder(const std::filesystem::path& config_dir);

  const std::filesystem::path& path() const { return path_; }

  // The stored credentials, or none when the device is not paired: the file
  // is missing, unreadable, not UTF-8, not a record, marked "encrypted", or
  // has an empty token. Never an error.
  std::optional<protocol::StoredDevice> load() const;

  // Replaces the credentials. Missing folders are made with mode 0700. The
  // new content goes to a temporary file beside `device.json` (beside the
  // file it links to when it is a symbolic link), mode 0600 from its
  // creation, synced and then renamed over it, so an interrupted save leaves
  // either the old or the new credentials. Errors: "Could not create {}"
  // (folder) or "Could not write {}" (this store's path), each above the
  // system's cause; `hook` is for tests only.
  std::optional<Error> save(const protocol::StoredDevice& device, const SaveHook& hook = {}) const;

  // Deletes the file (a symbolic link itself, not its target). A file that
  // is already gone is success; any other failure is "Could not delete {}"
  // above the cause, and the file stays.
  std::optional<Error> clear() const;

 private:
  std::filesystem::path path_;
};

// An OS error's text as this agent writes causes: the system's description
// of the number, then " (os error N)", e.g. "Permission denied (os error 13)".
std::string os_error_text(int err);

// A path as shown in messages: its bytes, with those that are not UTF-8
// replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace kavro::devices::store
