// The streaming command's logger: one line per record on standard error,
//   [2026-12-16T13:34:54Z INFO  qorl::server] message
// with a level filter per target (a module path such as qorl::video) and a
// colour choice, both read from the environment:
//   QORL_LOG        "info" (default), "debug", "warn,qorl::video=debug", "off", ...
//                   a directive "target=level" applies to that target and the
//                   targets below it (qorl::video covers qorl::video::encode);
//                   the longest matching directive wins, a bare level sets the rest.
//   QORL_LOG_STYLE  "auto" (default: colour when standard error is a terminal),
//                   "always" or "never".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace qorl::log {

using Level = spdlog::level::level_enum;

// A parsed level filter.
struct Filter {
  Level fallback = Level::info;
  std::vector<std::pair<std::string, Level>> directives;  // target prefix -> level

  // The level for a target: the longest directive that names it or one of its
  // parent modules, else the fallback.
  Level level_for(std::string_view target) const;
};

// Parses a filter text; directives that do not parse are ignored, as are
// unknown level names.
Filter parse_filter(std::string_view text);

enum class ColorMode { Auto, Always, Never };
ColorMode parse_color_mode(std::string_view text);

struct Settings {
  Filter filter;
  ColorMode color = ColorMode::Auto;
};

// Reads QORL_LOG and QORL_LOG_STYLE.
Settings settings_from_env();

// Installs the logger. Returns false (and changes nothing) when one is
// already installed.
bool install(const Settings& settings);

// The logger of a target, made on first use with the installed filter.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Formats one record as the logger writes it (without colour), for tests.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message);

}  // namespace qorl::log

// QLOG(info, "qorl::server", "listening on {}", addr);
#define QLOG(lvl, target_name, ...)                                                    \
  do {                                                                                   \
    static const auto qlog_logger_ = ::qorl::log::target(target_name);                   \
    if (qlog_logger_->should_log(::spdlog::level::lvl)) {                              \
      qlog_logger_->log(::spdlog::level::lvl, __VA_ARGS__);                            \
    }                                                                                    \
  } while (0)
