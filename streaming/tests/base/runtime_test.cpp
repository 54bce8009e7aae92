// The runtime's worker pool: a coroutine run to its end from outside it.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <stdexcept>

#include "base/runtime.h"

namespace qorl {
namespace {

namespace asio = boost::asio;

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  rt::Runtime runtime(2, "test-worker");
  auto answer = []() -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(runtime.block_on(answer()), 42);
  auto broken = []() -> asio::awaitable<int> {
    throw std::runtime_error("no");
    co_return 0;
  };
  EXPECT_THROW(runtime.block_on(broken()), std::runtime_error);
}

}  // namespace
}  // namespace qorl
