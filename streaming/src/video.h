// The video pipeline's life: the first build at start-up, then the thread
// "capture" that runs the capture loop and, whenever it returns, tears the
// build down, carries out a pending display switch or resize, and builds
// again. A failure that leaves no working pipeline ends the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "chan.h"
#include "encode_loop.h"
#include "hub.h"
#include "mac/capture.h"
#include "mac/screen.h"
#include "video_config.h"

namespace qorl::video {

// (top row, height) per stripe, top to bottom, covering 0..height.
std::vector<std::pair<uint32_t, uint32_t>> stripe_layout(uint32_t height, uint32_t stripes);

// One build: the capture source, the job channel to the encode thread and
// the way its buffers come back.
struct Pipeline {
  chan::Sender<Job> job_tx;
  chan::Receiver<PoolItem> pool_rx;
  std::unique_ptr<mac::capture::Capturer> capturer;
  std::thread encoder;

  Pipeline() = default;
  Pipeline(Pipeline&&) = default;
  Pipeline& operator=(Pipeline&& other) noexcept;
  ~Pipeline() { release(); }

  // Closes the job channel, drops the capturer (its stream stops within 2 s)
  // and joins the encode thread.
  void release();
};

// Makes one pipeline for the current display and publishes its size,
// stripes and hello extras; every client is restarted.
std::variant<Pipeline, std::string> build(const VideoConfig& config, const std::shared_ptr<hub::Hub>& hub);

// Builds the first pipeline and starts the thread "capture". The error text
// is the first build's.
std::optional<std::string> spawn(VideoConfig config, std::shared_ptr<hub::Hub> hub,
                                 std::optional<mac::screen::Screen> screen);

}  // namespace qorl::video
