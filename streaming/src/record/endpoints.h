// The replies the recording and screenshot endpoints share.
#pragma once

#include <string>

#include "server/http.h"

namespace qorl::record {

// {"error": message} as JSON with `status`.
http::Response err(unsigned status, const std::string& message);

}  // namespace qorl::record
