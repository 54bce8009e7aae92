// What tests can see of a process from outside: whether it is still alive.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kavro::devices::testing {

// Gone, or a zombie its parent has not collected yet: either way dead.
inline bool process_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace kavro::devices::testing
