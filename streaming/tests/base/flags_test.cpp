#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/flags.h"

namespace qorl {
namespace {

struct ParseCase {
  std::vector<std::string> words;
  Flags expected;
};

TEST(ParseArgs, FlagForms) {
  const std::vector<ParseCase> cases = {
      {{"--read-only", "--port", "7000"}, {{"read-only", "true"}, {"port", "7000"}}},
      {{"--read-only", "false"}, {{"read-only", "false"}}},
      {{"--port", "7000", "8000"}, {{"port", "7000"}}},
      {{"--max_kbps=5000"}, {{"max-kbps", "5000"}}},
      {{"--Port=1"}, {{"Port", "1"}}},
      {{"--title=a=b"}, {{"title", "a=b"}}},
      {{"--title="}, {{"title", ""}}},
      {{"--title", ""}, {{"title", ""}}},
      {{"--", "word"}, {{"", "word"}}},
      {{"--help=1"}, {{"help", "1"}}},
      {{"-hV", "plain", "-x"}, {}},
      // A value may begin with a single "-"; a word beginning with "--" is the next flag.
      {{"--crf", "-5", "--preset", "--fast"}, {{"crf", "-5"}, {"preset", "true"}, {"fast", "true"}}},
      // The last occurrence wins, also through the "_" spelling.
      {{"--addr=127.0.0.1", "--title=Kavro Computer", "--addr", "0.0.0.0", "--title=Mine"},
       {{"addr", "0.0.0.0"}, {"title", "Mine"}}},
      {{"--max_kbps=1", "--max-kbps=2"}, {{"max-kbps", "2"}}},
      // The value is kept exactly, "_" and all.
      {{"--files-root= /a_b "}, {{"files-root", " /a_b "}}},
      {{"--a_b_c"}, {{"a-b-c", "true"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_args(c.words), c.expected) << ::testing::PrintToString(c.words);
  }
}

TEST(Truthy, OnlyFourWordsAreTrue) {
  const std::vector<std::pair<std::optional<std::string>, bool>> with_false_default = {
      {"1", true},      {"on", true},     {"yes", true},  {"true", true}, {"TRUE", false},
      {"True", false},  {"y", false},     {"", false},    {"false", false}, {"0", false},
      {" true", false}, {"true ", false}, {"2", false},   {std::nullopt, false},
  };
  for (const auto& [value, expected] : with_false_default) {
    EXPECT_EQ(truthy(value, false), expected) << value.value_or("<absent>");
  }
  EXPECT_TRUE(truthy(std::nullopt, true));
  EXPECT_FALSE(truthy("nope", true));
}

TEST(RangeMax, ReadsTheUpperEnd) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {"30000-2000", 2000},
      {"2000-30000", 30000},
      {"-5", 5},
      {" 7 ", 7},
      {"1e3", 1000},
      {"1-2-3", 3},
      {"2000-", 42},
      {"abc", 42},
      {"inf", inf},
      {"+Infinity", inf},
      {"INF", inf},
      {"+8", 8},
      {"++8", 42},
      {"0x10", 42},
      {"1.5", 1.5},
      {".5", 0.5},
      {"5.", 5},
      {".", 42},
      {"1e", 42},
      {"1e+2", 100},
      {"1e-2", 2},  // the text after the last "-"
      {"\u00a0\u30009\u2003", 9},
      {"\t12\n", 12},
      {"1 2", 42},
      {"", 42},
      {"1e999", inf},
      {std::nullopt, 42},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(range_max(value, 42), expected) << value.value_or("<absent>");
  }
  EXPECT_TRUE(std::isnan(range_max("NaN", 42)));
  EXPECT_TRUE(std::isnan(range_max("10-nan", 42)));
}

}  // namespace
}  // namespace qorl
