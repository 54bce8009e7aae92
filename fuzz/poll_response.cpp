// The device API's poll reply, straight from the body text, and what the
// agent does next with an accepted one: the request's operation and its
// expiry are read from the fields the reply kept. The agent reads replies
// with a reader of its own, which must take no text nlohmann's would refuse.
#include <nlohmann/json.hpp>

#include "devices/protocol.h"
#include "fuzz_util.h"

using namespace kavro::devices::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto body = kavro::fuzz::text(data, size);
  const auto reply = read_poll_response(body);
  if (!reply) return 0;
  kavro::fuzz::check(nlohmann::json::accept(body));
  if (!reply->request) return 0;
  if (const auto op = read_operation(std::move(reply->request->operation))) (void)op->describe();
  (void)read_expires_at(reply->request->expires_at);
  return 0;
}
