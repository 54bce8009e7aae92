#include "record/endpoints.h"

#include <nlohmann/json.hpp>

namespace qorl::record {

http::Response err(unsigned status, const std::string& message) {
  return http::text_response(status, "application/json", nlohmann::ordered_json{{"error", message}}.dump());
}

}  // namespace qorl::record
