// The asynchronous runtime: an io_context served by a fixed set of worker
// threads, and the one way to start a coroutine on it.
//
// Coroutines are never spawned with asio::detached, which swallows their
// exceptions: spawn() rethrows a coroutine's exception on the worker that
// completes it, so it escapes the worker thread and the process-wide abort
// policy reports it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.h"

namespace qorl::rt {

namespace asio = boost::asio;

// Completion handler for co_spawn: a coroutine's exception must never vanish.
struct Rethrow {
  template <class... Values>
  void operator()(std::exception_ptr e, Values&&...) const {
    if (e) std::rethrow_exception(e);
  }
};

template <class Executor, class Awaitable>
void spawn(const Executor& ex, Awaitable&& aw) {
  asio::co_spawn(ex, std::forward<Awaitable>(aw), Rethrow{});
}

class Runtime {
 public:
  // Starts `workers` threads named `worker_name` that run the context until
  // shutdown(), which the destructor calls: the runtime owns its workers.
  Runtime(unsigned workers, std::string worker_name);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `aw` on the workers and blocks the calling (non-worker) thread until
  // it completes; its exception, if any, is rethrown to the caller.
  template <class T>
  T block_on(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }

  // Stops the context and joins the workers. Idempotent; never call it from a worker.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::jthread> workers_;
};

}  // namespace qorl::rt
