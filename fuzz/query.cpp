// A request's query string, decoded as form data. Nothing is refused, every
// decoded text is UTF-8, and the last value of a repeated key counts.
#include <string>

#include "base/text.h"
#include "fuzz_util.h"
#include "http/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qorl::http::form_decode;
  using qorl::http::Query;
  const auto raw = kavro::fuzz::text(data, size);
  kavro::fuzz::check(qorl::text::is_valid_utf8(form_decode(raw)));
  // The first pair's key, looked up as the routes look up theirs.
  const Query query(raw);
  if (const auto value = query.get(form_decode(raw.substr(0, raw.find_first_of("&=")))))
    kavro::fuzz::check(qorl::text::is_valid_utf8(*value));
  const Query again(std::string(raw) + "&token=last");
  kavro::fuzz::check(again.get("token") == "last");
  return 0;
}
