// Records what one logger target writes, at every level, instead of printing it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log.h"

namespace testsupport {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  // A copy of `lines`, safe while another thread logs.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> snapshot() {
    std::lock_guard lock(mutex_);
    return lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

struct LogCapture {
  explicit LogCapture(std::string_view target) : logger(qorl::log::target(target)) {
    old_sinks = logger->sinks();
    old_level = logger->level();
    logger->sinks().assign(1, sink);
    logger->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    logger->sinks() = old_sinks;
    logger->set_level(old_level);
  }
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::vector<spdlog::sink_ptr> old_sinks;
  spdlog::level::level_enum old_level;
};

}  // namespace testsupport
