// An uploaded file's name as the client gives it. A cleaned name is a
// single, safe path component, and cleaning it again changes nothing.
#include <algorithm>
#include <string>

#include "files/upload.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto name = qorl::files::clean_name(kavro::fuzz::text(data, size));
  if (!name) return 0;
  kavro::fuzz::check(!name->empty() && name->size() <= 255 && *name != "." && *name != "..");
  kavro::fuzz::check(name->find_first_of("/\\") == std::string::npos);
  kavro::fuzz::check(std::none_of(name->begin(), name->end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }));
  kavro::fuzz::check(qorl::files::clean_name(*name) == name);
  return 0;
}
