// The blocking pool and the one-shot between threads, as coroutines see
// them: the job runs off the caller's thread and the caller resumes at home;
// a thrown job becomes its error text; what a job's lambda shares is neither
// lost nor freed twice; the pool grows while every thread is busy, up to its
// cap, keeps its jobs in order, reuses an idle thread and lets it go once it
// has been idle long enough; a one-shot gives its value, nothing once its
// sender went away unsent, and nothing after its time limit.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/oneshot.h"
#include "support/threads.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

TEST(Blocking, RunsOffTheCallersThreadAndComesHome) {
  asio::io_context io;
  auto shared = std::make_shared<int>(7);
  auto result = run(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    const auto home = std::this_thread::get_id();
    auto work = [shared, home] { return std::this_thread::get_id() != home ? *shared : -1; };
    auto job = co_await qorl::rt::blocking(std::move(work));
    const bool back_home = std::this_thread::get_id() == home;
    co_return std::pair{std::get<0>(job) == 7, back_home};
  }());
  EXPECT_TRUE(result.first) << "the job ran on another thread";
  EXPECT_TRUE(result.second) << "the caller resumed on its own thread";
  EXPECT_EQ(shared.use_count(), 1) << "the job's copy went exactly once";

  auto fails = []() -> int { throw std::runtime_error("disk on fire"); };
  auto failed = run(io, qorl::rt::blocking(std::move(fails)));
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "blocking job failed: disk on fire");
}

// Jobs that wait until the test opens the gate, and what ran, in order.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // A job for the pool: says it started, waits for the gate, notes `tag`.
  std::function<void()> job(int tag) {
    return [this, tag] {
      std::unique_lock lock(mutex_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      ran_.push_back(tag);
      cv_.notify_all();
    };
  }
  // Waits (generously) until `n` jobs started.
  bool started(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return started_ >= n; });
  }
  // Waits (generously) until `n` jobs ran; what ran, in order.
  std::vector<int> ran(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return ran_.size() >= n; });
    return ran_;
  }
  size_t started_now() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  size_t started_ = 0;
  std::vector<int> ran_;
};

// Polls `done` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(BlockingPool, GrowsWhileBusyUpToItsCapAndKeepsTheOrder) {
  // Three threads at most: three jobs that hold them, then four more that
  // wait their turn (with several threads they may finish in any order; the
  // one-thread pool below shows the queue's own order).
  qorl::rt::BlockingPool pool({.max_threads = 3, .idle = 10s});
  Gate gate;
  for (int i = 0; i < 3; ++i) asio::post(pool, gate.job(i));
  ASSERT_TRUE(gate.started(3)) << "each job that found every thread busy got its own";
  EXPECT_EQ(pool.threads(), 3u);
  for (int i = 3; i < 7; ++i) asio::post(pool, gate.job(i));
  EXPECT_EQ(pool.threads(), 3u) << "no thread beyond the cap";
  EXPECT_EQ(gate.started_now(), 3u) << "the jobs past the cap wait";
  gate.open();
  const std::vector<int> ran = gate.ran(7);
  ASSERT_EQ(ran.size(), 7u);

  // With one thread the order is the queue's own.
  qorl::rt::BlockingPool one({.max_threads = 1, .idle = 10s});
  Gate in_turn;
  for (int i = 0; i < 6; ++i) asio::post(one, in_turn.job(i));
  ASSERT_TRUE(in_turn.started(1));
  in_turn.open();
  EXPECT_EQ(in_turn.ran(6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(one.threads(), 1u);
}

TEST(BlockingPool, AnIdleThreadIsReusedAndEndsAfterItsIdleTime) {
  const auto named_blocking = [] {
    size_t n = 0;
    for (const auto& name : testsupport::thread_names()) n += name == "blocking";
    return n;
  };
  const size_t blocking_before = named_blocking();
  {
    qorl::rt::BlockingPool pool({.max_threads = 512, .idle = 300ms});
    // One job after another, each once the thread is idle again: one thread.
    for (int i = 0; i < 5; ++i) {
      Gate gate;
      gate.open();
      asio::post(pool, gate.job(i));
      ASSERT_EQ(gate.ran(1).size(), 1u);
      ASSERT_TRUE(eventually([&] { return pool.idle() == 1 || pool.threads() == 0; }));
    }
    EXPECT_LE(pool.threads(), 1u);

    // Eight at once: eight threads, named for what they are; idle for the
    // idle time, they end.
    Gate gate;
    for (int i = 0; i < 8; ++i) asio::post(pool, gate.job(i));
    ASSERT_TRUE(gate.started(8));
    EXPECT_EQ(pool.threads(), 8u);
    EXPECT_GE(named_blocking(), 8u);
    gate.open();
    ASSERT_EQ(gate.ran(8).size(), 8u);
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << pool.threads() << " threads left";
    // (The process's own pool may let threads of its own go meanwhile.)
    EXPECT_TRUE(eventually([&] { return named_blocking() <= blocking_before; }));

    // And a new job after that starts a thread again.
    Gate again;
    again.open();
    asio::post(pool, again.job(0));
    EXPECT_EQ(again.ran(1).size(), 1u);
  }
}

TEST(BlockingPool, DestroyingItRunsWhatIsQueuedAndJoins) {
  std::vector<int> ran;
  // The gate outlives the pool: the pool's end waits for the job using it.
  Gate gate;
  {
    qorl::rt::BlockingPool pool({.max_threads = 1, .idle = 10s});
    asio::post(pool, gate.job(0));
    ASSERT_TRUE(gate.started(1));
    for (int i = 1; i < 4; ++i) asio::post(pool, [&ran, i] { ran.push_back(i); });
    gate.open();
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(BlockingPool, ManyWaitingJobsAtOnceAllRunAndComeHome) {
  // Forty jobs that each wait for all forty to be running: they finish only
  // if the process's pool gives each its own thread.
  constexpr int kJobs = 40;
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  asio::io_context io;
  // Spawned on the io_context's thread, each job's caller resumes there.
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kJobs; ++i) {
    auto wait_for_all = [&] {
      std::unique_lock lock(mutex);
      ++running;
      cv.notify_all();
      return cv.wait_for(lock, 20s, [&] { return running == kJobs; });
    };
    results.push_back(asio::co_spawn(
        io,
        [job = std::move(wait_for_all)]() mutable -> asio::awaitable<bool> {
          auto r = co_await qorl::rt::blocking(std::move(job));
          co_return std::holds_alternative<bool>(r) && std::get<bool>(r);
        },
        asio::use_future));
  }
  io.run();
  for (auto& r : results) EXPECT_TRUE(r.get()) << "every job was running at once";

  // A handler bound to an executor of its own is run there, as Asio's pools do.
  asio::io_context home;
  std::thread::id ran_on;
  asio::post(qorl::rt::blocking_pool(), asio::bind_executor(home, [&] { ran_on = std::this_thread::get_id(); }));
  home.run_for(20s);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Oneshot, AValueNoneOrNothingInTime) {
  asio::io_context io;
  {
    auto [tx, rx] = qorl::oneshot::make<std::shared_ptr<int>>(io.get_executor());
    auto value = std::make_shared<int>(5);
    std::jthread sender([&, tx = std::move(tx)] {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(tx.send(value));
      EXPECT_FALSE(tx.send(value)) << "one value only";
    });
    auto got = run(io, rx.recv(10s));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 5);
    got.reset();
    sender.join();
    EXPECT_EQ(value.use_count(), 1);
  }
  {
    auto [tx, rx] = qorl::oneshot::make<int>(io.get_executor());
    std::jthread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(50ms);
      auto gone = std::move(tx);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(io, rx.recv(10s)), std::nullopt) << "the sender went away unsent";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "without waiting for the limit";
  }
  {
    auto [tx, rx] = qorl::oneshot::make<int>(io.get_executor());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(io, rx.recv(200ms)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(tx.send(1)) << "a late send is not an error; nobody reads it";
  }
}

}  // namespace
