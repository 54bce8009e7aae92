// The agent's pieces of concurrency: the clock it sleeps and tells the time
// with (a test's clock skips the waits), the exit signal it races every wait
// against, and the set of request tasks it starts, reaps and aborts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

namespace kavro::devices {

namespace asio = boost::asio;

class Clock {
 public:
  virtual ~Clock() = default;
  // The system time requests expire against.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // A cancellable sleep (the back-off between failed polls).
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The system clock and real timers.
std::shared_ptr<Clock> real_clock();

// Fires once, from any thread (a signal, the end of standard input, a test);
// every wait after that completes at once.
class ExitSignal {
 public:
  explicit ExitSignal(const asio::any_io_executor& ex) : wake_(ex, 1) {}

  void fire();
  // Completes when the signal has fired; cancellable. One waiter at a time.
  asio::awaitable<void> wait();

 private:
  std::atomic<bool> fired_{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// One task on a strand of its own, aborted (terminal cancellation) when its
// handle is dropped. Its outcome, an exception included, is discarded.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    abort();
    strand_ = std::move(other.strand_);
    stop_ = std::move(other.stop_);
    done_ = std::move(other.done_);
    return *this;
  }
  ~TaskHandle() { abort(); }

  // Starts `task` at once; `ended` (if any) is called from the task's strand
  // once it has ended, however.
  static TaskHandle spawn(const asio::any_io_executor& ex, std::function<asio::awaitable<void>()> task,
                          std::function<void()> ended = {});

  bool finished() const { return !done_ || *done_; }
  // Asks the task to stop; it ends at its next wait.
  void abort() const;

 private:
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::shared_ptr<asio::cancellation_signal> stop_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// Tasks started side by side, each on a strand of its own; touched only by
// the one coroutine that owns the set. Dropping the set aborts the tasks
// still running.
class TaskSet {
 public:
  explicit TaskSet(const asio::any_io_executor& ex) : ex_(ex), changed_(std::make_shared<Channel>(ex, 1)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` at once. Its outcome, an exception included, is discarded.
  void spawn(std::function<asio::awaitable<void>()> task);
  // Forgets the tasks that have ended, without waiting for any.
  void reap();
  size_t running() const;
  // Asks every running task to stop (terminal cancellation).
  void abort_all();
  // Completes when every task has ended; cancellable.
  asio::awaitable<void> wait_all();

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::any_io_executor ex_;
  std::shared_ptr<Channel> changed_;
  std::vector<TaskHandle> tasks_;
};

}  // namespace kavro::devices
