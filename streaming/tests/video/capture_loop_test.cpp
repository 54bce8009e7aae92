// The capture loop's helpers: the damaged band widened to whole chroma
// rows, its text in the log, and the snapshot's pixels; and its screenshot
// step over the scripted platform, when the display changes under it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/oneshot.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_stream.h"
#include "support/fake_display.h"
#include "support/hub_peer.h"
#include "video/capture_loop.h"

namespace qorl::video {
namespace {

TEST(CaptureLoopHelpers, BandsWidenToWholeChromaRows) {
  EXPECT_EQ(even_band({5, 9}, 1080), (mac::capture::Band{4, 10}));
  EXPECT_EQ(even_band({0, 1079}, 1079), (mac::capture::Band{0, 1079}));
  EXPECT_EQ(band_text(std::nullopt), "None");
  EXPECT_EQ(band_text(mac::capture::Band{0, 16}), "Some(Band { y0: 0, y1: 16 })");
}

TEST(CaptureLoopHelpers, SnapshotPixelsAreVideoRangeBt601) {
  // White, black and a saturated red pair.
  const uint8_t y[] = {235, 16, 81, 81};
  const uint8_t uv[] = {128, 128, 90, 240};
  auto px = nv12_to_bgra(y, 2, uv, 2, 2, 1);
  ASSERT_EQ(px.size(), 8u);
  EXPECT_EQ((std::vector<uint8_t>(px.begin(), px.begin() + 4)), (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ((std::vector<uint8_t>(px.begin() + 4, px.end())), (std::vector<uint8_t>{0, 0, 0, 255}));
  auto red = nv12_to_bgra(y + 2, 2, uv + 2, 2, 2, 1);
  EXPECT_NEAR(red[2], 255, 2);
  EXPECT_NEAR(red[1], 0, 2);
  EXPECT_NEAR(red[0], 0, 2);
}

// A paintover delay longer than the clock holds saturates (a wrapped one
// would make every frame's paintover due at once), and the gate's sleep
// until it falls due fits poll's milliseconds.
TEST(CaptureLoopHelpers, PaintoverDelaysSaturate) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const std::pair<uint64_t, nanoseconds> delays[] = {
      {0, nanoseconds(0)},
      {150, milliseconds(150)},
      {uint64_t{1} << 40, milliseconds(int64_t{1} << 40)},
      {uint64_t{1} << 63, nanoseconds::max()},  // negative as a signed count of milliseconds
      {UINT64_MAX, nanoseconds::max()},
  };
  for (auto [ms, delay] : delays) EXPECT_EQ(paintover_delay(ms), delay) << ms;

  const struct {
    nanoseconds delay, since;
    int wait;
  } waits[] = {
      {milliseconds(150), milliseconds(0), 151},    {milliseconds(150), milliseconds(100), 51},
      {milliseconds(150), milliseconds(150), 1},    {milliseconds(150), milliseconds(10'000), 1},
      {milliseconds(0), milliseconds(0), 1},        {nanoseconds::max(), milliseconds(0), INT32_MAX},
      {milliseconds(int64_t{1} << 40), milliseconds(5), INT32_MAX},
  };
  for (const auto& w : waits) {
    EXPECT_EQ(paintover_wait_ms(w.delay, w.since), w.wait) << w.delay.count() << " " << w.since.count();
  }
}

// ---------------------------------------------------------------------------
// Screenshots while the display changes

namespace fake = platform::fake;
using namespace std::chrono_literals;
using SnapshotPtr = std::shared_ptr<const record::Snapshot>;

constexpr uint32_t kW = 64, kH = 32;

// A flat picture of one grey: its snapshot is far from blank.
std::shared_ptr<fake::Nv12Buffer> grey(uint32_t w, uint32_t h, uint8_t luma) {
  auto b = std::make_shared<fake::Nv12Buffer>(w, h);
  std::fill(b->y.begin(), b->y.end(), luma);
  return b;
}
bool deliver(const std::shared_ptr<fake::Nv12Buffer>& b) {
  return fake::deliver(fake::screen_sample(b, std::nullopt));
}
std::vector<uint8_t> bgra_of(const fake::Nv12Buffer& b) {
  return nv12_to_bgra(b.y.data(), b.width(), b.uv.data(), b.width(), b.width(), b.height());
}

// One capture source on the scripted display with the capture loop on its
// own thread and no viewer. Its clock stands still, so the loop never looks
// at the display's geometry on its own; once armed, the first clock reading
// taken after the loop has picked up the waiting screenshots (the screenshot
// step's own pump) runs `change` and lets a geometry check fall due.
class Loop {
 public:
  Loop(std::shared_ptr<hub::Hub> hub, std::shared_ptr<fake::Nv12Buffer> first) : hub_(std::move(hub)) {
    const auto base = std::chrono::steady_clock::now();
    mac::Timing timing = mac::Timing::real();
    timing.now = [this, base] {
      if (!armed_ || hub::TestPeer::snapshot_waiters(*hub_) != 0) return base;
      if (change_) std::exchange(change_, nullptr)();
      return base + 2s;
    };
    std::atomic<bool> opened{false};
    std::thread feeder([&] {
      while (!opened && !deliver(first)) std::this_thread::sleep_for(1ms);
    });
    auto made = mac::capture::Capturer::open(timing);
    opened = true;
    feeder.join();
    if (auto* error = std::get_if<std::string>(&made)) {
      ADD_FAILURE() << *error;
      return;
    }
    capturer_ = std::move(std::get<0>(made));
    auto [job_tx, job_rx] = chan::unbounded<Job>();
    auto [pool_tx, pool_rx] = chan::unbounded<PoolItem>();
    jobs_ = std::move(job_rx);
    pool_ = std::move(pool_tx);
    thread_ = std::thread([this, job_tx = std::move(job_tx), pool_rx = std::move(pool_rx)]() mutable {
      result_ = capture_loop(*capturer_, VideoConfig{}, hub_, std::move(job_tx), std::move(pool_rx));
      returned_ = true;
    });
  }
  ~Loop() {
    if (thread_.joinable()) {
      hub_->request_resize(1, 1);  // a reason to return, as the supervisor's requests are
      hub_->wake();
      thread_.join();
      hub_->take_resize_request();
    }
  }

  bool opened() const { return capturer_ != nullptr; }
  // From now on, the screenshot step that picks up the waiting requests sees
  // `change` happen (arm as a request is queued).
  void arm(std::function<void()> change) {
    change_ = std::move(change);
    armed_ = true;
  }
  bool returned() const { return returned_; }
  const std::optional<std::string>& result() const { return result_; }

 private:
  std::shared_ptr<hub::Hub> hub_;
  std::unique_ptr<mac::capture::Capturer> capturer_;
  std::optional<chan::Receiver<Job>> jobs_;
  std::optional<chan::Sender<PoolItem>> pool_;
  std::atomic<bool> armed_{false};
  std::function<void()> change_;
  std::optional<std::string> result_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// What a GET /screenshot waits for: the snapshot, or none (its 503).
// `as_queued` runs as the request is queued, before the loop can take it.
std::optional<SnapshotPtr> screenshot(hub::Hub& hub, const std::function<void()>& as_queued = [] {}) {
  boost::asio::io_context io;
  auto [tx, rx] = oneshot::make<SnapshotPtr>(io.get_executor());
  hub::TestPeer::add_snapshot_waiter(hub, std::move(tx), as_queued);
  hub.wake();
  auto got = boost::asio::co_spawn(io, rx.recv(20s), boost::asio::use_future);
  io.run();
  return got.get();
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// The display changes size, or the system stops the stream, just as a
// screenshot is taken, with a frame of the new size already in: the caller
// gets no picture (503) and the loop hands back for a rebuild, whose
// screenshots then show the new picture. Never a blank picture.
TEST(CaptureLoopScreenshots, AChangeFoundByTheScreenshotStepAnswersNothing) {
  const struct {
    const char* what;
    bool stream_stops;
  } cases[] = {{"the display changes size", false}, {"the system stops the stream", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::use_one_fake_display(kW, kH);
    auto hub = hub::Hub::create();
    auto before = grey(kW, kH, 120);
    auto after = grey(kW / 2, kH / 2, 200);
    {
      Loop loop(hub, before);
      ASSERT_TRUE(loop.opened());
      // Unchanged, a screenshot is the picture on screen.
      auto first = screenshot(*hub);
      ASSERT_TRUE(first && *first);
      EXPECT_EQ((*first)->width, kW);
      EXPECT_EQ((*first)->pixels, bgra_of(*before));

      // The new frame is in before the request, so an answer now could only
      // be a picture of the new size squeezed into the old one: blank.
      ASSERT_TRUE(deliver(after));
      auto during = screenshot(*hub, [&] {
        loop.arm([&] {
          if (c.stream_stops) {
            fake::stop_stream("the display was disconnected");
          } else {
            fake::set_bounds(1, platform::Rect{0, 0, double(kW / 2), double(kH / 2)});
          }
        });
      });
      EXPECT_FALSE(during && *during) << "answered with a picture of " << (*during)->width << "x"
                                      << (*during)->height;
      ASSERT_TRUE(eventually([&] { return loop.returned(); })) << "the loop did not hand back";
      EXPECT_FALSE(loop.result()) << *loop.result();
    }
    // The next build, as the supervisor makes it, at the display's size now.
    if (c.stream_stops) fake::set_bounds(1, platform::Rect{0, 0, double(kW / 2), double(kH / 2)});
    Loop next(hub, after);
    ASSERT_TRUE(next.opened());
    auto shown = screenshot(*hub);
    ASSERT_TRUE(shown && *shown);
    EXPECT_EQ((*shown)->width, kW / 2);
    EXPECT_EQ((*shown)->height, kH / 2);
    EXPECT_EQ((*shown)->pixels, bgra_of(*after));
  }
}

}  // namespace
}  // namespace qorl::video
