#include "files/zip_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/blocking.h"
#include "base/chan_async.h"
#include "base/log.h"
#include "base/text.h"
#include "files/attachment.h"

namespace qorl::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStored[] = {
    "zip",  "gz",   "tgz", "bz2", "xz",   "zst",  "7z",   "rar", "br",   "jar", "whl",  "apk",  "dmg",
    "iso",  "jpg",  "jpeg", "png", "gif", "webp", "avif", "heic", "mp3", "m4a", "aac",  "ogg",  "opus",
    "flac", "mp4",  "m4v", "mov", "mkv",  "webm", "avi",  "woff", "woff2", "pdf", "docx", "xlsx", "pptx"};

constexpr size_t kReadChunk = kChunkSize;

std::string fresh_chunk() {
  std::string s;
  s.reserve(kChunkSize);
  return s;
}

// The writer task: the walk on a blocking thread; a failure is logged and
// passed down the channel so the transfer breaks off.
void write_zip_task(chan::Sender<ZipChunk> tx, const fs::path& dir, const std::string& name,
                    std::chrono::milliseconds patience, std::atomic<bool>& complete) {
  std::optional<std::string> error;
  bool stalled = false;
  {
    // Gone, and its last bytes sent, before the error item.
    ChunkWriter writer(tx, patience);
    error = write_zip(dir, name, writer);
    stalled = writer.stalled();
  }
  if (!error) {
    // Set before the sender goes, so the body sees it once the channel ends.
    complete = true;
    return;
  }
  QLOG(warn, "qorl::files", "zipping {}: {}", dir.string(), *error);
  // A client that took nothing all this time will not take the error item
  // either; any other failure must reach the body, or the archive would
  // look complete.
  tx.send_within(ZipChunk{{}, std::move(error)}, stalled ? std::chrono::milliseconds(0) : patience);
}

// The body of a zipped folder: the channel's chunks in order.
class ZipSource final : public http::BodySource {
 public:
  ZipSource(std::string name, fs::path dir, std::chrono::milliseconds patience)
      : name_(std::move(name)), dir_(std::move(dir)), patience_(patience) {}

  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (!rx_) {
      auto [tx, rx] = chan::bounded_async<ZipChunk>(co_await boost::asio::this_coro::executor, kChunksQueued);
      rx_.emplace(std::move(rx));
      // Unwatched: it ends when the walk does, or at the first send after
      // this body is gone.
      boost::asio::post(rt::blocking_pool(), [tx = std::move(tx), dir = dir_, name = name_, patience = patience_,
                                              complete = complete_]() mutable {
        write_zip_task(std::move(tx), dir, name, patience, *complete);
      });
    }
    std::optional<ZipChunk> item = co_await rx_->recv();
    // The channel ended: a whole archive only when the walk said so (an
    // error item the writer could not queue must not pass for the end).
    if (!item) co_return *complete_ ? std::optional<std::string>(std::string()) : std::nullopt;
    if (item->error) co_return std::nullopt;
    co_return std::move(item->bytes);
  }

 private:
  std::string name_;
  fs::path dir_;
  std::chrono::milliseconds patience_;
  std::optional<chan::AsyncReceiver<ZipChunk>> rx_;
  std::shared_ptr<std::atomic<bool>> complete_ = std::make_shared<std::atomic<bool>>(false);
};

struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The names in `dir` (raw bytes), sorted by their bytes; none when it
// cannot be read.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
  if (!d) return names;
  while (const dirent* e = readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

// Copies an open file into the current entry.
std::optional<std::string> copy(int fd, ZipWriter& z, std::vector<uint8_t>& buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) return std::nullopt;
    if (auto e = z.write({buffer.data(), size_t(n)})) return e;
  }
}

}  // namespace

ChunkWriter::ChunkWriter(chan::Sender<ZipChunk> tx, std::chrono::milliseconds patience)
    : buffer_(fresh_chunk()), tx_(std::move(tx)), patience_(patience) {}

ChunkWriter::~ChunkWriter() { send(); }

std::optional<std::string> ChunkWriter::write(std::span<const uint8_t> bytes) {
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (buffer_.size() >= kChunkSize) return send();
  return std::nullopt;
}

std::optional<std::string> ChunkWriter::send() {
  if (buffer_.empty()) return std::nullopt;
  switch (tx_.send_within(ZipChunk{std::exchange(buffer_, fresh_chunk()), std::nullopt}, patience_)) {
    case chan::Sent::ok:
      return std::nullopt;
    case chan::Sent::closed:
      return std::string("download cancelled");
    case chan::Sent::timed_out:
      break;
  }
  stalled_ = true;
  return "download stalled: the client took nothing for " + std::to_string(patience_.count() / 1000) + " s";
}

http::Response zip_folder(const std::string& name, const fs::path& dir, std::chrono::milliseconds patience) {
  http::Response r;
  r.headers = attachment(name + ".zip", "application/zip");
  r.source = std::make_shared<ZipSource>(name, dir, patience);
  return r;
}

bool stored_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kStored), std::end(kStored), ext) != std::end(kStored);
}

std::optional<std::string> write_zip(const fs::path& dir, const std::string& prefix, ZipSink& sink) {
  ZipWriter z(sink);
  std::vector<uint8_t> buffer(kReadChunk);
  std::vector<std::pair<fs::path, std::string>> stack{{dir, prefix}};
  while (!stack.empty()) {
    auto [folder, p] = std::move(stack.back());
    stack.pop_back();
    if (auto e = z.add_directory(p + "/", DosTime{})) return e;
    std::vector<std::pair<fs::path, std::string>> subfolders;
    for (const std::string& raw : sorted_names(folder)) {
      const fs::path path = folder / raw;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;
      const std::string name = p + "/" + text::lossy_utf8(raw);
      if (S_ISDIR(st.st_mode)) {
        subfolders.emplace_back(path, name);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // links, pipes, sockets, devices
      // Not blocking on open: the file may have been swapped for a pipe since.
      Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
      if (file.fd < 0) continue;
      struct stat opened {};
      if (fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
      FileOptions o;
      o.deflate = !stored_extension(raw);
      o.level = 1;
      o.mode = st.st_mode & 0777;
      o.time = st.st_mtim.tv_sec > 0 ? dos_time(st.st_mtim.tv_sec) : DosTime{};
      o.large = uint64_t(st.st_size) > 4294967294u;
      if (auto e = z.start_file(name, o)) return e;
      if (auto e = copy(file.fd, z, buffer)) return e;
    }
    // The first subfolder by name comes off the stack next.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
  }
  return z.finish();
}

}  // namespace qorl::files
