#include "base/process.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace qorl::process {
namespace {

std::mutex g_steps_mutex;
std::vector<std::function<void()>> g_steps;
std::atomic<bool> g_exiting{false};

// A timed mutex: a fatal error may come from a thread that failed while
// adding a step.
std::timed_mutex g_fatal_mutex;
std::vector<std::function<void()>> g_fatal_steps;
std::atomic<bool> g_fatal_started{false};

void write_stderr(const std::string& text) {
  // One write call, so the report is not interleaved with other threads' lines.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void flush_logs() noexcept {
  try {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  } catch (...) {
  }
}

// Runs the fatal steps on a thread of their own and returns once they are
// done or kFatalStepsLimit has passed, whichever comes first. A second thread
// failing meanwhile waits out the first one's limit (the first aborts sooner).
void run_fatal_steps() noexcept {
  if (g_fatal_started.exchange(true)) {
    std::this_thread::sleep_for(kFatalStepsLimit + std::chrono::seconds(1));
    return;
  }
  try {
    std::vector<std::function<void()>> steps;
    {
      std::unique_lock lock(g_fatal_mutex, std::chrono::milliseconds(200));
      if (!lock) return;
      steps = g_fatal_steps;
    }
    if (steps.empty()) return;
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([steps = std::move(steps), done] {
      for (const auto& step : steps) {
        try {
          step();
        } catch (...) {
          // The abort comes anyway; the next step still gets its chance.
        }
      }
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    }).detach();
    std::unique_lock lock(done->mutex);
    if (!done->cv.wait_for(lock, kFatalStepsLimit, [&] { return done->done; }))
      write_stderr("the clean-up before the abort did not finish in time\n");
  } catch (...) {
    // No thread (or no memory) for the clean-up: abort without it.
  }
}

[[noreturn]] void on_terminate() noexcept {
  std::string what = "terminate called without an active exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      int status = 0;
      const char* mangled = typeid(ex).name();
      char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
      what = fmt::format("{}: {}", status == 0 && name ? name : mangled, ex.what());
      std::free(name);
    } catch (...) {
      what = "unknown exception";
    }
  }
  flush_logs();
  write_stderr(fmt::format("thread '{}' failed:\n{}\nthe process aborts\n", thread_name(), what));
  run_fatal_steps();
  std::abort();
}

}  // namespace

std::string thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0 || buf[0] == 0) return "<unnamed>";
  return buf;
}

void install_abort_policy() { std::set_terminate(on_terminate); }

void limit_allocator_arenas() {
  // Two arenas: measured over a long mixed run, memory stayed flat with them
  // and the CPU time did not move.
  constexpr int kArenas = 2;
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.arena_max")) return;
  ::mallopt(M_ARENA_MAX, kArenas);
}

void panic(std::string_view message, std::source_location where) {
  flush_logs();
  write_stderr(fmt::format("thread '{}' failed at {}:{}:\n{}\nthe process aborts\n", thread_name(),
                           where.file_name(), where.line(), message));
  run_fatal_steps();
  std::abort();
}

void add_fatal_step(std::function<void()> step) {
  std::lock_guard lock(g_fatal_mutex);
  g_fatal_steps.push_back(std::move(step));
}

void add_exit_step(std::function<void()> step) {
  std::lock_guard lock(g_steps_mutex);
  g_steps.push_back(std::move(step));
}

void exit(int status) {
  if (g_exiting.exchange(true)) {
    // Another thread is already on its way out; it ends the process for us.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(g_steps_mutex);
    steps = g_steps;
  }
  for (auto& step : steps) {
    try {
      step();
    } catch (...) {
      // An exit step that fails must not keep the process alive.
    }
  }
  flush_logs();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace qorl::process
