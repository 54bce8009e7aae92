#include "mac/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qorl::mac::audio {

namespace {

std::vector<float> floats(std::span<const std::byte> bytes, size_t start, size_t step) {
  std::vector<float> out;
  const size_t n = bytes.size() / sizeof(float);
  out.reserve(n / std::max<size_t>(step, 1) + 1);
  for (size_t i = start; i < n; i += step) {
    float v;
    std::memcpy(&v, bytes.data() + i * sizeof(float), sizeof v);
    out.push_back(v);
  }
  return out;
}

}  // namespace

std::optional<Channels> samples(const platform::Sample& sample) {
  if (!sample.format || !sample.format->is_float || sample.format->bits_per_channel != 32) return std::nullopt;
  if (!sample.audio || sample.audio->empty()) return std::nullopt;
  const auto& buffers = *sample.audio;
  if (buffers.size() >= 2) return Channels{floats(buffers[0], 0, 1), floats(buffers[1], 0, 1)};
  const size_t n = std::max<uint32_t>(sample.format->channels_per_frame, 1);
  Channels c{floats(buffers[0], 0, n), {}};
  c.right = n >= 2 ? floats(buffers[0], 1, n) : c.left;
  return c;
}

int16_t quantize(float x) {
  if (std::isnan(x)) return 0;
  return int16_t(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

std::variant<Encoder, int> Encoder::create(int32_t bitrate) {
  int error = OPUS_OK;
  EncoderPtr opus(opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
  if (error != OPUS_OK || !opus) return error != OPUS_OK ? error : OPUS_ALLOC_FAIL;
  // The result is not looked at: a refused rate leaves libopus's own.
  opus_encoder_ctl(opus.get(), OPUS_SET_BITRATE(bitrate));
  return Encoder(std::move(opus));
}

void Encoder::push(hub::Hub& hub, std::span<const float> left, std::span<const float> right) {
  const size_t m = std::min(left.size(), right.size());
  for (size_t i = 0; i < m; ++i) {
    pcm_.push_back(quantize(left[i]));
    pcm_.push_back(quantize(right[i]));
  }
  size_t used = 0;
  for (; pcm_.size() - used >= kFrame; used += kFrame) {
    const int16_t* frame = pcm_.data() + used;
    // Digital silence costs neither encoding nor bandwidth.
    if (std::all_of(frame, frame + kFrame, [](int16_t s) { return s == 0; })) continue;
    const int len = opus_encode(opus_.get(), frame, int(kFrame / 2), packet_.data(), int(packet_.size()));
    if (len <= 0) continue;
    auto message = std::make_shared<std::vector<uint8_t>>();
    message->reserve(size_t(len) + 1);
    message->push_back(2);
    message->insert(message->end(), packet_.begin(), packet_.begin() + len);
    hub.send_audio(std::move(message));
  }
  pcm_.erase(pcm_.begin(), pcm_.begin() + std::ptrdiff_t(used));
}

}  // namespace qorl::mac::audio
