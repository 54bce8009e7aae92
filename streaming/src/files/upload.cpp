#include "files/upload.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/log.h"
#include "base/text.h"
#include "http/query.h"

namespace qorl::files {
namespace {

namespace fs = std::filesystem;

std::string error_text(int e) { return std::strerror(e); }

// Whether anything (a link included, followed or not) is at `p`.
bool occupied(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One level of folder under `parent` (there already is fine), then where it
// really leads: a folder inside the shared folder, or the reply refusing it.
std::variant<fs::path, http::Response> enter_folder(const Files& files, const fs::path& parent,
                                                    const std::string& name, bool upload_dir) {
  const fs::path wanted = parent / name;
  if (::mkdir(wanted.c_str(), 0777) != 0 && errno != EEXIST) {
    if (upload_dir) return err(500, "cannot create the upload folder");
    return err(500, "cannot create the folder: " + error_text(errno));
  }
  std::error_code ec;
  const fs::path real = fs::canonical(wanted, ec);
  if (ec || !inside(real, files.root)) return err(403, "outside the shared folder");
  if (!is_folder(real)) {
    if (upload_dir) return err(500, "cannot create the upload folder");
    return err(409, "a file is in the way of the folder");
  }
  return real;
}

// The upload folder, made level by level from the root; each level is
// checked to stay inside the shared folder before the next is made in it,
// so a linked parent never leads a new folder outside.
std::variant<fs::path, http::Response> make_upload_dir(const Files& files) {
  fs::path current = files.root;
  for (const auto& part : fs::path(files.upload_dir)) {
    if (part.empty() || part == ".") continue;
    auto next = enter_folder(files, current, part.string(), true);
    if (auto* refused = std::get_if<http::Response>(&next)) return std::move(*refused);
    current = std::get<fs::path>(next);
  }
  return current;
}

// The temporary file: removed when dropped unless it was moved into place.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Created new: nothing is followed or replaced. An error text otherwise.
  std::optional<std::string> create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      kept_ = true;  // not ours to remove
      return error_text(errno);
    }
    return std::nullopt;
  }
  std::optional<std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error_text(errno);
      bytes.remove_prefix(size_t(n));
    }
    return std::nullopt;
  }
  std::optional<std::string> close() {
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) return error_text(errno);
    return std::nullopt;
  }
  // Moves the file to a free name in `folder` (see save_new).
  std::variant<fs::path, std::string> save(const fs::path& folder, const std::string& name) {
    auto saved = save_new(path_, folder, name);
    if (std::holds_alternative<fs::path>(saved)) kept_ = true;
    return saved;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Runs `job` on the blocking pool; a job that threw counts as its error text.
template <class F>
boost::asio::awaitable<std::optional<std::string>> off_thread(F job) {
  auto done = co_await rt::blocking(std::move(job));
  if (auto* failed = std::get_if<1>(&done)) co_return *failed;
  co_return std::get<0>(done);
}

}  // namespace

std::optional<std::string> clean_name(std::string_view name) {
  const std::string_view t = text::trim_unicode(name);
  if (t.empty() || t == "." || t == ".." || t.size() > 255) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return std::nullopt;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < t.size()) {
      const auto d = static_cast<unsigned char>(t[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return std::nullopt;
    }
  }
  return std::string(t);
}

int rename_no_replace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int move_no_replace(const fs::path& from, const fs::path& to, RenameNoReplace rename) {
  const int e = rename(from.c_str(), to.c_str());
  if (e != EINVAL && e != ENOSYS) return e;
  // No RENAME_NOREPLACE here (NFS, some FUSE file systems): a hard link
  // never replaces a name either, and removing the old name completes the
  // move. A leftover old name (its removal failed) is only a hidden
  // temporary file.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int failed = errno;
    QLOG(warn, "qorl::files", "could not remove {} after saving it: {}", from.string(), error_text(failed));
  }
  return 0;
}

std::variant<fs::path, std::string> save_new(const fs::path& file, const fs::path& folder, const std::string& name,
                                             RenameNoReplace rename) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path dest = unique(folder, name);
    const int e = move_no_replace(file, dest, rename);
    if (e == 0) return dest;
    if (e != EEXIST) return error_text(e);
  }
  return std::string("no free name");
}

fs::path unique(const fs::path& folder, const std::string& name) {
  fs::path candidate = folder / name;
  if (!occupied(candidate)) return candidate;
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (uint64_t n = 1;; ++n) {
    candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!occupied(candidate)) return candidate;
  }
}

namespace {

// Where the upload goes: the checks before the body, in order; the folder
// (made as needed) and the cleaned name, or the refusal.
struct Target {
  fs::path folder;
  std::string name;
};

boost::asio::awaitable<std::variant<Target, http::Response>> target(std::shared_ptr<const Files> files,
                                                                     const http::Request& req) {
  if (!files->upload) co_return err(403, "uploads are disabled");
  if (!req.header("x-qorl-upload")) co_return err(403, "missing upload header");
  const http::Query query(req.query());
  const std::optional<std::string> name = clean_name(query.get("name").value_or(""));
  if (!name) co_return err(400, "invalid file name");

  const std::string rel = query.get("path").value_or(files->upload_dir);
  const bool to_upload_dir = rel == files->upload_dir;
  auto resolved = files->resolve(rel, !to_upload_dir);
  if (auto* refused = std::get_if<http::Response>(&resolved)) co_return std::move(*refused);
  fs::path folder = std::get<fs::path>(resolved);
  if (to_upload_dir) {
    auto make = [files] { return make_upload_dir(*files); };
    auto made = co_await rt::blocking(std::move(make));
    if (std::holds_alternative<std::string>(made)) co_return err(500, "cannot create the upload folder");
    auto& result = std::get<0>(made);
    if (auto* refused = std::get_if<http::Response>(&result)) co_return std::move(*refused);
    folder = std::get<fs::path>(result);
  }
  if (!is_folder(folder)) co_return err(404, "not a folder");

  const std::string sub = query.get("sub").value_or("");
  for (size_t at = 0; at <= sub.size();) {
    const size_t slash = std::min(sub.find('/', at), sub.size());
    const std::string piece = sub.substr(at, slash - at);
    at = slash + 1;
    if (piece.empty()) continue;
    const std::optional<std::string> cleaned = clean_name(piece);
    if (!cleaned) co_return err(400, "invalid folder name");
    auto enter = [files, folder, cleaned = *cleaned] { return enter_folder(*files, folder, cleaned, false); };
    auto entered = co_await rt::blocking(std::move(enter));
    if (auto* failed = std::get_if<std::string>(&entered)) co_return err(500, "cannot create the folder: " + *failed);
    auto& result = std::get<0>(entered);
    if (auto* refused = std::get_if<http::Response>(&result)) co_return std::move(*refused);
    folder = std::get<fs::path>(result);
  }

  co_return Target{folder, *name};
}

// A refusal before the body is read: a small body is read and dropped
// first, as on every other route, so the client sees the reply rather than
// a connection or stream cut short under its upload.
boost::asio::awaitable<http::Response> refuse_unread(const http::Request& req, http::Response refusal) {
  if (req.body) co_await req.body->read_all(kSmallBody);
  co_return refusal;
}

}  // namespace

boost::asio::awaitable<http::Response> upload(std::shared_ptr<const Files> files, http::Request req) {
  auto where = co_await target(files, req);
  if (auto* refused = std::get_if<http::Response>(&where)) {
    // Named first: g++ 12 mishandles temporaries that live in a co_await expression.
    auto reply = refuse_unread(req, std::move(*refused));
    co_return co_await std::move(reply);
  }
  const auto& [folder, name] = std::get<Target>(where);

  const uint64_t number = UPLOADS.fetch_add(1);
  auto part = std::make_shared<PartFile>(folder / fmt::format(".{}.{}-{}.part", name, ::getpid(), number));
  auto create = [part] { return part->create(); };
  if (auto e = co_await off_thread(std::move(create))) {
    auto reply = refuse_unread(req, err(500, "cannot write: " + *e));
    co_return co_await std::move(reply);
  }

  uint64_t total = 0;
  if (req.body) {
    for (;;) {
      std::optional<std::string> piece = co_await req.body->next(kUploadIdle);
      if (!piece) co_return err(400, "upload interrupted");
      if (piece->empty()) break;
      total += piece->size();
      if (files->max_upload != 0 && total > files->max_upload) co_return err(413, "file is too large");
      auto write = [part, piece = std::move(*piece)] { return part->write(piece); };
      if (auto e = co_await off_thread(std::move(write))) co_return err(507, "cannot write: " + *e);
    }
  }
  auto close = [part] { return part->close(); };
  if (auto e = co_await off_thread(std::move(close))) co_return err(507, "cannot write: " + *e);

  // Init-captures, as clang before 16 cannot capture structured bindings by name.
  auto save = [part, folder = folder, name = name] { return part->save(folder, name); };
  auto saved = co_await rt::blocking(std::move(save));
  if (auto* failed = std::get_if<std::string>(&saved)) co_return err(500, "cannot save: " + *failed);
  auto& moved = std::get<0>(saved);
  if (auto* failed = std::get_if<std::string>(&moved)) co_return err(500, "cannot save: " + *failed);
  const fs::path dest = std::get<fs::path>(moved);
  QLOG(info, "qorl::files", "uploaded {} ({} bytes)", dest.string(), total);
  const nlohmann::ordered_json reply{{"path", relative_text(dest, files->root)}, {"size", total}};
  co_return http::text_response(200, "application/json", reply.dump());
}

}  // namespace qorl::files
