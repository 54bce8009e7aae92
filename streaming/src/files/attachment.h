// The headers of a download: its type, no caching, and a Content-Disposition
// that names the file twice, as plain ASCII for old clients and as
// percent-encoded UTF-8 for everyone else.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace qorl::files {

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (upper case).
std::string pct_encode(std::string_view utf8);

// One character per character of `utf8`: printable ASCII stays, except the
// double quote and the backslash; everything else (controls, DEL, anything
// beyond ASCII) becomes "_".
std::string ascii_fallback(std::string_view utf8);

// Content-Type, Cache-Control "no-store" and Content-Disposition, in that order.
http::Headers attachment(std::string_view name, const std::string& content_type);

}  // namespace qorl::files
