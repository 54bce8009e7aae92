// The bounded channel from blocking threads to a coroutine on the runtime:
// order, its end, and a sender's patience with a full channel.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/chan_async.h"
#include "base/runtime.h"

namespace qorl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
asio::awaitable<std::vector<T>> drain(chan::AsyncReceiver<T>& rx) {
  std::vector<T> got;
  while (auto v = co_await rx.recv()) got.push_back(std::move(*v));
  co_return got;
}

TEST(BoundedAsync, DeliversEachSendersItemsInOrderAndEndsWhenTheLastSenderGoes) {
  rt::Runtime runtime(2, "chan-test");
  using Item = std::pair<int, int>;  // sender, sequence number
  auto [tx, rx] = chan::bounded_async<Item>(runtime.executor(), 2);
  constexpr int N = 5000;
  std::vector<std::jthread> senders;
  for (int who = 0; who < 2; ++who) {
    senders.emplace_back([tx = tx, who] {
      for (int i = 0; i < N; ++i) EXPECT_TRUE(tx.send(Item{who, i}));
    });
  }
  tx = chan::Sender<Item>();  // only the threads' copies are left

  const std::vector<Item> got = runtime.block_on(drain(rx));
  ASSERT_EQ(got.size(), 2u * N);
  int expected[2] = {0, 0};
  for (const auto& [who, i] : got) EXPECT_EQ(i, expected[who]++);
}

TEST(BoundedAsync, SenderWaitingForRoomIsToldWhenTheReceiverGoes) {
  rt::Runtime runtime(2, "chan-test");
  for (std::optional<std::chrono::milliseconds> patience : {std::optional<std::chrono::milliseconds>(), {60s}}) {
    SCOPED_TRACE(patience ? "with patience" : "without patience");
    auto [tx, rx] = chan::bounded_async<int>(runtime.executor(), 1);
    ASSERT_EQ(tx.send_within(1, 0ms), chan::Sent::ok);  // full now
    std::promise<chan::Sent> sent;
    std::jthread waiter([&, tx = tx] { sent.set_value(tx.send_within(2, patience)); });
    // Most likely waiting by now; if not, its send finds the receiver gone all the same.
    std::this_thread::sleep_for(100ms);
    { chan::AsyncReceiver<int> gone = std::move(rx); }
    auto result = sent.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), chan::Sent::closed);
    EXPECT_EQ(tx.send_within(3, 0ms), chan::Sent::closed);
  }
}

TEST(BoundedAsync, SendGivesUpAfterItsPatienceWhileFullAndQueuesNothing) {
  rt::Runtime runtime(2, "chan-test");
  auto [tx, rx] = chan::bounded_async<int>(runtime.executor(), 2);
  EXPECT_EQ(tx.send_within(1, 0ms), chan::Sent::ok);
  EXPECT_EQ(tx.send_within(2, 0ms), chan::Sent::ok);
  EXPECT_EQ(tx.send_within(3, 50ms), chan::Sent::timed_out);
  EXPECT_EQ(runtime.block_on(rx.recv()), 1);
  EXPECT_EQ(tx.send_within(4, 50ms), chan::Sent::ok);
  tx = chan::Sender<int>();
  EXPECT_EQ(runtime.block_on(drain(rx)), (std::vector<int>{2, 4}));
}

}  // namespace
}  // namespace qorl
