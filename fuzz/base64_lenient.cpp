// A file's content as a write_file request carries it. The lenient reading
// never fails, and four characters make at most three bytes.
#include <string>
#include <variant>

#include "devices/operations.h"
#include "fuzz_util.h"

using namespace kavro::devices::operations;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = decode_base64_lenient(std::string(kavro::fuzz::text(data, size)));
  const auto* bytes = std::get_if<std::string>(&decoded);
  kavro::fuzz::check(bytes != nullptr);
  kavro::fuzz::check(bytes->size() * 4 <= size * 3);
  return 0;
}
