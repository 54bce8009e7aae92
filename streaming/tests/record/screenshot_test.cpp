// The screenshot handler against a hub whose capture loop the test plays: a
// snapshot answered as an 8-bit RGB PNG with its seq, a waiter the capture
// loop drops and one nobody answers (503), and the RGB rows of a BGRA
// snapshot that covers less than its size.
#include "record/screenshot.h"

#include <png.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "hub/hub.h"
#include "record/png.h"

namespace {

namespace asio = boost::asio;
using qorl::record::Snapshot;
using namespace std::chrono_literals;

// Runs the handler on a runtime of its own while `capture` plays the capture
// loop on this thread; returns the reply.
qorl::http::Response run(const std::shared_ptr<qorl::hub::Hub>& hub,
                         const std::function<void(std::vector<qorl::hub::SnapshotSender>&)>& capture) {
  asio::io_context io;
  auto reply = asio::co_spawn(io, qorl::record::screenshot(hub, qorl::http::Request{}), asio::use_future);
  std::jthread runner([&] { io.run(); });
  // The handler registers its waiter first.
  std::vector<qorl::hub::SnapshotSender> waiters;
  for (auto end = std::chrono::steady_clock::now() + 10s; waiters.empty() && std::chrono::steady_clock::now() < end;) {
    waiters = hub->take_snapshot_waiters();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(waiters.size(), 1u);
  capture(waiters);
  return reply.get();
}

std::string header(const qorl::http::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(Screenshot, ASnapshotIsAnsweredAsRgbPngWithItsSeq) {
  auto hub = qorl::hub::Hub::create();
  auto snap = std::make_shared<Snapshot>();
  snap->width = 3;
  snap->height = 2;
  snap->seq = 42;
  // BGRA; the last pixel is missing from the buffer and stays black.
  snap->pixels = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255, 13, 14, 15, 255};
  auto r = run(hub, [&](auto& waiters) { waiters[0].send(snap); });
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(header(r, "Content-Type"), "image/png");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  EXPECT_EQ(header(r, "x-qorl-seq"), "42");

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, r.body.data(), r.body.size()));
  EXPECT_EQ(image.format, PNG_FORMAT_RGB) << "8-bit RGB, no alpha";
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
  EXPECT_EQ(rgb, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13, 0, 0, 0}));
  EXPECT_EQ(rgb, qorl::record::rgb_of(*snap));
}

TEST(Screenshot, NoFrameFromCaptureIs503) {
  const struct {
    const char* why;
    bool drop;  // the capture loop drops the waiter (a rebuild) instead of never answering
  } cases[] = {{"dropped", true}, {"never answered", false}};
  for (const auto& c : cases) {
    auto hub = qorl::hub::Hub::create();
    const auto start = std::chrono::steady_clock::now();
    // Kept unanswered, the waiter stays in run()'s list until the reply.
    auto r = run(hub, [&](auto& waiters) {
      if (c.drop) waiters.clear();
    });
    EXPECT_EQ(r.status, 503u) << c.why;
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(std::string(r.body), R"({"error":"no frame from capture"})");
    if (!c.drop) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, qorl::record::kSnapshotWait);
    }
  }
}

TEST(Screenshot, AnEmptySnapshotIsTheEncodersError) {
  // No pipeline built yet: 0 x 0 has no PNG.
  auto r = qorl::record::encode_png(Snapshot{});
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_FALSE(std::get<std::string>(r).empty());
}

}  // namespace
