// The viewer's microphone on this desktop: the output device the relay plays
// into, chosen once at start-up, and the playback that drains the relay's
// jitter queue into it 20 ms at a time. With a loopback device (on
// PulseAudio a null sink, whose monitor programs record from) the host's
// programs hear the viewer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/mic.h"
#include "platform/platform.h"

namespace qorl::mac::mic {

// Tried in this order, anywhere in a device's name, when none is asked for.
inline constexpr const char* kLoopbackNames[] = {"BlackHole", "Loopback", "VB-Cable", "Soundflower"};

// 20 ms of 16-bit mono at 48 kHz: one buffer of the playback.
inline constexpr size_t kFrame = 960;
inline constexpr uint32_t kBufferBytes = kFrame * 2;
inline constexpr int kBuffers = 3;

// The output to play into among `devices` (inputs are never chosen): the one
// named exactly `requested`, else the first whose name begins with it; with
// no request the first whose name holds a loopback name.
std::optional<platform::AudioDevice> choose(const std::vector<platform::AudioDevice>& devices,
                                            const std::optional<std::string>& requested);

// The warning when nothing was chosen, listing every output's name.
std::string not_found_warning(const std::vector<platform::AudioDevice>& devices,
                              const std::optional<std::string>& requested);

// Chooses the output among the system's devices and logs the choice, or
// warns and gives nothing. `heard` is the output whose sound the viewers
// hear (the system-audio capture's); playing into it would send the viewer
// back their own voice, so it is refused with a warning too.
std::optional<std::string> find_device(const std::optional<std::string>& requested,
                                       const std::optional<std::string>& heard = std::nullopt);

// The playback's callback context: 20 ms of scratch and the relay's queue.
struct Ctx {
  std::vector<int16_t> scratch = std::vector<int16_t>(kFrame);
  std::shared_ptr<::qorl::mic::Queue> queue;
};

// The queue's callback: 20 ms from the jitter queue (silence while it is not
// primed) into `buffer`, enqueued again. A buffer that is missing or too
// small goes out of the rotation.
void refill(void* ctx, platform::AudioQueue* queue, platform::AudioQueueBuffer* buffer);

// A running playback; dropping it stops the device and frees the queue.
class Playback {
 public:
  Playback(std::unique_ptr<Ctx> ctx, platform::AudioQueue* queue) : ctx_(std::move(ctx)), queue_(queue) {}
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;
  ~Playback();

 private:
  std::unique_ptr<Ctx> ctx_;  // outlives the queue, whose thread uses it
  platform::AudioQueue* queue_;
};

// Starts playing `queue` into the output `uid` with three 20 ms buffers.
// Failures are logged; nothing when no queue is left running. A queue whose
// start failed stays in the result and goes on trying to play (the sound
// server may only have been slow, or restarting).
std::unique_ptr<Playback> start_playback(const std::string& uid, std::shared_ptr<::qorl::mic::Queue> queue);

// start_playback, kept for the life of the process (the relay's playback).
void play(const std::string& uid, std::shared_ptr<::qorl::mic::Queue> queue);

}  // namespace qorl::mac::mic
