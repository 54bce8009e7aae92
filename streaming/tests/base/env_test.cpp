// The one rule for the streaming side's environment switches.
#include <gtest/gtest.h>

#include "base/env.h"
#include "support/env.h"

namespace qorl::env {
namespace {

TEST(EnvSwitch, SetWhenPresentAsText) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    bool on;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},
      {"", true, ""},  // present with the empty value counts
      {"1", true, "1"},
      {"0", true, "0"},  // any value, not a boolean
      {"debug", true, "debug"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"\xff", false, std::nullopt},      // bytes that are not text count as unset
      {"on\x80", false, std::nullopt},    // a stray continuation byte
      {"\xed\xa0\x80", false, std::nullopt},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    for (const char* name : {"QORL_DEBUG_MARKER", "QORL_DEBUG_STRIPES", "QORL_DEBUG_DAMAGE", "QORL_X264_INFO",
                             "QORL_NO_MBINFO"}) {
      testsupport::ScopedEnv scoped(name, c.value);
      EXPECT_EQ(is_set(name), c.on) << name << "=" << ::testing::PrintToString(c.value);
      EXPECT_EQ(text(name), c.text) << name << "=" << ::testing::PrintToString(c.value);
    }
  }
}

}  // namespace
}  // namespace qorl::env
