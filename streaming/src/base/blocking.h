// Work that must not hold a runtime worker (file-system calls, PNG and MP4
// writing, zip streams) runs on a pool of its own; the waiting coroutine
// resumes on its own executor with the result.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qorl::rt {

namespace asio = boost::asio;

// The process's blocking pool, made at first use.
asio::thread_pool& blocking_pool();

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
