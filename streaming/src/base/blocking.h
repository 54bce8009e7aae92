// Work that must not hold a runtime worker (file-system calls, PNG and MP4
// writing, zip streams) runs on a pool of its own; the waiting coroutine
// resumes on its own executor with the result.
//
// The pool grows on demand: a job that finds every thread busy starts a new
// one, up to a cap, and a thread left idle for a while ends. A fixed pool
// would let a few long jobs (zips to clients that read slowly, each holding
// its thread for the whole archive) starve every short one behind them.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qorl::rt {

namespace asio = boost::asio;

// How far a blocking pool grows and how long an idle thread stays.
struct PoolLimits {
  size_t max_threads = 512;
  std::chrono::milliseconds idle{10000};
};

// Threads named "blocking", started as jobs need them. Jobs run in the order
// they were posted; beyond the cap they wait in that order for a thread to
// come free. An exception escaping a job ends the process, as on a worker.
//
// An execution context, so `asio::post(pool, job)` works as with Asio's own.
// Destroying a pool runs the jobs still queued and joins its threads; the
// process's own pool is never destroyed.
class BlockingPool : public asio::execution_context {
 public:
  class executor_type;

  explicit BlockingPool(PoolLimits limits = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept;

  // Threads alive now, busy or idle; of those, the idle ones.
  size_t threads() const;
  size_t idle() const;

  // A type-erased job (move-only, as Asio's handlers are).
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };
  void submit(std::unique_ptr<Task> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class BlockingPool::executor_type {
 public:
  explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

  template <class F>
  void execute(F&& f) const {
    struct Of final : Task {
      explicit Of(F&& f) : fn(std::forward<F>(f)) {}
      void run() override { std::move(fn)(); }
      std::decay_t<F> fn;
    };
    pool_->submit(std::make_unique<Of>(std::forward<F>(f)));
  }

  // Never runs a job inside the call that submits it.
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  BlockingPool& query(asio::execution::context_t) const noexcept { return *pool_; }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

 private:
  BlockingPool* pool_;
};

// The process's blocking pool (at most 512 threads, 10 s idle), made at
// first use.
BlockingPool& blocking_pool();

// What a blocking job gave, or why it did not complete.
template <class R>
using Job = std::variant<R, std::string>;

// Runs `f()` on the blocking pool and resumes on the caller's executor with
// its result; an exception thrown by `f` becomes the error text.
//
// Pass a named job, moved: `auto job = [...] {...}; co_await blocking(std::move(job));`.
// GCC 12 destroys a temporary made in a co_await expression twice, so a
// lambda written inline there frees what it captured (a shared_ptr's count
// drops twice).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<Job<R>> blocking(F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Job<R>)>(
      [](auto handler, F f) {
        asio::post(blocking_pool(), [handler = std::move(handler), job = std::optional<F>(std::move(f))]() mutable {
          Job<R> out = std::string();
          try {
            out.template emplace<0>((*job)());
          } catch (const std::exception& e) {
            out = std::string("blocking job failed: ") + e.what();
          } catch (...) {
            out = std::string("blocking job failed");
          }
          // What the job holds goes before the caller resumes, not after.
          job.reset();
          // Back to the caller's own executor.
          auto home = asio::get_associated_executor(handler);
          asio::dispatch(home, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace qorl::rt
