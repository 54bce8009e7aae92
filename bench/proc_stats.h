// What /proc tells of a process, for the soak benches: its memory, open
// descriptors and threads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// A "VmRSS:"-style field of /proc/PID/status in KiB, or -1.
inline long status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// The entries of a folder such as /proc/PID/fd or /proc/PID/task, or -1.
inline long entries(const std::filesystem::path& dir) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? -1 : n;
}

}  // namespace bench
