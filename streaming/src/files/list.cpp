#include "files/list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/blocking.h"
#include "base/text.h"
#include "http/query.h"

namespace qorl::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};

uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace

std::optional<nlohmann::ordered_json> read_listing(const Files& files, const fs::path& dir, bool* missing) {
  std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
  if (!d) {
    if (missing) *missing = errno == ENOENT;
    return std::nullopt;
  }
  auto entries = nlohmann::ordered_json::array();
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d.get());
    if (!e) break;  // the end, or a read error: what was read stands
    const std::string raw = e->d_name;
    if (raw.empty() || raw.front() == '.') continue;  // also "." and ".."
    const fs::path path = dir / raw;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    bool link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat own {};
      link = lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    }
    if (link) {
      std::error_code ec;
      const fs::path target = fs::canonical(path, ec);
      if (ec || !inside(target, files.root)) continue;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    entries.push_back({{"name", text::lossy_utf8(raw)},
                       {"dir", S_ISDIR(st.st_mode)},
                       {"size", uint64_t(st.st_size)},
                       {"mtime", mtime_ms(st)}});
    if (entries.size() >= kMaxEntries) break;
  }
  return nlohmann::ordered_json{{"path", relative_text(dir, files.root)}, {"entries", std::move(entries)}};
}

asio::awaitable<http::Response> list(std::shared_ptr<const Files> files, http::Request req) {
  if (!files->upload && !files->download) co_return err(403, "file transfer is disabled");
  const std::string rel = http::Query(req.query()).get("path").value_or("");
  const bool upload_dir = rel == files->upload_dir;
  auto resolved = files->resolve(rel, !upload_dir);
  if (auto* refused = std::get_if<http::Response>(&resolved)) co_return std::move(*refused);
  const fs::path dir = std::get<fs::path>(resolved);
  auto read = [files, dir, upload_dir]() -> std::optional<nlohmann::ordered_json> {
    bool missing = false;
    auto listing = read_listing(*files, dir, &missing);
    // The upload folder need not exist yet.
    if (!listing && missing && upload_dir)
      return nlohmann::ordered_json{{"path", files->upload_dir}, {"entries", nlohmann::ordered_json::array()}};
    return listing;
  };
  auto job = co_await rt::blocking(std::move(read));
  if (auto* failed = std::get_if<std::string>(&job)) co_return err(500, *failed);
  const auto& listing = std::get<0>(job);
  if (!listing) co_return err(404, "not a folder");
  http::Response r = http::text_response(200, "application/json", listing->dump());
  r.header("Cache-Control", "no-store");
  co_return r;
}

}  // namespace qorl::files
