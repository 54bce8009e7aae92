#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"

namespace qorl::text {
namespace {

TEST(Utf8, Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x98\xba", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},                  // truncated
      {"\xc0\xaf", false},              // overlong "/"
      {"\xed\xa0\x80", false},          // a surrogate
      {"\xf4\x90\x80\x80", false},      // beyond U+10FFFF
      {"ok\x80", false},                // stray continuation byte
      {std::string("a\0b", 3), true},   // NUL is valid text
  };
  for (const auto& [s, valid] : cases) EXPECT_EQ(is_valid_utf8(s), valid) << ::testing::PrintToString(s);
}

TEST(TrimUnicode, TrimsWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"\u0085x", "x"},
      {"\u200bx", "\u200bx"},  // zero width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},  // invalid bytes stay
      {" \xff", "\xff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode(in), out) << ::testing::PrintToString(in);
}

TEST(ParseUnsignedDecimal, Grammar) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"0", 0},        {"42", 42},          {"+42", 42},       {"4.25", 4.25},   {".5", 0.5},
      {"5.", 5},       {"2.5e3", 2500},     {"1E+3", 1000},    {"1e-3", 0.001},  {"007", 7},
      {"", {}},        {"+", {}},           {".", {}},         {"e3", {}},       {"1e", {}},
      {"1e+", {}},     {"-1", {}},          {" 1", {}},        {"1 ", {}},       {"0x1p3", {}},
      {"1_000", {}},   {"1,5", {}},         {"infinite", {}},  {"nan1", {}},     {"+-1", {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_unsigned_decimal(in), out) << in;
  EXPECT_EQ(parse_unsigned_decimal("iNfInItY"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*parse_unsigned_decimal("+NAN")));
  EXPECT_EQ(parse_unsigned_decimal("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_unsigned_decimal("1e-400"), 0.0);
  EXPECT_EQ(parse_unsigned_decimal("0e999"), 0.0);
}

// The signed reading, as /record reads its "seconds": one sign, no spaces,
// no hex floats, no "nan(...)".
TEST(ParseDecimal, OneSignAndNothingLenient) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"5", 5},       {"2.5", 2.5},   {"+5", 5},       {"-1", -1},       {"-0.5", -0.5}, {"1e1", 10},
      {"0x1", {}},    {"0x10", {}},   {"0X1p3", {}},   {"nan(1)", {}},   {" 5", {}},     {"5 ", {}},
      {"--1", {}},    {"+-1", {}},    {"-+1", {}},     {"-", {}},        {"", {}},       {"abc", {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_decimal(in), out) << in;
  EXPECT_EQ(parse_decimal("-inf"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal("Infinity"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*parse_decimal("-nan")));
}

}  // namespace
}  // namespace qorl::text
