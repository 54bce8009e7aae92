#include "files/zip_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.h"

namespace qorl::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStored[] = {
    "zip",  "gz",   "tgz", "bz2", "xz",   "zst",  "7z",   "rar", "br",   "jar", "whl",  "apk",  "dmg",
    "iso",  "jpg",  "jpeg", "png", "gif", "webp", "avif", "heic", "mp3", "m4a", "aac",  "ogg",  "opus",
    "flac", "mp4",  "m4v", "mov", "mkv",  "webm", "avi",  "woff", "woff2", "pdf", "docx", "xlsx", "pptx"};

constexpr size_t kReadChunk = 262144;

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
      Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
      if (file.fd < 0) continue;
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
