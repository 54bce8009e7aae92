#include "assets.h"

#include "embedded.h"

namespace qorl::assets {

std::optional<std::string_view> get(std::string_view name) {
  // Seven entries, looked up a handful of times at start-up: a scan is enough.
  for (const embedded::File& file : embedded::files()) {
    if (file.name == name) {
      return std::string_view(reinterpret_cast<const char*>(file.data), file.size);
    }
  }
  return std::nullopt;
}

}  // namespace qorl::assets
