// How a stream's own thread and the stream's owner agree on the thread's
// end: stop() callbacks wait for it, and a stream being dropped waits a
// little for it before leaving the thread to finish on its own. Shared by
// the thread and the owner (the thread keeps it alive after the owner is gone).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace qorl::platform::x11 {

struct StreamEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;                         // the thread has finished
  std::vector<std::function<void()>> on_end;  // stop() callbacks still owed

  // On the thread once it is done: everyone who asked for the end hears of
  // it, including askers who come while the first are being told.
  void finish() {
    for (;;) {
      std::vector<std::function<void()>> owed;
      {
        std::lock_guard lock(mu);
        owed.swap(on_end);
        if (owed.empty()) {
          ended = true;
          cv.notify_all();
          return;
        }
      }
      for (auto& f : owed) f();
    }
  }

  // Keeps `done` for the end; false (and `done` left to the caller) when
  // the thread has already ended.
  bool call_at_end(std::function<void()>& done) {
    std::lock_guard lock(mu);
    if (ended) return false;
    on_end.push_back(std::move(done));
    return true;
  }

  // Waits up to `within` for the end; whether it came.
  bool wait(std::chrono::milliseconds within) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return ended; });
  }
};

}  // namespace qorl::platform::x11
