// The device API's base URL as the user gives it. The normal form is a
// fixed point: normalising it again changes nothing.
#include <string>
#include <variant>

#include "devices/pairing.h"
#include "fuzz_util.h"

using namespace kavro::devices::pairing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto first = normalize_api_base_url(kavro::fuzz::text(data, size));
  const auto* url = std::get_if<std::string>(&first);
  if (!url) return 0;
  const auto second = normalize_api_base_url(*url);
  const auto* again = std::get_if<std::string>(&second);
  kavro::fuzz::check(again && *again == *url);
  return 0;
}
