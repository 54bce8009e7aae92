#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "session/send_stall.h"

namespace qorl::server {
namespace {

using namespace std::chrono_literals;
using Clock = SendStall::Clock;

TEST(SendStall, OnlyBytesWaitingUnacknowledgedForAMinuteAreAStall) {
  const auto t0 = Clock::now();
  const struct {
    const char* name;
    std::vector<std::pair<Clock::duration, SocketProgress>> readings;  // at t0 + first
    bool stalled;  // after the last reading
  } cases[] = {
      {"waiting, nothing acknowledged for a minute", {{0s, {100, 50}}, {30s, {100, 50}}, {60s, {100, 50}}}, true},
      {"not yet a minute", {{0s, {100, 50}}, {59s, {100, 50}}}, false},
      {"the first reading counts as progress", {{60s, {100, 50}}}, false},
      {"acknowledged bytes reset the count", {{0s, {100, 50}}, {40s, {101, 50}}, {99s, {101, 50}}}, false},
      {"and it runs again from there", {{0s, {100, 50}}, {40s, {101, 50}}, {100s, {101, 50}}}, true},
      {"nothing waiting is never a stall", {{0s, {100, 0}}, {120s, {100, 0}}}, false},
      // Counted from the last reading with nothing waiting: the bytes came
      // after it.
      {"idle, then waiting: not yet a minute since idle", {{0s, {100, 0}}, {50s, {100, 0}}, {60s, {100, 9}}, {109s, {100, 9}}},
       false},
      {"idle, then waiting: a minute since idle", {{0s, {100, 0}}, {50s, {100, 0}}, {60s, {100, 9}}, {110s, {100, 9}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendStall stall(t0);
    bool stalled = false;
    for (const auto& [at, reading] : c.readings) stalled = stall.stalled(reading, t0 + at);
    EXPECT_EQ(stalled, c.stalled);
  }
}

TEST(SendStall, TheKernelReportsWhatAPeerThatDoesNotReadLeavesWaiting) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket reader(io);
  reader.open(asio::ip::tcp::v4());
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  reader.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket writer = acceptor.accept();
  writer.non_blocking(true);

  auto progress = socket_progress(writer.native_handle());
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->waiting, 0u);
  const uint64_t acked_before = progress->acked;

  // Written until the socket takes no more: the peer's window is shut.
  const std::string chunk(64 * 1024, 'x');
  size_t written = 0;
  boost::system::error_code ec;
  while (!ec) written += writer.write_some(asio::buffer(chunk), ec);
  ASSERT_EQ(ec, asio::error::would_block);
  std::this_thread::sleep_for(200ms);
  progress = socket_progress(writer.native_handle());
  ASSERT_TRUE(progress);
  EXPECT_GT(progress->waiting, 0u);
  const uint64_t acked_full = progress->acked;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(socket_progress(writer.native_handle())->acked, acked_full) << "no progress while the peer reads nothing";

  // The peer reads everything: all of it is acknowledged, nothing waits.
  std::vector<char> sink(written);
  asio::read(reader, asio::buffer(sink));
  for (int i = 0; i < 100 && socket_progress(writer.native_handle())->waiting > 0; ++i) std::this_thread::sleep_for(10ms);
  progress = socket_progress(writer.native_handle());
  EXPECT_EQ(progress->waiting, 0u);
  EXPECT_EQ(progress->acked - acked_before, written);

  // Not TCP: no reading.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(socket_progress(pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace qorl::server
