// Time from SIGTERM to the exit of the real server, per state it is in when
// the signal comes (see support/sigterm_cases.h). The exit deliberately
// pauses 200 ms so the input thread can release what a viewer holds down;
// that pause is the anchor: the figures are printed beside it and less it.
//
//   sigterm_exit [--tries 10] [--quick]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/sigterm_cases.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  int tries = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tries" && i + 1 < argc) tries = std::max(1, std::atoi(argv[++i]));
    if (a == "--quick") tries = 3;
  }
  constexpr double kPauseMs = 200;
  std::printf("SIGTERM to exit, %d tries per case; the exit includes a deliberate %.0f ms pause for the input thread\n",
              tries, kPauseMs);
  std::printf("%-16s %9s %9s %9s %14s %9s\n", "case", "min ms", "median ms", "max ms", "median-pause", "failures");
  int failed = 0;
  for (auto busy : testsupport::all_busy_cases()) {
    std::vector<double> ms;
    int failures = 0;
    for (int t = 0; t < tries; ++t) {
      auto run = testsupport::sigterm_while(busy, 20s);
      if (!run.busy || !run.result || run.result->status != 0) {
        ++failures;
        std::fprintf(stderr, "%s: try %d failed: %s\n", testsupport::to_string(busy).c_str(), t, run.why_not.c_str());
        continue;
      }
      ms.push_back(run.elapsed.count() / 1000.0);
    }
    failed += failures;
    if (ms.empty()) {
      std::printf("%-16s %9s %9s %9s %14s %9d\n", testsupport::to_string(busy).c_str(), "-", "-", "-", "-", failures);
      continue;
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%-16s %9.1f %9.1f %9.1f %14.1f %9d\n", testsupport::to_string(busy).c_str(), ms.front(), median,
                ms.back(), median - kPauseMs, failures);
  }
  return failed == 0 ? 0 : 1;
}
