// The fake platform's audio output: one record behind a lock; the device
// plays when a test calls play_audio, on the test's thread.
#include "platform/fake/fake_audio.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace qorl::platform {

struct AudioQueue {
  AudioQueueCallback callback = nullptr;
  void* ctx = nullptr;
  std::vector<std::unique_ptr<AudioQueueBuffer>> buffers;
  std::vector<std::unique_ptr<uint8_t[]>> storage;
  std::deque<AudioQueueBuffer*> waiting;
};

namespace fake {
namespace {

struct State {
  std::vector<AudioDevice> devices;
  std::optional<std::string> recorded;
  std::map<QueueCall, int32_t> fails;
  AudioQueue* latest = nullptr;
  AudioQueueInfo info;
  int made = 0;
  std::vector<std::vector<uint8_t>> played;
};

std::mutex g_mu;
State g_audio;

int32_t failure(QueueCall call) {
  auto it = g_audio.fails.find(call);
  return it == g_audio.fails.end() ? 0 : it->second;
}

}  // namespace

void reset_audio() {
  std::lock_guard lock(g_mu);
  g_audio = State{};
}

void set_audio_devices(std::vector<AudioDevice> devices) {
  std::lock_guard lock(g_mu);
  g_audio.devices = std::move(devices);
}

void set_output_recorded(std::optional<std::string> uid) {
  std::lock_guard lock(g_mu);
  g_audio.recorded = std::move(uid);
}

void fail_audio_queue(QueueCall call, int32_t status) {
  std::lock_guard lock(g_mu);
  g_audio.fails[call] = status;
}

std::optional<AudioQueueInfo> audio_queue_info() {
  std::lock_guard lock(g_mu);
  if (g_audio.made == 0) return std::nullopt;
  AudioQueueInfo info = g_audio.info;
  if (g_audio.latest) info.waiting = g_audio.latest->waiting.size();
  return info;
}

int audio_queues_made() {
  std::lock_guard lock(g_mu);
  return g_audio.made;
}

int play_audio(int n) {
  int played = 0;
  for (; played < n; ++played) {
    AudioQueue* q;
    AudioQueueBuffer* b;
    {
      std::lock_guard lock(g_mu);
      q = g_audio.latest;
      if (!q || !g_audio.info.started || q->waiting.empty()) break;
      b = q->waiting.front();
      q->waiting.pop_front();
      const auto* bytes = static_cast<const uint8_t*>(b->data);
      g_audio.played.emplace_back(bytes, bytes + b->size);
    }
    // Outside the lock: the callback enqueues again.
    q->callback(q->ctx, q, b);
  }
  return played;
}

std::vector<std::vector<uint8_t>> played_audio() {
  std::lock_guard lock(g_mu);
  return g_audio.played;
}

}  // namespace fake

std::vector<AudioDevice> audio_devices() {
  std::lock_guard lock(fake::g_mu);
  return fake::g_audio.devices;
}

std::optional<std::string> audio_output_recorded_by(const std::string&) {
  std::lock_guard lock(fake::g_mu);
  return fake::g_audio.recorded;
}

int32_t audio_queue_new_output(const PcmFormat& format, AudioQueueCallback callback, void* ctx, AudioQueue** out) {
  std::lock_guard lock(fake::g_mu);
  if (const int32_t s = fake::failure(fake::QueueCall::NewOutput)) return s;
  *out = new AudioQueue{callback, ctx, {}, {}, {}};
  fake::g_audio.latest = *out;
  fake::g_audio.info = fake::AudioQueueInfo{};
  fake::g_audio.info.format = format;
  ++fake::g_audio.made;
  return 0;
}

int32_t audio_queue_set_device(AudioQueue*, const std::string& uid) {
  std::lock_guard lock(fake::g_mu);
  if (const int32_t s = fake::failure(fake::QueueCall::SetDevice)) return s;
  fake::g_audio.info.device = uid;
  return 0;
}

int32_t audio_queue_alloc_buffer(AudioQueue* q, uint32_t bytes, AudioQueueBuffer** out) {
  std::lock_guard lock(fake::g_mu);
  if (const int32_t s = fake::failure(fake::QueueCall::AllocBuffer)) return s;
  q->storage.push_back(std::make_unique<uint8_t[]>(bytes));
  q->buffers.push_back(std::make_unique<AudioQueueBuffer>(AudioQueueBuffer{q->storage.back().get(), bytes, 0}));
  *out = q->buffers.back().get();
  ++fake::g_audio.info.buffers;
  return 0;
}

int32_t audio_queue_enqueue(AudioQueue* q, AudioQueueBuffer* b) {
  std::lock_guard lock(fake::g_mu);
  if (const int32_t s = fake::failure(fake::QueueCall::Enqueue)) return s;
  q->waiting.push_back(b);
  ++fake::g_audio.info.enqueued;
  return 0;
}

int32_t audio_queue_start(AudioQueue*) {
  std::lock_guard lock(fake::g_mu);
  if (const int32_t s = fake::failure(fake::QueueCall::Start)) return s;
  fake::g_audio.info.started = true;
  return 0;
}

void audio_queue_dispose(AudioQueue* q) {
  std::lock_guard lock(fake::g_mu);
  if (fake::g_audio.latest == q) {
    fake::g_audio.latest = nullptr;
    fake::g_audio.info.disposed = true;
  }
  delete q;
}

}  // namespace qorl::platform
