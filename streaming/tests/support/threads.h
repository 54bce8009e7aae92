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

// Calls `fn` with each of the process's thread folders, "/proc/<pid>/task/<tid>/".
template <class Fn>
void for_each_thread(const std::string& pid, Fn fn) {
  const std::string task = "/proc/" + pid + "/task/";
  if (DIR* d = opendir(task.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') fn(task + e->d_name + "/");
    }
    closedir(d);
  }
}

// How many threads the process has now.
inline size_t thread_count(const std::string& pid = "self") {
  size_t n = 0;
  for_each_thread(pid, [&](const std::string&) { ++n; });
  return n;
}

// The names the process's threads go by, in no particular order. A thread
// that ends while they are read is left out.
inline std::vector<std::string> thread_names(const std::string& pid = "self") {
  std::vector<std::string> names;
  for_each_thread(pid, [&](const std::string& folder) {
    std::ifstream comm(folder + "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  });
  return names;
}

// The state letter of each of the process's threads (R, S, D, T for
// stopped, ...), in no particular order. A thread that ends while they are
// read is left out.
inline std::vector<char> thread_states(const std::string& pid = "self") {
  std::vector<char> states;
  for_each_thread(pid, [&](const std::string& folder) {
    std::ifstream stat(folder + "stat");
    std::string line;
    // "tid (name) state ...": the name may hold spaces and parentheses.
    if (!std::getline(stat, line)) return;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) states.push_back(line[close + 2]);
  });
  return states;
}

// Waits (generously: up to five seconds) for the process's thread count to
// come to `n`. A joined thread can linger in /proc/self/task for a moment
// after its exit, so a count taken right after the join may still hold it.
inline bool wait_for_thread_count(size_t n) {
  for (int i = 0; i < 500 && thread_count() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return thread_count() == n;
}

}  // namespace testsupport
