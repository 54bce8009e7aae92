// One request's operation, read from its raw JSON text, and the line logged
// before it runs. Reading is a pure function of the text.
#include "devices/protocol.h"
#include "fuzz_util.h"

using namespace kavro::devices::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto raw = kavro::fuzz::text(data, size);
  const auto op = read_operation(raw);
  if (!op) return 0;
  (void)op->describe();
  kavro::fuzz::check(read_operation(raw) == op);
  return 0;
}
