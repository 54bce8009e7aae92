// The download headers: the ASCII fallback and the percent-encoded name.
#include "files/attachment.h"

#include <gtest/gtest.h>

namespace {

TEST(Attachment, NamesBothWays) {
  const struct {
    const char* name;
    const char* fallback;
    const char* encoded;
  } cases[] = {
      {"Report2024", "Report2024", "Report2024"},
      {"R\xC3\xA9sum\xC3\xA9 1.pdf", "R_sum_ 1.pdf", "R%C3%A9sum%C3%A9%201.pdf"},
      {"a\"b\\c\td\x7F", "a_b_c_d_", "a%22b%5Cc%09d%7F"},
      {"\xF0\x9F\x98\x80.txt", "_.txt", "%F0%9F%98%80.txt"},  // one character, one "_"
      {"-._~!*'()", "-._~!*'()", "-._~%21%2A%27%28%29"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qorl::files::ascii_fallback(c.name), c.fallback) << c.name;
    EXPECT_EQ(qorl::files::pct_encode(c.name), c.encoded) << c.name;
  }
  const auto h = qorl::files::attachment("R\xC3\xA9sum\xC3\xA9 1.pdf", "application/octet-stream");
  const qorl::http::Headers want{
      {"Content-Type", "application/octet-stream"},
      {"Cache-Control", "no-store"},
      {"Content-Disposition", "attachment; filename=\"R_sum_ 1.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9%201.pdf"},
  };
  EXPECT_EQ(h, want);
}

}  // namespace
