// A request's "expiresAt" text. An accepted time is never before 1970.
#include "devices/protocol.h"
#include "fuzz_util.h"

using namespace kavro::devices::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto when = read_expires_at(kavro::fuzz::text(data, size));
  if (!when) return 0;
  kavro::fuzz::check(when->time_since_epoch().count() >= 0);
  return 0;
}
