#include "mac/audio.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/thread_name.h"
#include "mac/settings.h"
#include "mac/stream.h"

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

constexpr const char* kTarget = "qorl::mac::audio";
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr auto kRetry = std::chrono::seconds(2);

// The encoder, shared by the audio thread and the running stream's handler.
// Lock order: this, then the hub's clients.
struct Shared {
  explicit Shared(Encoder e) : encoder(std::move(e)) {}
  std::mutex mutex;
  Encoder encoder;
};

// Sleeps `d` unless a stop comes first; false once stopped.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

platform::SampleHandler handler(std::shared_ptr<Shared> shared, std::shared_ptr<hub::Hub> hub) {
  return [shared = std::move(shared), hub = std::move(hub)](const platform::Sample& sample) {
    if (sample.type != platform::OutputType::Audio) return;
    auto channels = samples(sample);
    if (!channels) return;
    std::lock_guard lock(shared->mutex);
    shared->encoder.push(*hub, channels->left, channels->right);
  };
}

// One capture, from its start until nobody listens any more or the system
// stopped it. False when it could not start.
bool capture(const std::string& device, const std::shared_ptr<Shared>& shared, const std::shared_ptr<hub::Hub>& hub,
             std::stop_token stop) {
  auto started = stream::start(display(), "audio", {platform::OutputType::Audio}, stream::audio_config(device),
                               handler(shared, hub));
  if (auto* error = std::get_if<std::string>(&started)) {
    QLOG(warn, kTarget, "audio capture failed ({}); retrying", *error);
    return false;
  }
  QLOG(info, kTarget, "audio capture started");
  {
    auto& running = std::get<stream::Stream>(started);
    while (anyone_listens(*hub) && !running.stopped() && pause(stop, kPoll)) {
    }
  }  // the stream stops here, before the partial frame goes
  {
    std::lock_guard lock(shared->mutex);
    shared->encoder.clear();
  }
  QLOG(info, kTarget, "audio capture stopped");
  return true;
}

}  // namespace

bool anyone_listens(hub::Hub& hub) {
  for (const hub::ClientPtr& client : hub.clients_snapshot()) {
    if (client->audio.load()) return true;
  }
  return false;
}

void run(const std::string& device, int32_t bitrate, std::shared_ptr<hub::Hub> hub, std::stop_token stop) {
  auto made = Encoder::create(bitrate);
  if (auto* code = std::get_if<int>(&made)) {
    QLOG(err, kTarget, "opus init failed: {}", *code);
    return;
  }
  auto shared = std::make_shared<Shared>(std::move(std::get<Encoder>(made)));
  while (!stop.stop_requested()) {
    if (!anyone_listens(*hub)) {
      pause(stop, kPoll);
      continue;
    }
    // A stream the system stopped while someone still listens starts again
    // at once; one that cannot start is tried again after a while.
    if (!capture(device, shared, hub, stop)) pause(stop, kRetry);
  }
}

std::jthread start(std::string device, int32_t bitrate, std::shared_ptr<hub::Hub> hub) {
  return std::jthread([device = std::move(device), bitrate, hub = std::move(hub)](std::stop_token stop) mutable {
    rt::set_thread_name("audio");
    run(device, bitrate, std::move(hub), stop);
  });
}

std::optional<std::string> spawn(std::string device, int32_t bitrate, std::shared_ptr<hub::Hub> hub) {
  try {
    // Not joined: capture lives as long as the process, which ends with
    // _exit; nothing waits for it.
    start(std::move(device), bitrate, std::move(hub)).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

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
