#include "devices/operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "base/blocking_abandon.h"
#include "base/text.h"
#include "devices/credentials.h"
#include "devices/node_error.h"

namespace kavro::devices::operations {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using node_error::fs_error;
using node_error::IoError;

// The service's own limits on what one answer may carry.
constexpr uint64_t kMaxReadBytes = 10 * 1024 * 1024;
constexpr size_t kMaxEntries = 2000;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value as a base64 digit, the URL alphabet's "-" and "_" as
// "+" and "/"; -1 for a byte outside both alphabets.
constexpr std::array<int8_t, 256> kDigits = [] {
  std::array<int8_t, 256> out{};
  out.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) out[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  out['-'] = out['+'];
  out['_'] = out['/'];
  return out;
}();

// The password database's entry for a user: its name and home folder.
struct PasswdEntry {
  std::string name;
  std::string home;
};

std::optional<PasswdEntry> passwd_entry(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return std::nullopt;
    return PasswdEntry{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
  }
}

// The C library stops a path at its first NUL byte, so a path holding one
// would silently name another file; it is refused before any call.
std::optional<Error> nul_error(std::string_view call, const fs::path& path) {
  if (path.native().find('\0') == std::string::npos) return std::nullopt;
  return fs_error(IoError::own("file name contained an unexpected NUL byte"), call, path);
}

// A path after expansion, made ready for an answer: its text must fit in a
// JSON string.
std::variant<fs::path, Error> expanded_for_answer(std::string_view request_path) {
  auto path = expand_home(request_path);
  if (auto* p = std::get_if<fs::path>(&path); p && !qorl::text::is_valid_utf8(p->native())) {
    return Error::message("path contains invalid UTF-8 characters");
  }
  return path;
}

// Runs one step of file-system work on the blocking pool. A job that is lost
// there fails like the call it stood for, with the runtime's own words. An
// aborted task stops waiting at once: a call stuck on a named pipe nobody
// opens, or on a hung mount, finishes by itself later and its result is
// dropped. `job` owns what it touches; `path` is the caller's and outlives
// the wait.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_pool(F job, const char* call, const fs::path& path) {
  auto done = co_await qorl::rt::blocking_abandonable(std::move(job));
  if (std::holds_alternative<std::string>(done)) {
    co_return R{fs_error(IoError::own("background task failed"), call, path)};
  }
  co_return std::move(std::get<0>(done));
}

// Closes a descriptor on every path out of a scope.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

struct DirCloser {
  DIR* dir;
  ~DirCloser() { ::closedir(dir); }
};

// At most `limit` bytes of an open file, or the errno of the read that failed.
std::variant<std::string, int> read_at_most(int fd, uint64_t limit) {
  std::string out;
  std::array<char, 64 * 1024> chunk;
  while (out.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit - out.size()));
    ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<size_t>(n));
  }
  return out;
}

// Read on the blocking pool: the file's size, or why it cannot be read.
std::variant<uint64_t, Error> stat_for_read(const fs::path& path) {
  if (auto e = nul_error("stat", path)) return *e;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fs_error(IoError::from_errno(errno), "stat", path);
  if (!S_ISREG(st.st_mode)) return Error::message(store::display_path(path) + " is not a file");
  return static_cast<uint64_t>(st.st_size);
}

Error too_large(const fs::path& path) {
  return Error::message(store::display_path(path) + " is larger than 10 MB");
}

std::variant<std::string, Error> read_bytes(const fs::path& path) {
  if (auto e = nul_error("open", path)) return *e;
  // Not blocking on a FIFO put in the file's place since the check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fs_error(IoError::from_errno(errno), "open", path);
  FdCloser closer{fd};
  // One byte past the limit tells a file that grew since the check from one
  // that is exactly at the limit, without reading the rest of it.
  auto got = read_at_most(fd, kMaxReadBytes + 1);
  if (auto* err = std::get_if<int>(&got)) return fs_error(IoError::from_errno(*err), "open", path);
  auto& bytes = std::get<std::string>(got);
  if (bytes.size() > kMaxReadBytes) return too_large(path);
  return std::move(bytes);
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder and every missing ancestor, made one level at a time with
// mkdir(2); 0 or the errno of the call that failed, as the system gave it.
// The deepest level is tried first: most writes go to a folder that is
// there, and a missing one costs one call per level made.
int make_folders(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  const int e = errno;
  if (e == ENOENT) {
    const fs::path up = folder.parent_path();
    if (up.empty() || up == folder) return e;
    if (int above = make_folders(up)) return above;
    if (::mkdir(folder.c_str(), 0777) == 0) return 0;
    const int again = errno;
    return again == EEXIST && is_folder(folder) ? 0 : again;
  }
  // There already, as a folder (or a link to one): fine. Anything else in
  // the way is the call's own error (EEXIST for a file).
  if (is_folder(folder)) return 0;
  return e;
}

std::optional<Error> make_parent(const fs::path& parent) {
  if (auto e = nul_error("mkdir", parent)) return e;
  if (int e = make_folders(parent)) return fs_error(IoError::from_errno(e), "mkdir", parent);
  return std::nullopt;
}

std::optional<Error> write_bytes(const fs::path& path, std::string_view bytes) {
  if (auto e = nul_error("open", path)) return e;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fs_error(IoError::from_errno(errno), "open", path);
  FdCloser closer{fd};
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs_error(IoError::from_errno(errno), "open", path);
    if (n == 0) return fs_error(IoError::own("failed to write whole buffer"), "open", path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

struct Entry {
  std::string name;  // raw bytes
  std::string_view type;
};

std::string_view kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "symlink";
  return "other";
}

std::string_view kind_of_entry(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR: return "directory";
    case DT_REG: return "file";
    case DT_LNK: return "symlink";
    case DT_UNKNOWN: break;
    default: return "other";
  }
  // The file system does not say: the entry's own metadata, its link not
  // followed.
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return "other";
  return kind_of_mode(st.st_mode);
}

std::variant<std::vector<Entry>, Error> read_entries(const fs::path& path) {
  if (auto e = nul_error("scandir", path)) return *e;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fs_error(IoError::from_errno(errno), "scandir", path);
  DirCloser closer{dir};
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fs_error(IoError::from_errno(errno), "scandir", path);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Entry{std::string(name), kind_of_entry(dir, *entry)});
  }
  return entries;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::variant<fs::path, Error> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (auto entry = passwd_entry(::getuid()); entry && !entry->home.empty()) return fs::path(entry->home);
  return node_error::system_error("uv_os_homedir");
}

std::variant<fs::path, Error> expand_home(std::string_view path) {
  auto found = home_dir();
  if (auto* e = std::get_if<Error>(&found)) return std::move(*e);
  const fs::path& home = std::get<fs::path>(found);
  if (path == "~") return home;
  if (path.starts_with("~/") || path.starts_with("~\\")) path.remove_prefix(2);
  const fs::path joined = home / fs::path(std::string(path));

  // By name alone: no link is followed and the disk is not read.
  fs::path out = joined.root_path();
  std::vector<fs::path> kept;
  for (const fs::path& part : joined.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  for (const fs::path& part : kept) out /= part;
  return out;
}

std::variant<std::string, Error> decode_base64_lenient(std::string text) {
  // In place: four characters make at most three bytes, so each byte lands
  // where its characters have been read already. A write's content is most
  // of the agent's memory, and it is never held twice.
  const size_t end = std::min(text.find('='), text.size());
  size_t out = 0;
  uint32_t bits = 0;
  int held = 0;
  for (size_t in = 0; in < end; ++in) {
    const int8_t digit = kDigits[static_cast<uint8_t>(text[in])];
    if (digit < 0) continue;
    bits = bits << 6 | static_cast<uint32_t>(digit);
    held += 6;
    if (held >= 8) {
      held -= 8;
      text[out++] = static_cast<char>((bits >> held) & 0xff);
    }
  }
  // A lone last character carries fewer than eight bits, and the bits left
  // over in the last character are ignored: neither makes a byte.
  text.resize(out);
  return text;
}

std::string os_release() {
  utsname names{};
  if (::uname(&names) != 0) return "";
  return qorl::text::lossy_utf8(names.release);
}

Shell default_shell() {
  const char* shell = std::getenv("SHELL");
  std::string program = shell && *shell && qorl::text::is_valid_utf8(shell) ? shell : "/bin/sh";
  return Shell{std::move(program), {"-lc"}};
}

asio::awaitable<Result> read_file(std::string request_path) {
  auto expanded = expanded_for_answer(request_path);
  if (auto* e = std::get_if<Error>(&expanded)) co_return std::move(*e);
  const fs::path path = std::get<fs::path>(std::move(expanded));

  auto check = [path] { return stat_for_read(path); };
  auto size = co_await on_pool(std::move(check), "stat", path);
  if (auto* e = std::get_if<Error>(&size)) co_return std::move(*e);
  if (std::get<uint64_t>(size) > kMaxReadBytes) co_return too_large(path);

  auto read = [path] { return read_bytes(path); };
  auto bytes = co_await on_pool(std::move(read), "open", path);
  if (auto* e = std::get_if<Error>(&bytes)) co_return std::move(*e);
  const std::string& content = std::get<std::string>(bytes);

  Json out = Json::object();
  out["path"] = path.native();
  out["size"] = content.size();
  out["contentBase64"] = encode_base64(content);
  co_return out;
}

asio::awaitable<Result> write_file(std::string request_path, std::string content_base64) {
  auto expanded = expanded_for_answer(request_path);
  if (auto* e = std::get_if<Error>(&expanded)) co_return std::move(*e);
  const fs::path path = std::get<fs::path>(std::move(expanded));

  auto decoded = decode_base64_lenient(std::move(content_base64));
  if (auto* e = std::get_if<Error>(&decoded)) co_return std::move(*e).context("contentBase64 is not valid base64");
  auto bytes = std::make_shared<const std::string>(std::get<std::string>(std::move(decoded)));

  if (fs::path parent = path.parent_path(); !parent.empty()) {
    auto mkdir = [parent] { return make_parent(parent); };
    if (auto e = co_await on_pool(std::move(mkdir), "mkdir", parent)) co_return std::move(*e);
  }
  auto write = [path, bytes] { return write_bytes(path, *bytes); };
  if (auto e = co_await on_pool(std::move(write), "open", path)) co_return std::move(*e);

  Json out = Json::object();
  out["path"] = path.native();
  out["size"] = bytes->size();
  co_return out;
}

asio::awaitable<Result> list_dir(std::string request_path) {
  auto expanded = expanded_for_answer(request_path);
  if (auto* e = std::get_if<Error>(&expanded)) co_return std::move(*e);
  const fs::path path = std::get<fs::path>(std::move(expanded));

  auto scan = [path] { return read_entries(path); };
  auto read = co_await on_pool(std::move(scan), "scandir", path);
  if (auto* e = std::get_if<Error>(&read)) co_return std::move(*e);
  auto& entries = std::get<std::vector<Entry>>(read);

  // std::string compares its bytes as unsigned values: byte order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  Json list = Json::array();
  for (size_t i = 0; i < entries.size() && i < kMaxEntries; ++i) {
    list.push_back(Json{{"name", qorl::text::lossy_utf8(entries[i].name)}, {"type", std::string(entries[i].type)}});
  }

  Json out = Json::object();
  out["path"] = path.native();
  out["truncated"] = entries.size() > kMaxEntries;
  out["entries"] = std::move(list);
  co_return out;
}

asio::awaitable<Result> info(std::string app_version) {
  auto home = home_dir();
  if (auto* e = std::get_if<Error>(&home)) co_return std::move(*e);
  const std::string& home_text = std::get<fs::path>(home).native();
  if (!qorl::text::is_valid_utf8(home_text)) co_return Error::message("path contains invalid UTF-8 characters");

  auto user = passwd_entry(::geteuid());
  if (!user || !qorl::text::is_valid_utf8(user->name)) co_return node_error::system_error("uv_os_get_passwd");

  utsname names{};
  const bool named = ::uname(&names) == 0;
  std::string machine = named ? qorl::text::lossy_utf8(names.machine) : "";
  // The names the service knows architectures by.
  if (machine == "x86_64") machine = "x64";
  if (machine == "aarch64") machine = "arm64";

  Json out = Json::object();
  out["platform"] = "linux";
  out["release"] = os_release();
  out["arch"] = machine;
  out["hostname"] = named ? qorl::text::lossy_utf8(names.nodename) : "";
  out["username"] = user->name;
  out["homeDir"] = home_text;
  out["shell"] = default_shell().program;
  out["appVersion"] = std::move(app_version);
  co_return out;
}

}  // namespace kavro::devices::operations
