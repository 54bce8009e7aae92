// The device API's poll reply, straight from the body text, and what the
// agent does next with an accepted one: the request's operation and its
// expiry are read from the fields the reply kept.
#include <nlohmann/json.hpp>

#include "devices/protocol.h"
#include "fuzz_util.h"

using namespace kavro::devices::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reply = read_poll_response(kavro::fuzz::text(data, size));
  if (!reply || !reply->request) return 0;
  // The operation is kept as JSON text for the request's own task to read.
  kavro::fuzz::check(nlohmann::json::accept(reply->request->operation));
  if (const auto op = read_operation(reply->request->operation)) (void)op->describe();
  (void)read_expires_at(reply->request->expires_at);
  return 0;
}
