#include "platform/main_queue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace qorl::platform {
namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  std::optional<std::thread::id> main;
};

Queue& queue() {
  static Queue* q = new Queue;  // never destroyed: threads may use it during exit
  return *q;
}

}  // namespace

void run_on_main_sync(const std::function<void()>& task) {
  Queue& q = queue();
  bool on_main = false;
  std::packaged_task<void()> job(task);
  std::future<void> done = job.get_future();
  {
    std::lock_guard lock(q.mutex);
    on_main = q.main == std::this_thread::get_id();
    if (!on_main) {
      q.tasks.emplace_back([&job] { job(); });
      q.ready.notify_one();
    }
  }
  if (on_main) job();  // queueing would wait for ourselves
  done.get();          // rethrows the task's exception on the calling thread
}

void park_main_thread() {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  q.main = std::this_thread::get_id();
  for (;;) {
    q.ready.wait(lock, [&] { return !q.tasks.empty(); });
    auto task = std::move(q.tasks.front());
    q.tasks.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace qorl::platform
