// The microphone relay: a viewer lends the host its browser microphone, the
// sessions forward the messages here, and the relay thread "mic" turns them
// into 16-bit mono samples at 48 kHz in a small jitter queue, which the
// playback side drains 20 ms at a time with next_frame. One viewer holds the
// microphone at a time; a new Start takes it over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <opus.h>

#include "audio/mic_msg.h"
#include "base/c_handle.h"
#include "base/chan.h"
#include "hub/hub.h"

namespace qorl::mic {

inline constexpr int32_t kSampleRate = 48000;
// 120 ms: the longest Opus packet, the decode buffer and the queue's limit.
inline constexpr size_t kMaxSamples = 5760;
// 40 ms: how much must gather before playback takes anything.
inline constexpr size_t kPrimeSamples = 1920;

// The jitter queue, shared by the relay thread (which pushes) and the
// playback callback (which takes). Every field is guarded by `mutex`.
struct Queue {
  std::mutex mutex;
  std::deque<int16_t> samples;  // oldest first; at most kMaxSamples after a push
  uint64_t dropped = 0;         // samples lost at the front to overflow, since the last reset
  uint64_t underruns = 0;       // playback buffers that found too few samples, since the last reset
  bool primed = false;          // playback takes samples only while set
};

// Empties the queue (releasing its storage), zeroes the counters and
// unprimes it. The caller holds q.mutex.
void reset_locked(Queue& q);

// Appends samples; beyond kMaxSamples the oldest go and are counted as dropped.
void push(Queue& q, std::span<const int16_t> samples);

// Fills `out` for playback: silence while priming, otherwise the oldest
// queued samples padded with silence, an underrun unpriming the queue.
// Waits for nothing but the queue's lock, so it is safe on an audio callback.
void next_frame(Queue& q, std::span<int16_t> out);

using DecoderPtr = std::unique_ptr<OpusDecoder, Free<opus_decoder_destroy>>;

// An Opus decoder, or libopus's error code.
std::variant<DecoderPtr, int> open_decoder(int32_t rate, int channels);

// The state of the relay thread: decoder, decode buffer and holder. Handling
// is given the time, so the holder's duration can be tested without waiting.
class Relay {
 public:
  // The relay, or the decoder's error code when it cannot be made.
  static std::variant<Relay, int> create(std::shared_ptr<Queue> queue, std::shared_ptr<hub::Hub> hub);

  void handle(const MicMsg& msg, hub::Instant now);
  std::optional<uint64_t> holder() const { return holder_; }

 private:
  Relay(DecoderPtr decoder, std::shared_ptr<Queue> queue, std::shared_ptr<hub::Hub> hub);
  void start(uint64_t id, hub::Instant now);
  void stop(uint64_t id, hub::Instant now);
  void opus(std::span<const uint8_t> packet);
  void pcm(std::span<const uint8_t> bytes);

  DecoderPtr decoder_;
  std::vector<int16_t> buffer_;  // reused for every packet
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<hub::Hub> hub_;
  std::optional<uint64_t> holder_;
  hub::Instant since_{};
};

// The body of the thread "mic": handles messages in arrival order until every
// sender is gone. When the decoder cannot be made it logs and returns at once,
// dropping `rx`, so later sends fail (and are ignored by the senders).
void run(chan::Receiver<MicMsg> rx, std::shared_ptr<Queue> queue, std::shared_ptr<hub::Hub> hub);

// Plays the queue on the output device with this unique id; logs its own
// failures and returns in every case (the desktop layer's playback).
using Playback = std::function<void(const std::string& uid, std::shared_ptr<Queue> queue)>;

// A started relay that owns its threads: "mic-out" ends when `play` returns,
// "mic" once every copy of `sender` is gone. Dropping it drops its sender
// first, then joins both threads (a copy of the sender kept elsewhere keeps
// "mic" running, and the join waiting).
struct Started {
  std::jthread out;    // "mic-out"
  std::jthread relay;  // "mic"
  MicSender sender;
  std::shared_ptr<Queue> queue;
};

// Makes an empty, unprimed queue and starts "mic-out" (which calls `play`
// once) and then "mic". A thread that cannot be created is an unrecoverable
// error: the process terminates.
Started start(std::string uid, std::shared_ptr<hub::Hub> hub, Playback play);

// start, with both threads left to run for the life of the process.
MicSender spawn(std::string uid, std::shared_ptr<hub::Hub> hub, Playback play);

}  // namespace qorl::mic
