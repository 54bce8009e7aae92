// Environment variables set (or removed) for one scope, for tests of code
// that reads its switches from the environment.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Sets each named variable to its value, or removes it for nullopt, and puts
// every one back as it was when dropped (in reverse order, so a name given
// twice ends as it started).
class ScopedEnv {
 public:
  using Change = std::pair<std::string, std::optional<std::string>>;

  ScopedEnv(std::initializer_list<Change> changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ScopedEnv(std::string name, std::optional<std::string> value)
      : ScopedEnv({Change{std::move(name), std::move(value)}}) {}
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<Change> saved_;
};

}  // namespace testsupport
