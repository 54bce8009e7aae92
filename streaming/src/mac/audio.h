// The desktop's sound to the viewers: 10 ms stereo Opus packets, sent as
// Audio messages (kind 2) to every viewer that asked for audio. This part
// turns captured samples into packets; digital silence sends nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <opus/opus.h>

#include "base/c_handle.h"
#include "platform/platform.h"
#include "session/hub.h"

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

}  // namespace qorl::mac::audio
