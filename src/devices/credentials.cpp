#include "devices/credentials.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kavro::devices {

namespace {

// No credentials file is anywhere near this big.
constexpr off_t kMaxFileSize = 1 << 20;

using ordered_json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kDeviceKeys = {"deviceId", "name", "apiBaseUrl", "token"};

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports close's own error (0 when it succeeded).
  int close_now() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads a record whose fields are the top-level keys of one JSON object.
// `names` are the keys the record knows; other keys are skipped, a known key
// given twice is refused. Refusal texts never quote a value: the values are
// secrets here.
std::variant<ordered_json, std::string> read_record(std::string_view text, std::string_view record,
                                                    const std::vector<std::string_view>& names) {
  // A byte-order mark is not JSON white space; the reader would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::string("expected value at byte 0");
  std::vector<std::string> seen;
  ordered_json value;
  try {
    value = ordered_json::parse(
        text.begin(), text.end(),
        [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
          if (depth == 1 && event == ordered_json::parse_event_t::key && parsed.is_string()) {
            seen.push_back(parsed.get<std::string>());
          }
          return true;
        });
  } catch (const ordered_json::parse_error& e) {
    // The library's own message quotes the text it stopped at, which may be a
    // token; only the position is kept.
    return "not valid JSON at byte " + std::to_string(e.byte);
  } catch (const ordered_json::out_of_range&) {
    // A number too large for a double ("1e999"): the reader throws this
    // instead, and its message quotes the number.
    return std::string("number out of range");
  }
  if (!value.is_object()) return "invalid type: expected " + std::string(record);
  for (size_t i = 0; i < seen.size(); ++i) {
    bool known = false;
    for (auto n : names) known = known || seen[i] == n;
    if (!known) continue;
    for (size_t j = 0; j < i; ++j) {
      if (seen[j] == seen[i]) return "duplicate field `" + seen[i] + "`";
    }
  }
  return value;
}

// The four texts of the credentials, in the record's field order.
std::variant<protocol::StoredDevice, std::string> device_fields(const ordered_json& object) {
  std::array<std::string, 4> texts;
  for (size_t i = 0; i < kDeviceKeys.size(); ++i) {
    auto key = std::string(kDeviceKeys[i]);
    auto it = object.find(key);
    if (it == object.end()) return "missing field `" + key + "`";
    if (!it->is_string()) return "invalid type for field `" + key + "`: expected a string";
    texts[i] = it->get<std::string>();
  }
  return protocol::StoredDevice{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                                std::move(texts[3])};
}

}  // namespace

namespace protocol {

std::variant<StoredDevice, std::string> read_stored_device(std::string_view text) {
  auto record = read_record(text, "struct StoredDevice", {kDeviceKeys.begin(), kDeviceKeys.end()});
  if (auto* refusal = std::get_if<std::string>(&record)) return std::move(*refusal);
  return device_fields(std::get<ordered_json>(record));
}

}  // namespace protocol

namespace store {

std::variant<StoredFile, std::string> read_stored_file(std::string_view text) {
  std::vector<std::string_view> names(kDeviceKeys.begin(), kDeviceKeys.end());
  names.push_back("encrypted");
  auto record = read_record(text, "struct StoredFile", names);
  if (auto* refusal = std::get_if<std::string>(&record)) return std::move(*refusal);
  const auto& object = std::get<ordered_json>(record);
  auto device = device_fields(object);
  if (auto* refusal = std::get_if<std::string>(&device)) return std::move(*refusal);
  StoredFile file{std::move(std::get<protocol::StoredDevice>(device))};
  if (auto it = object.find("encrypted"); it != object.end()) {
    if (!it->is_boolean()) return std::string("invalid type for field `encrypted`: expected a boolean");
    file.encrypted = it->get<bool>();
  }
  return file;
}

std::string to_file_text(const protocol::StoredDevice& device) {
  ordered_json object;
  object["deviceId"] = device.device_id;
  object["name"] = device.name;
  object["apiBaseUrl"] = device.api_base_url;
  object["token"] = device.token;
  return object.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string display_path(const std::filesystem::path& path) {
  return qorl::text::lossy_utf8(path.native());
}

std::variant<std::filesystem::path, Error> config_dir_from(const ConfigSources& sources) {
  auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (given(sources.device_config_dir)) return std::filesystem::path(*sources.device_config_dir);
  if (given(sources.xdg_config_home)) {
    return std::filesystem::path(*sources.xdg_config_home) / "kavro-device";
  }
  // An empty home from the password database would turn the folder into one
  // relative to wherever the agent happens to run; it counts as none.
  const auto& home = given(sources.home) ? sources.home : sources.passwd_home;
  if (!given(home)) return Error::message("Could not determine the home directory");
  return std::filesystem::path(*home) / ".config" / "kavro-device";
}

namespace {

std::optional<std::string> env_bytes(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

Error os_error(std::string what, const std::filesystem::path& path, int err) {
  return Error::message(os_error_text(err)).context(std::move(what) + " " + display_path(path));
}

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `dir` and any missing ancestors with mode 0700, leaving existing
// folders as they are. Returns 0 or the errno of the step that failed.
int create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int err = errno;
  if (err != ENOENT) return is_dir(dir) ? 0 : err;
  auto parent = dir.parent_path();
  if (parent.empty() || parent == dir) return err;
  if (int perr = create_dirs(parent)) return perr;
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  err = errno;
  return is_dir(dir) ? 0 : err;
}

// The file a write to `path` lands in: `path` itself, or the end of its chain
// of symbolic links, so that replacing it keeps the links. Returns 0 or the
// errno that stopped the walk.
int resolve_links(std::filesystem::path& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) == buf.size()) return ENAMETOOLONG;  // grew meanwhile
    std::filesystem::path target(std::string(buf.data(), static_cast<size_t>(n)));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return ELOOP;
}

// Writes every byte, resuming after interrupted or short writes. Returns 0,
// the errno, or -1 when a write made no progress.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::variant<std::filesystem::path, Error> default_config_dir() {
  ConfigSources sources{env_bytes("KAVRO_DEVICE_CONFIG_DIR"), env_bytes("XDG_CONFIG_HOME"),
                        env_bytes("HOME"), std::nullopt};
  // The password database is asked only when it decides the answer.
  bool home_set = sources.home && !sources.home->empty();
  bool dir_given = (sources.device_config_dir && !sources.device_config_dir->empty()) ||
                   (sources.xdg_config_home && !sources.xdg_config_home->empty());
  if (!home_set && !dir_given) sources.passwd_home = passwd_home();
  return config_dir_from(sources);
}

CredentialStore CredentialStore::in_folder(const std::filesystem::path& config_dir) {
  return CredentialStore(config_dir / "device.json");
}

std::optional<protocol::StoredDevice> CredentialStore::load() const {
  // Never blocks on a pipe put in its place; a regular file only, and a
  // credentials file is small: anything larger is not one.
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) return std::nullopt;
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // a folder in its place, an I/O error
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxFileSize)) return std::nullopt;
  }
  if (!qorl::text::is_valid_utf8(text)) return std::nullopt;
  auto file = read_stored_file(text);
  auto* stored = std::get_if<StoredFile>(&file);
  if (!stored || stored->encrypted || stored->device.token.empty()) return std::nullopt;
  return std::move(stored->device);
}

std::optional<Error> CredentialStore::save(const protocol::StoredDevice& device,
                                           const SaveHook& hook) const {
  auto reached = [&](SavePoint point) {
    if (hook) hook(point);
  };
  auto parent = path_.parent_path();
  if (int err = create_dirs(parent)) return os_error("Could not create", parent, err);

  std::string bytes = to_file_text(device);
  auto write_error = [&](int err) {
    if (err == -1) return Error::message("failed to write whole buffer").context("Could not write " + display_path(path_));
    return os_error("Could not write", path_, err);
  };

  std::filesystem::path target = path_;
  if (int err = resolve_links(target)) return write_error(err);

  // mkstemp creates the file with mode 0600 (narrowed further by the umask),
  // so the token is never readable by others, not even for a moment.
  auto dir = target.parent_path();
  std::string name = "." + target.filename().native() + ".tmp-XXXXXX";
  std::string temp = dir.empty() ? name : (dir / name).native();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return write_error(errno);
  // Until the rename succeeds the temporary file is ours to remove.
  struct Unlink {
    const std::string* path;
    ~Unlink() {
      if (path) ::unlink(path->c_str());
    }
  } unlink_temp{&temp};
  reached(SavePoint::TempCreated);

  if (::fchmod(fd.get(), 0600) != 0) return write_error(errno);
  if (int err = write_all(fd.get(), bytes)) return write_error(err);
  reached(SavePoint::Written);
  // Synced before the rename: otherwise a crash after it could leave the
  // new name pointing at a file whose bytes never reached the disk.
  if (::fsync(fd.get()) != 0) return write_error(errno);
  if (int err = fd.close_now()) return write_error(err);
  reached(SavePoint::Synced);

  if (::rename(temp.c_str(), target.c_str()) != 0) return write_error(errno);
  unlink_temp.path = nullptr;
  reached(SavePoint::Renamed);

  // Makes the rename itself durable. The credentials are already in place,
  // so a folder that cannot be synced is not worth failing the save over.
  Fd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return std::nullopt;
}

std::optional<Error> CredentialStore::clear() const {
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return os_error("Could not delete", path_, errno);
}

}  // namespace store

}  // namespace kavro::devices
