// A recording beside a viewer on the real video pipeline (the scripted
// capture source, real x264, the capture loop's flow control): when the
// recording ends and its file takes long to write, the viewer's stream goes
// on as before, because the recording has left the hub before the write.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "hub/hub.h"
#include "platform/fake/fake_stream.h"
#include "record/recorder.h"
#include "support/fake_display.h"
#include "video/capture_loop.h"
#include "video/flow.h"
#include "video/video.h"

namespace {

namespace asio = boost::asio;
namespace fake = qorl::platform::fake;
namespace hub = qorl::hub;
namespace record = qorl::record;
namespace video = qorl::video;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kW = 256, kH = 128;

// A new picture with the whole screen dirty, shaded by `i`.
bool deliver(uint64_t i) {
  auto b = std::make_shared<fake::Nv12Buffer>(kW, kH);
  std::fill(b->y.begin(), b->y.end(), uint8_t(40 + (i * 37) % 180));
  std::fill(b->uv.begin(), b->uv.end(), uint8_t(128));
  std::vector<std::optional<qorl::platform::DirtyRect>> dirty{qorl::platform::DirtyRect{0, 0, double(kW), double(kH)}};
  return fake::deliver(fake::screen_sample(b, std::move(dirty)));
}

// The pipeline with its capture loop on a thread, and a source that keeps
// changing the whole screen.
class Streaming {
 public:
  Streaming(const video::VideoConfig& config, std::shared_ptr<hub::Hub> hub) : hub_(std::move(hub)) {
    std::atomic<bool> built{false};
    std::thread first([&] {
      while (!built && !deliver(0)) std::this_thread::sleep_for(1ms);
    });
    auto made = video::build(config, hub_);
    built = true;
    first.join();
    if (auto* error = std::get_if<std::string>(&made)) {
      error_ = *error;
      return;
    }
    pipeline_ = std::move(std::get<video::Pipeline>(made));
    loop_ = std::thread([this, config] {
      video::capture_loop(*pipeline_.capturer, config, hub_, std::move(pipeline_.job_tx), std::move(pipeline_.pool_rx));
    });
    source_ = std::thread([this] {
      for (uint64_t i = 1; !stop_; ++i) {
        deliver(i);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Streaming() {
    stop_ = true;
    if (source_.joinable()) source_.join();
    if (loop_.joinable()) {
      // A resize request makes the loop return, as the supervisor's rebuild would.
      hub_->request_resize(1, 1);
      hub_->wake();
      loop_.join();
      hub_->take_resize_request();
    }
    pipeline_ = video::Pipeline();
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::shared_ptr<hub::Hub> hub_;
  video::Pipeline pipeline_;
  std::optional<std::string> error_;
  std::atomic<bool> stop_{false};
  std::thread loop_, source_;
};

// A viewer that acknowledges every frame as it takes it, on its own thread,
// and notes when each came.
class Viewer {
 public:
  explicit Viewer(std::shared_ptr<hub::Hub> hub)
      : hub_(std::move(hub)), queue_(std::make_shared<hub::OutQueue>()), client_(hub_->add_client(queue_)) {
    client_->video = true;
    hub_->wake();
    thread_ = std::thread([this] {
      while (!stop_) {
        for (hub::Out& out : queue_->take_all()) {
          const auto* bin = std::get_if<hub::Out::Bin>(&out.value);
          if (!bin || bin->bytes->size() <= 16 || (*bin->bytes)[0] != 1) continue;
          const auto& b = *bin->bytes;
          client_->on_ack(uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5], Clock::now());
          hub_->wake();
          std::lock_guard lock(mutex_);
          arrivals_.push_back(Clock::now());
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Viewer() {
    stop_ = true;
    thread_.join();
    hub_->remove_client(client_->id);
  }
  size_t frames() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  // The longest time without a frame between `from` and `to`.
  Clock::duration longest_gap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    Clock::time_point last = from;
    Clock::duration longest{};
    for (auto at : arrivals_) {
      if (at < from) continue;
      if (at > to) break;
      longest = std::max(longest, at - last);
      last = at;
    }
    return std::max(longest, to - last);
  }

 private:
  std::shared_ptr<hub::Hub> hub_;
  std::shared_ptr<hub::OutQueue> queue_;
  hub::ClientPtr client_;
  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool eventually(const std::function<bool()>& done) {
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

TEST(RecordingEnd, ASlowFileWriteHoldsBackNoViewer) {
  testsupport::use_one_fake_display(kW, kH);
  auto h = hub::Hub::create();
  video::VideoConfig config;
  config.framerate = 30;
  Streaming streaming(config, h);
  ASSERT_FALSE(streaming.error()) << *streaming.error();
  Viewer viewer(h);
  ASSERT_TRUE(eventually([&] { return viewer.frames() >= 10; })) << "the viewer's stream runs";

  // The file takes this long to write; a recording still in the hub meanwhile
  // would hold the stream back until the capture loop gave up on it (4 s).
  constexpr auto kWrite = 3s;
  std::atomic<bool> writing{false};
  auto recorder = record::Recorder::create(h, 60s);
  recorder->write = [&](const std::vector<qorl::mp4::Frame>& frames, uint32_t w, uint32_t ht, uint64_t ms) {
    writing = true;
    std::this_thread::sleep_for(kWrite);
    return qorl::mp4::write(frames, w, ht, ms);
  };
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto signal = std::make_shared<record::Signal>(io.get_executor());
  auto begun = record::begin(*recorder, signal, 60s, io.get_executor());
  ASSERT_TRUE(std::holds_alternative<record::Task>(begun));
  auto task = std::move(std::get<record::Task>(begun));
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : h->clients_snapshot()) {
      if (c->synced) return h->clients_snapshot().size() == 2 && viewer.frames() >= 30;
    }
    return false;
  }));
  // A second of recording, then the stop.
  const size_t before = viewer.frames();
  ASSERT_TRUE(eventually([&] { return viewer.frames() >= before + 30; }));
  const auto stopped = Clock::now();
  record::StopSender(signal).send();
  auto result = asio::co_spawn(io, task.recv(60s), asio::use_future).get();
  const auto written = Clock::now();
  ASSERT_TRUE(writing.load());
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<qorl::mp4::File>(*result)) << std::get<std::string>(*result);
  EXPECT_GE(written - stopped, kWrite);

  // The usual interval plus the flow window, and a second more for a
  // loaded machine: far below the write's three seconds.
  const double interval_ms = 1000.0 / config.framerate;
  const auto bound = std::chrono::milliseconds(int(interval_ms * (1 + video::inflight_window(0, interval_ms)))) + 1s;
  const auto gap = viewer.longest_gap(stopped, written);
  EXPECT_LT(gap, bound) << "the stream stood still for "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                        << " ms while the file was written";
  work.reset();
  runner.join();
}

}  // namespace
