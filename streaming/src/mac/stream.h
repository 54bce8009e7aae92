// Capture streams of a display: looking the display up among the capturable
// ones, starting a stream with its sample handler and time limits, and
// stopping it when the owner lets go. Used by the capture source (video) and,
// later, by the system-audio thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace qorl::mac::stream {

// A running stream. Dropping it stops the capture, waiting at most 2 s for
// the system to confirm; the handler goes when the system lets go of it.
class Stream {
 public:
  Stream(std::unique_ptr<platform::Stream> stream, std::shared_ptr<std::atomic<bool>> stopped)
      : stream_(std::move(stream)), stopped_(std::move(stopped)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) = delete;
  ~Stream();

  // Set once the system stopped the stream by itself; readers poll it.
  bool stopped() const { return stopped_->load(); }
  const std::shared_ptr<std::atomic<bool>>& stopped_flag() const { return stopped_; }

 private:
  std::unique_ptr<platform::Stream> stream_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

// The capturable display with this id, or an error text with a hint at the
// likely cause. Blocks for up to 10 s.
std::variant<std::shared_ptr<platform::ShareableDisplay>, std::string> shareable_display(uint32_t display);

// The video configuration for a streamed size: NV12 at `fps`, queue depth 6,
// the pointer drawn in when asked for or when the system has no separate one.
platform::VideoConfig video_config(uint32_t width, uint32_t height, uint32_t fps);

// The audio configuration: 48 kHz stereo, this program's own sound left
// out where the system can, from `device` ("" or "output.monitor": what the
// computer plays).
platform::AudioConfig audio_config(const std::string& device);

// Starts a stream of `display` with the given outputs. `label` names the
// delivery queue ("qorl.{label}"). Blocks for up to 10 s after the display
// lookup. The handler is dropped when this fails.
std::variant<Stream, std::string> start(uint32_t display, const std::string& label,
                                        const std::vector<platform::OutputType>& types,
                                        const platform::VideoConfig& config,
                                        platform::SampleHandler handler);
// The same for the system's sound (`types` {Audio}).
std::variant<Stream, std::string> start(uint32_t display, const std::string& label,
                                        const std::vector<platform::OutputType>& types,
                                        const platform::AudioConfig& config,
                                        platform::SampleHandler handler);

}  // namespace qorl::mac::stream
