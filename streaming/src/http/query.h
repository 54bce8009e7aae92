// The query string of a request, decoded as form data the same way for every
// route: pairs split at "&", key and value at the first "=", "+" read as a
// space, percent escapes decoded. Nothing is refused: a "%" not followed by
// two hex digits stays as it is, and bytes that are not UTF-8 become U+FFFD.
// When a key repeats, its last value counts; keys are case-sensitive.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qorl::http {

class Query {
 public:
  explicit Query(std::string_view raw);
  // The key's (last) value; an empty value for a key given without "=".
  std::optional<std::string> get(const std::string& key) const;
  bool has(const std::string& key) const { return values_.count(key) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

// Percent escapes and "+" decoded as above.
std::string form_decode(std::string_view s);

}  // namespace qorl::http
