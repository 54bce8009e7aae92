#include "base/blocking.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"

namespace qorl::rt {

// Shared by the pool and each of its threads, so a thread that ends after
// the pool object is gone still has its counters to update.
struct BlockingPool::State {
  explicit State(PoolLimits l) : limits(l) {}

  const PoolLimits limits;
  std::mutex mutex;
  std::condition_variable work;   // a job queued, or the pool stopping
  std::condition_variable ended;  // a thread ended
  std::deque<std::unique_ptr<Task>> queue;  // oldest first
  size_t threads = 0;  // alive
  size_t idle = 0;     // waiting for a job
  bool stopping = false;

  // One thread: jobs oldest first until none comes for the idle time (or
  // the pool stops with nothing left queued).
  static void serve(const std::shared_ptr<State>& self) {
    set_thread_name("blocking");
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (!self->queue.empty()) {
        std::unique_ptr<Task> task = std::move(self->queue.front());
        self->queue.pop_front();
        lock.unlock();
        task->run();
        task.reset();  // what the job holds goes on this thread, not under the lock
        lock.lock();
        continue;
      }
      if (self->stopping) break;
      ++self->idle;
      const bool woken = self->work.wait_for(lock, self->limits.idle,
                                             [&] { return !self->queue.empty() || self->stopping; });
      --self->idle;
      if (!woken) break;
    }
    --self->threads;
    self->ended.notify_all();
  }
};

BlockingPool::BlockingPool(PoolLimits limits) : state_(std::make_shared<State>(limits)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

size_t BlockingPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

void BlockingPool::submit(std::unique_ptr<Task> task) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.queue.push_back(std::move(task));
    // Every job queued has an idle thread to take it: wake one. Otherwise
    // every thread is busy, and this job gets one of its own while the cap
    // allows; past it, the job waits its turn.
    if (s.idle >= s.queue.size()) {
      s.work.notify_one();
      return;
    }
    if (s.threads >= s.limits.max_threads) return;
    ++s.threads;
  }
  try {
    std::thread([state = state_] { State::serve(state); }).detach();
  } catch (const std::system_error& e) {
    // The job stays queued for the threads there are; the next job tries
    // again to start one.
    {
      std::lock_guard lock(s.mutex);
      --s.threads;
      s.ended.notify_all();
    }
    QLOG(err, "qorl", "cannot start a blocking-pool thread: {}", e.what());
  }
}

BlockingPool& blocking_pool() {
  // Never destroyed: jobs may still run while the process exits.
  static auto* pool = new BlockingPool();
  return *pool;
}

}  // namespace qorl::rt
