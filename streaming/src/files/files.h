// The shared-folder settings the files panel is served from, and the one
// rule every file endpoint goes through: a client's path is confined to the
// shared folder, links included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "http/http.h"

namespace qorl::files {

struct Files {
  std::filesystem::path root;  // canonical folder viewers can see
  std::string upload_dir;      // relative to root, no leading or trailing "/"
  uint64_t max_upload = 0;     // bytes; 0 = no limit
  bool upload = false;
  bool download = false;

  // The absolute path inside the shared folder that `rel` names (canonical,
  // every link resolved), or the error reply: 400 "invalid path" for a
  // leading "/", a ".." component or a NUL byte; 404 "not found" when
  // `must_exist` and it cannot be resolved (without `must_exist` the built
  // path itself); 403 "outside the shared folder" when it resolves outside.
  std::variant<std::filesystem::path, http::Response> resolve(std::string_view rel, bool must_exist) const;
};

// {"error": message} as JSON with `status`.
http::Response err(unsigned status, const std::string& message);

// `path` (inside `root`) relative to it as viewers see it: invalid UTF-8 as
// U+FFFD, no leading "/", "" for the root itself.
std::string relative_text(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `path` is `root` or lies below it, component by component.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace qorl::files
