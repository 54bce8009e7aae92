#include <gtest/gtest.h>

#include "base/log.h"

namespace qorl::log {
namespace {

TEST(LogLine, Format) {
  auto when = std::chrono::system_clock::from_time_t(1797428094);  // 2026-12-16T13:34:54Z
  when += std::chrono::milliseconds(999);                           // whole seconds only
  EXPECT_EQ(format_line(when, Level::info, "qorl::server", "listening"),
            "[2026-12-16T13:34:54Z INFO  qorl::server] listening\n");
  EXPECT_EQ(format_line(when, Level::warn, "qorl", "x"), "[2026-12-16T13:34:54Z WARN  qorl] x\n");
  EXPECT_EQ(format_line(when, Level::err, "qorl", "x"), "[2026-12-16T13:34:54Z ERROR qorl] x\n");
  EXPECT_EQ(format_line(when, Level::debug, "qorl", "x"), "[2026-12-16T13:34:54Z DEBUG qorl] x\n");
  EXPECT_EQ(format_line(when, Level::trace, "qorl", "x"), "[2026-12-16T13:34:54Z TRACE qorl] x\n");
  EXPECT_EQ(format_line(when, Level::info, "qorl", "first\nsecond\nthird"),
            "[2026-12-16T13:34:54Z INFO  qorl] first\n    second\n    third\n");
}

TEST(LogFilter, LevelsPerTarget) {
  struct Case {
    std::string filter;
    std::string target;
    Level expected;
  };
  const Case cases[] = {
      {"", "qorl::server", Level::info},
      {"debug", "qorl::server", Level::debug},
      {"WARN", "qorl", Level::warn},
      {"off", "qorl", Level::off},
      {"warn,qorl::video=debug", "qorl::video", Level::debug},
      {"warn,qorl::video=debug", "qorl::video::encode", Level::debug},
      {"warn,qorl::video=debug", "qorl::videos", Level::warn},
      {"warn,qorl::video=debug", "qorl::server", Level::warn},
      {"qorl=error,qorl::hub=trace", "qorl::hub", Level::trace},
      {"qorl=error,qorl::hub=trace", "qorl::server", Level::err},
      {"qorl::hub=trace,qorl=error", "qorl::hub", Level::trace},  // longest wins, in any order
      {"qorl::mac", "qorl::mac::capture", Level::trace},           // a bare target: everything
      {"qorl::video=loud,debug", "qorl::video", Level::debug},     // bad directives are ignored
      {" error , qorl::server = debug ", "qorl::server", Level::debug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_filter(c.filter).level_for(c.target), c.expected) << c.filter << " / " << c.target;
  }
}

TEST(LogColor, Modes) {
  EXPECT_EQ(parse_color_mode("always"), ColorMode::Always);
  EXPECT_EQ(parse_color_mode("never"), ColorMode::Never);
  EXPECT_EQ(parse_color_mode("auto"), ColorMode::Auto);
  EXPECT_EQ(parse_color_mode("sometimes"), ColorMode::Auto);
}

TEST(LogInstall, SecondInstallIsIgnored) {
  Settings s;
  s.color = ColorMode::Never;
  install(s);  // may be the first or not, depending on the test order
  EXPECT_FALSE(install(s));
}

}  // namespace
}  // namespace qorl::log
