// This process's threads as the kernel lists them under /proc/self/task: how
// many there are and what they call themselves, for tests that check that a
// component's threads start under their names and end with it.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// How many threads the process has now.
inline size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The names the process's threads go by, in no particular order.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// Waits (generously: up to five seconds) for the process's thread count to
// come to `n`. A joined thread can linger in /proc/self/task for a moment
// after its exit, so a count taken right after the join may still hold it.
inline bool wait_for_thread_count(size_t n) {
  for (int i = 0; i < 500 && thread_count() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return thread_count() == n;
}

}  // namespace testsupport
