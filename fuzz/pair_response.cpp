// The device API's pair reply, read from the JSON value its body parses to.
// An accepted reply written back as the plain object form reads the same.
#include <nlohmann/json.hpp>

#include "devices/protocol.h"
#include "fuzz_util.h"

using namespace kavro::devices::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto body = nlohmann::json::parse(kavro::fuzz::text(data, size), nullptr, false);
  if (body.is_discarded()) return 0;
  const auto reply = read_pair_response(body);
  if (!reply) return 0;
  const nlohmann::json again = {
      {"device", {{"id", reply->device.id}, {"name", reply->device.name}}},
      {"token", reply->token},
  };
  const auto reread = read_pair_response(nlohmann::json::parse(again.dump()));
  kavro::fuzz::check(reread && reread->device.id == reply->device.id && reread->device.name == reply->device.name &&
                     reread->token == reply->token);
  return 0;
}
