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

#include "base/chan.h"
#include "hub/hub.h"
#include "mac/capture.h"
#include "mac/screen.h"
#include "video/encode_loop.h"
#include "video/video_config.h"

namespace qorl::video {

// (top row, height) per stripe, top to bottom, covering 0..height.
std::vector<std::pair<uint32_t, uint32_t>> stripe_layout(uint32_t height, uint32_t stripes);

// One build: the capture source, the job channel to the encode thread and
// the way its buffers come back.
struct Pipeline {
  chan::Sender<Job> job_tx;
  chan::Receiver<PoolItem> pool_rx;
  std::unique_ptr<mac::capture::Capturer> capturer;
  std::jthread encoder;  // "encode": ends once job_tx is closed

  Pipeline() = default;
  Pipeline(Pipeline&&) = default;
  Pipeline& operator=(Pipeline&& other) noexcept;
  ~Pipeline() { release(); }

  // Stops the build: closes the job channel (the encode thread's stop
  // request and wake-up at once), drops the capturer (its stream stops within
  // 2 s) and joins the encode thread, which has joined its stripe threads, so
  // no thread of this build is left.
  void release();
};

// Makes one pipeline for the current display and publishes its size,
// stripes and hello extras; every client is restarted.
std::variant<Pipeline, std::string> build(const VideoConfig& config, const std::shared_ptr<hub::Hub>& hub);

// The thread "capture": runs the capture loop of the current build and,
// each time it returns, tears the build down and acts on why.
class Supervisor {
 public:
  Supervisor(Pipeline pipeline, VideoConfig config, std::shared_ptr<hub::Hub> hub,
             std::optional<mac::screen::Screen> screen);
  // Steps until one fails, then ends the process with status 1.
  [[noreturn]] void run();
  // One capture loop run and what follows: a display switch, or a resize and
  // a rebuild. The text to log when no working pipeline is left.
  std::optional<std::string> step();

  const Pipeline& pipeline() const { return pipeline_; }

 private:
  std::optional<std::string> resize_and_rebuild();
  std::optional<std::string> switch_display(mac::DisplayRequest request);
  std::variant<Pipeline, std::string> switch_step(uint32_t display);

  Pipeline pipeline_;
  VideoConfig config_;
  std::shared_ptr<hub::Hub> hub_;
  std::optional<mac::screen::Screen> screen_;
};

// Builds the first pipeline and starts the thread "capture". The error text
// is the first build's.
std::optional<std::string> spawn(VideoConfig config, std::shared_ptr<hub::Hub> hub,
                                 std::optional<mac::screen::Screen> screen);

}  // namespace qorl::video
