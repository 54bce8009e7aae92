// The tunnel relay's acquire reply. An accepted reply written back as a
// plain object with the same values reads the same.
#include <variant>

#include <nlohmann/json.hpp>

#include "devices/pellmor.h"
#include "fuzz_util.h"

using namespace kavro::devices::pellmor;

namespace {

nlohmann::json or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto read = read_acquire_response(kavro::fuzz::text(data, size));
  const auto* reply = std::get_if<AcquireResponse>(&read);
  if (!reply) return 0;
  const nlohmann::json again = {
      {"token", reply->token},         {"hostname", reply->hostname}, {"control_port", reply->control_port},
      {"url", or_null(reply->url)},    {"scheme", or_null(reply->scheme)},
  };
  const auto reread = read_acquire_response(again.dump());
  const auto* same = std::get_if<AcquireResponse>(&reread);
  kavro::fuzz::check(same && *same == *reply);
  return 0;
}
