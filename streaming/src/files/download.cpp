#include "files/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/blocking.h"
#include "base/log.h"
#include "base/text.h"
#include "files/attachment.h"
#include "files/zip_folder.h"
#include "http/query.h"

namespace qorl::files {
namespace {

namespace fs = std::filesystem;

class FileSource final : public http::BodySource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // One read into a fresh buffer, on the blocking pool; what it returned is
  // the chunk (0 bytes: the end).
  boost::asio::awaitable<std::optional<std::string>> next() override {
    auto read = [fd = fd_]() -> std::optional<std::string> {
      std::string buffer(kDownloadChunk, '\0');
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          QLOG(debug, "qorl::files", "download read failed: {}", std::strerror(errno));
          return std::nullopt;
        }
        buffer.resize(static_cast<size_t>(n));
        return buffer;
      }
    };
    auto job = co_await rt::blocking(std::move(read));
    if (auto* chunk = std::get_if<0>(&job)) co_return std::move(*chunk);
    co_return std::nullopt;
  }

 private:
  int fd_;
};

// What the path turned out to be, and the open file when it is one.
struct Opened {
  enum class Kind { folder, not_a_file, not_found, file } kind = Kind::not_found;
  int fd = -1;
  uint64_t size = 0;
};

Opened open_for_download(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {Opened::Kind::folder};
    if (!S_ISREG(st.st_mode)) return {Opened::Kind::not_a_file};
  }
  // Never blocks on open, even if the file was swapped for a pipe since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {Opened::Kind::not_found};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return {Opened::Kind::not_found};
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return {Opened::Kind::not_a_file};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {Opened::Kind::file, fd, static_cast<uint64_t>(opened.st_size)};
}

}  // namespace

boost::asio::awaitable<http::Response> download(std::shared_ptr<const Files> files, http::Request req) {
  if (!files->download) co_return err(403, "downloads are disabled");
  const std::string rel = http::Query(req.query()).get("path").value_or("");
  auto resolved = files->resolve(rel, true);
  if (auto* refused = std::get_if<http::Response>(&resolved)) co_return std::move(*refused);
  const fs::path path = std::get<fs::path>(resolved);
  // The path is canonical: a link's target names the download; the root
  // "/" has no name of its own.
  const std::string name = path.has_filename() ? text::lossy_utf8(path.filename().native()) : "Home";

  auto open = [path] { return open_for_download(path); };
  auto job = co_await rt::blocking(std::move(open));
  Opened* opened = std::get_if<Opened>(&job);
  if (!opened) co_return err(404, "not found");
  switch (opened->kind) {
    case Opened::Kind::folder:
      co_return zip_folder(name, path);
    case Opened::Kind::not_a_file:
      co_return err(400, "not a file");
    case Opened::Kind::not_found:
      co_return err(404, "not found");
    case Opened::Kind::file:
      break;
  }
  http::Response r;
  r.headers = attachment(name, "application/octet-stream");
  r.length = opened->size;
  r.source = std::make_shared<FileSource>(opened->fd);
  co_return r;
}

}  // namespace qorl::files
