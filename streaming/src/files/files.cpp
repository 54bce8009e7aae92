#include "files/files.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"

namespace qorl::files {

http::Response err(unsigned status, const std::string& message) {
  return http::json_error(status, message);
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing "/" of the root is an empty last component: nothing to match.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string relative_text(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::filesystem::path rel;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end() && p != path.end(); ++r, ++p) {
    if (r->empty()) break;
  }
  for (; p != path.end(); ++p) rel /= *p;
  std::string text = text::lossy_utf8(rel.string());
  while (!text.empty() && text.front() == '/') text.erase(0, 1);
  return text;
}

std::variant<std::filesystem::path, http::Response> Files::resolve(std::string_view rel, bool must_exist) const {
  if (rel.find('\0') != std::string_view::npos) return err(400, "invalid path");
  std::filesystem::path built = root;
  if (!rel.empty() && rel.front() == '/') return err(400, "invalid path");
  size_t at = 0;
  while (at <= rel.size()) {
    const size_t slash = std::min(rel.find('/', at), rel.size());
    const std::string_view part = rel.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return err(400, "invalid path");
    built /= std::string(part);
  }
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(built, ec);
  if (ec) {
    if (must_exist) return err(404, "not found");
    return built;
  }
  if (!inside(canonical, root)) return err(403, "outside the shared folder");
  return canonical;
}

}  // namespace qorl::files
