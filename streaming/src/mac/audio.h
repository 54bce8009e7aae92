// The desktop's sound to the viewers: 10 ms stereo Opus packets, sent as
// Audio messages (kind 2) to every viewer that asked for audio. The thread
// "audio" captures only while someone listens; the captured samples are
// turned into packets on the stream's own thread. Digital silence sends
// nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <opus/opus.h>

#include "base/c_handle.h"
#include "hub/hub.h"
#include "platform/platform.h"

namespace qorl::mac::audio {

using EncoderPtr = std::unique_ptr<OpusEncoder, Free<opus_encoder_destroy>>;

// One sample's left and right channels.
struct Channels {
  std::vector<float> left, right;
};

// The channels of a captured audio sample: 32-bit float only; per-channel
// buffers or one interleaved buffer (mono is played on both sides). Nothing
// for any other format or an unreadable sample.
std::optional<Channels> samples(const platform::Sample& sample);

// A sample clamped to -1..1 and scaled to 16 bits, truncated toward zero
// (-1.0 gives -32767; NaN gives 0).
int16_t quantize(float x);

class Encoder {
 public:
  // 48 kHz stereo, restricted low delay, at `bitrate` bits a second; the
  // libopus error code when the encoder cannot be made.
  static std::variant<Encoder, int> create(int32_t bitrate);

  // Appends the sample pairs both channels have and sends every whole 10 ms
  // frame that is not all zeros; the rest waits for the next call.
  void push(hub::Hub& hub, std::span<const float> left, std::span<const float> right);
  // Forgets a partial frame (when a capture stops).
  void clear() { pcm_.clear(); }
  size_t pending() const { return pcm_.size(); }

 private:
  explicit Encoder(EncoderPtr opus) : opus_(std::move(opus)) { pcm_.reserve(kFrame * 2); }
  static constexpr size_t kFrame = 960;  // interleaved samples in 10 ms
  EncoderPtr opus_;
  std::vector<int16_t> pcm_;
  std::array<uint8_t, 4000> packet_{};
};

// Whether some viewer asked for audio.
bool anyone_listens(hub::Hub& hub);

// The body of the thread "audio": makes the encoder (logging "opus init
// failed: {}" and returning when it cannot), then captures `device` (see
// stream::audio_config) while some viewer listens, for good or until `stop`.
void run(const std::string& device, int32_t bitrate, std::shared_ptr<hub::Hub> hub, std::stop_token stop);

// Starts "audio"; dropping the thread stops and joins it.
std::jthread start(std::string device, int32_t bitrate, std::shared_ptr<hub::Hub> hub);

// Starts "audio" for the life of the process. The system's text when the
// thread cannot be made.
std::optional<std::string> spawn(std::string device, int32_t bitrate, std::shared_ptr<hub::Hub> hub);

}  // namespace qorl::mac::audio
