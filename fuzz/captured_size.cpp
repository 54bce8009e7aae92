// A log line of the streaming child. A size is only ever read from digits
// the line holds.
#include <string>

#include "devices/streaming_child.h"
#include "fuzz_util.h"

using namespace kavro::devices::screen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto line = kavro::fuzz::text(data, size);
  const auto found = captured_size(line);
  if (!found) return 0;
  // Leading zeros may stand before either number, so each is looked for alone.
  kavro::fuzz::check(line.find(std::to_string(found->width)) != std::string_view::npos);
  kavro::fuzz::check(line.find(std::to_string(found->height)) != std::string_view::npos);
  kavro::fuzz::check(line.find("capturing ") != std::string_view::npos);
  return 0;
}
