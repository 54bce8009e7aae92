// The shared-folder settings the files panel is served from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qorl::files {

struct Files {
  std::filesystem::path root;  // canonical folder viewers can see
  std::string upload_dir;      // relative to root, no leading or trailing "/"
  uint64_t max_upload = 0;     // bytes; 0 = no limit
  bool upload = false;
  bool download = false;
};

}  // namespace qorl::files
