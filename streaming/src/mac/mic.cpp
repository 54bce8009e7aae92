#include "mac/mic.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"

namespace qorl::mac::mic {
namespace {

constexpr const char* kTarget = "qorl::mac::mic";

// Only outputs are candidates, in the system's order.
std::vector<platform::AudioDevice> outputs(const std::vector<platform::AudioDevice>& devices) {
  std::vector<platform::AudioDevice> out;
  std::copy_if(devices.begin(), devices.end(), std::back_inserter(out), [](const auto& d) { return d.is_output; });
  return out;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// 20 ms from the jitter queue into `buffer`; false when the buffer cannot
// take it.
bool fill(Ctx& ctx, platform::AudioQueueBuffer& buffer) {
  if (!buffer.data || buffer.capacity < kBufferBytes) return false;
  ::qorl::mic::next_frame(*ctx.queue, ctx.scratch);
  std::memcpy(buffer.data, ctx.scratch.data(), kBufferBytes);
  buffer.size = kBufferBytes;
  return true;
}

}  // namespace

std::optional<platform::AudioDevice> choose(const std::vector<platform::AudioDevice>& devices,
                                            const std::optional<std::string>& requested) {
  const auto outs = outputs(devices);
  auto first = [&](auto pred) -> std::optional<platform::AudioDevice> {
    auto it = std::find_if(outs.begin(), outs.end(), pred);
    if (it == outs.end()) return std::nullopt;
    return *it;
  };
  if (requested) {
    if (auto exact = first([&](const auto& d) { return d.name == *requested; })) return exact;
    return first([&](const auto& d) { return d.name.starts_with(*requested); });
  }
  // Every loopback name is tried on a device before the next device.
  return first([](const auto& d) {
    return std::any_of(std::begin(kLoopbackNames), std::end(kLoopbackNames),
                       [&](const char* fragment) { return d.name.find(fragment) != std::string::npos; });
  });
}

std::string not_found_warning(const std::vector<platform::AudioDevice>& devices,
                              const std::optional<std::string>& requested) {
  std::string names;
  for (const auto& d : outputs(devices)) names += (names.empty() ? "" : ", ") + quoted(d.name);
  const std::string what = requested ? "output device " + quoted(*requested) : "loopback output device";
  return fmt::format(
      "microphone off: no {} (install a loopback device, e.g. `pactl load-module module-null-sink "
      "sink_name=Loopback sink_properties=device.description=Loopback`, or pick one with --microphone-device). "
      "Output devices: {}",
      what, names);
}

std::optional<std::string> find_device(const std::optional<std::string>& requested,
                                       const std::optional<std::string>& heard) {
  const auto devices = platform::audio_devices();
  const auto chosen = choose(devices, requested);
  if (!chosen) {
    QLOG(warn, kTarget, "{}", not_found_warning(devices, requested));
    return std::nullopt;
  }
  if (heard && chosen->uid == *heard) {
    QLOG(warn, kTarget,
         "microphone off: {} is the output viewers hear (--audio-device-name records it), so they would hear "
         "themselves; pick another with --microphone-device",
         quoted(chosen->name));
    return std::nullopt;
  }
  QLOG(info, kTarget, "microphone: playing into {}; apps record from its input", quoted(chosen->name));
  return chosen->uid;
}

void refill(void* ctx, platform::AudioQueue* queue, platform::AudioQueueBuffer* buffer) {
  if (!ctx || !buffer) return;
  if (fill(*static_cast<Ctx*>(ctx), *buffer)) platform::audio_queue_enqueue(queue, buffer);
}

Playback::~Playback() { platform::audio_queue_dispose(queue_); }

std::unique_ptr<Playback> start_playback(const std::string& uid, std::shared_ptr<::qorl::mic::Queue> queue) {
  auto ctx = std::make_unique<Ctx>();
  ctx->queue = std::move(queue);
  Ctx* c = ctx.get();
  platform::AudioQueue* q = nullptr;
  const platform::PcmFormat format{48000, 1, 16};
  if (const int32_t status = platform::audio_queue_new_output(format, refill, c, &q)) {
    QLOG(err, kTarget, "microphone: pa_context_connect failed ({})", status);
    return nullptr;
  }
  auto playback = std::make_unique<Playback>(std::move(ctx), q);
  if (const int32_t status = platform::audio_queue_set_device(q, uid)) {
    QLOG(err, kTarget, "microphone: cannot select the output device ({})", status);
    return nullptr;
  }
  // Three buffers of 20 ms circulate; one that cannot be had is left out.
  for (int i = 0; i < kBuffers; ++i) {
    platform::AudioQueueBuffer* buffer = nullptr;
    if (platform::audio_queue_alloc_buffer(q, kBufferBytes, &buffer) != 0 || !buffer) continue;
    if (fill(*c, *buffer)) platform::audio_queue_enqueue(q, buffer);
  }
  if (const int32_t status = platform::audio_queue_start(q)) {
    QLOG(err, kTarget, "microphone: pa_stream_connect_playback failed ({})", status);
  }
  return playback;
}

void play(const std::string& uid, std::shared_ptr<::qorl::mic::Queue> queue) {
  auto playback = start_playback(uid, std::move(queue));
  if (!playback) return;
  // Playback lasts as long as the process; there is no stop.
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<Playback>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(playback));
}

}  // namespace qorl::mac::mic
