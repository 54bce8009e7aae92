#include "base/env.h"

#include <cstdlib>

#include "base/text.h"

namespace qorl::env {

std::optional<std::string> text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !qorl::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool is_set(const char* name) { return text(name).has_value(); }

}  // namespace qorl::env
