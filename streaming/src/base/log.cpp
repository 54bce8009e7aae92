#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace qorl::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::err;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool covers(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO ";
    case Level::warn: return "WARN ";
    case Level::err: return "ERROR";
    case Level::critical: return "ERROR";
    default: return "     ";
  }
}

void append_line(spdlog::memory_buf_t& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message, size_t* color_start,
                 size_t* color_end) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  out.push_back('[');
  out.append(stamp, stamp + n);
  out.push_back(' ');
  if (color_start) *color_start = out.size();
  auto name = level_name(level);
  out.append(name.data(), name.data() + name.size());
  if (color_end) *color_end = out.size();
  out.push_back(' ');
  out.append(target.data(), target.data() + target.size());
  out.append(std::string_view("] "));
  // Further lines of a multi-line message are indented by four spaces.
  for (char c : message) {
    out.push_back(c);
    if (c == '\n') out.append(std::string_view("    "));
  }
  out.push_back('\n');
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    std::string_view text(msg.payload.data(), msg.payload.size());
    append_line(dest, msg.time, msg.level, target, text, &msg.color_range_start, &msg.color_range_end);
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

struct Registry {
  std::mutex mutex;
  Filter filter;
  bool installed = false;
  spdlog::sink_ptr sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads log during exit
  return *r;
}

spdlog::sink_ptr make_sink(ColorMode mode) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      mode == ColorMode::Always  ? spdlog::color_mode::always
      : mode == ColorMode::Never ? spdlog::color_mode::never
                                 : spdlog::color_mode::automatic);
  sink->set_formatter(std::make_unique<LineFormatter>());
  return sink;
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
  size_t best = 0;
  bool found = false;
  Level level = fallback;
  for (const auto& [prefix, lvl] : directives) {
    if (covers(prefix, target) && (!found || prefix.size() >= best)) {
      best = prefix.size();
      level = lvl;
      found = true;
    }
  }
  return level;
}

Filter parse_filter(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a level for everything, or a target switched fully on.
      if (auto level = parse_level(part)) {
        f.fallback = *level;
      } else {
        f.directives.emplace_back(std::string(part), Level::trace);
      }
      continue;
    }
    std::string_view name = trim(part.substr(0, eq));
    if (auto level = parse_level(trim(part.substr(eq + 1))); level && !name.empty()) {
      f.directives.emplace_back(std::string(name), *level);
    }
  }
  return f;
}

ColorMode parse_color_mode(std::string_view text) {
  if (text == "always") return ColorMode::Always;
  if (text == "never") return ColorMode::Never;
  return ColorMode::Auto;
}

Settings settings_from_env() {
  Settings s;
  if (const char* f = std::getenv("QORL_LOG")) s.filter = parse_filter(f);
  if (const char* c = std::getenv("QORL_LOG_STYLE")) s.color = parse_color_mode(c);
  return s;
}

bool install(const Settings& settings) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.installed) return false;
  r.installed = true;
  r.filter = settings.filter;
  r.sink = make_sink(settings.color);
  for (auto& [name, logger] : r.loggers) {
    logger->sinks().assign(1, r.sink);
    logger->set_level(r.filter.level_for(name));
  }
  return true;
}

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(name));
  if (it != r.loggers.end()) return it->second;
  if (!r.sink) r.sink = make_sink(ColorMode::Auto);  // before install: still one line per record
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sink);
  logger->set_level(r.filter.level_for(name));
  logger->flush_on(Level::warn);
  r.loggers.emplace(std::string(name), logger);
  spdlog::register_logger(logger);  // so exit paths can flush every logger
  return logger;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
  spdlog::memory_buf_t buf;
  append_line(buf, when, level, target, message, nullptr, nullptr);
  return std::string(buf.data(), buf.size());
}

}  // namespace qorl::log
