// A process's threads as the kernel lists them under /proc/<pid>/task (this
// process's by default): how many there are and what they call themselves,
// for tests that check that a component's threads start under their names
// and end with it.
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
inline size_t thread_count(const std::string& pid = "self") {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + pid + "/task").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The names the process's threads go by, in no particular order. A thread
// that ends while they are read is left out.
inline std::vector<std::string> thread_names(const std::string& pid = "self") {
  std::vector<std::string> names;
  const std::string task = "/proc/" + pid + "/task/";
  if (DIR* d = opendir(task.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(task + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.push_back(name);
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
