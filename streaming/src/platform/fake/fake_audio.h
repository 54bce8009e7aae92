// Scripting for the fake platform's audio output: the device list, the
// status each audio-queue call answers with, and a device that plays the
// queued buffers when a test says so, recording their bytes and giving each
// back through the queue's callback. Every function is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qorl::platform::fake {

// Back to no devices, every call succeeding, no queue, nothing played.
void reset_audio();
void set_audio_devices(std::vector<AudioDevice> devices);
// What audio_output_recorded_by answers for every device (nullopt at first).
void set_output_recorded(std::optional<std::string> uid);

// The status a call answers with from now on (0: success). A failed call
// changes nothing.
enum class QueueCall { NewOutput, SetDevice, AllocBuffer, Enqueue, Start };
void fail_audio_queue(QueueCall call, int32_t status);

// The latest queue made and what was asked of it.
struct AudioQueueInfo {
  PcmFormat format;
  std::string device;  // set_device's uid; "" for the default
  bool started = false;
  bool disposed = false;
  int buffers = 0;      // allocated
  int enqueued = 0;     // enqueue calls that succeeded
  size_t waiting = 0;   // enqueued, not yet played
};
std::optional<AudioQueueInfo> audio_queue_info();
int audio_queues_made();

// The device plays up to `n` waiting buffers of the latest started queue, in
// order: their bytes are recorded, then each goes back through the queue's
// callback on this thread. Returns how many were played.
int play_audio(int n);
// Everything played so far, a buffer's bytes per entry.
std::vector<std::vector<uint8_t>> played_audio();

}  // namespace qorl::platform::fake
