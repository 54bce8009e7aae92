// The numeric arguments of a viewer's text commands ("m 10,20", "r 1280,720",
// …): comma-separated fields, each trimmed and parsed whole. The first input
// byte picks the number type; an accepted integer reads back from its
// decimal text.
#include <cstdint>
#include <string>
#include <type_traits>

#include "fuzz_util.h"
#include "session/commands.h"

namespace {

template <class T>
void fields(std::string_view args) {
  while (true) {
    const auto comma = args.find(',');
    const auto value = qorl::server::parse_num<T>(args.substr(0, comma));
    if constexpr (std::is_integral_v<T>) {
      if (value) kavro::fuzz::check(qorl::server::parse_num<T>(std::to_string(+*value)) == value);
    }
    if (comma == std::string_view::npos) return;
    args.remove_prefix(comma + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto args = kavro::fuzz::text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: fields<uint8_t>(args); break;
    case 1: fields<int32_t>(args); break;
    case 2: fields<uint32_t>(args); break;
    case 3: fields<uint64_t>(args); break;
    default: fields<double>(args); break;
  }
  return 0;
}
