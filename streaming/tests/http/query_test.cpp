// The query decoder every route shares: form decoding, the last value of a
// repeated key, and nothing refused (broken escapes stay, bytes that are not
// UTF-8 become U+FFFD).
#include "http/query.h"

#include <gtest/gtest.h>

namespace {

using qorl::http::Query;

TEST(Query, FormDecoding) {
  const struct {
    const char* raw;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "2"},                 // the last one counts
      {"A=1", "a", std::nullopt},            // keys are case-sensitive
      {"a", "a", ""},                        // no "=": empty value
      {"a=", "a", ""},
      {"a=x=y", "a", "x=y"},                 // split at the first "="
      {"&&a=1&&", "a", "1"},                 // empty pairs are skipped
      {"a=1+2", "a", "1 2"},                 // "+" is a space
      {"a=%2B300", "a", "+300"},
      {"a=%20%41", "a", " A"},
      {"a=%e2%82%ac", "a", "\xE2\x82\xAC"},  // lower-case hex
      {"a=%zz%4", "a", "%zz%4"},             // broken escapes stay
      {"a=%ff", "a", "\xEF\xBF\xBD"},        // not UTF-8
      {"a=%C0%80", "a", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong form is not UTF-8 either
      {"%61=1", "a", "1"},                   // keys are decoded too
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(c.raw).get(c.key), c.value) << c.raw;
  EXPECT_TRUE(Query("change").has("change"));
  EXPECT_FALSE(Query("changes=1").has("change"));
}

}  // namespace
