// The blocking pool and the one-shot between threads, as coroutines see
// them: the job runs off the caller's thread and the caller resumes at home;
// a thrown job becomes its error text; what a job's lambda shares is neither
// lost nor freed twice; a one-shot gives its value, nothing once its sender
// went away unsent, and nothing after its time limit.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/blocking.h"
#include "base/oneshot.h"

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
