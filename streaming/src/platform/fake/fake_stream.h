// Scripting for the fake platform's capture streams: which displays the
// capture system sees, how a stream's start and stop answer, and a way to
// deliver samples (synthetic NV12 frames with dirty rectangles, or sound) to
// the running stream's handler. Every function is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qorl::platform::fake {

// Back to: every active display shareable, lookups and starts answering at
// once, stops confirmed, a system cursor present, no stream.
void reset_streams();

// A display the capture system refuses, with the text it gives.
void set_shareable_error(DisplayId id, std::optional<std::string> error);
// Lookups that never answer.
void set_lookup_silent(bool silent);

enum class StartAnswer { Ok, Error, Never };
void set_start_answer(StartAnswer answer, std::string error = {});
// Whether stop() confirms (it still ends the stream).
void set_stop_confirmed(bool confirmed);
void set_system_cursor(bool present);

// The latest stream created and not yet destroyed.
struct StreamInfo {
  std::string label;
  VideoConfig config;                // a screen stream's
  std::optional<AudioConfig> audio;  // set for a stream of the system's sound
  bool started = false;
  bool stopped = false;  // stop() was called
};
std::optional<StreamInfo> stream_info();
// Streams created so far in this test.
int streams_created();

// Calls the running stream's handler with `sample` on this thread. False when
// no started stream is running.
bool deliver(const Sample& sample);
// Calls the running stream's handler with an audio sample of `buffers`
// (one interleaved buffer, or one per channel) read as `format`, as the
// system would. False when no started stream is running.
bool deliver_audio(const std::vector<std::vector<float>>& buffers, AudioFormat format = {});

// The system stops the stream: its on_stopped gets `description`.
void stop_stream(const std::string& description);

// A synthetic NV12 picture with tightly packed planes.
class Nv12Buffer : public PixelBuffer {
 public:
  Nv12Buffer(uint32_t width, uint32_t height);
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  bool lock_read_only() override;
  void unlock_read_only() override;
  const uint8_t* plane(int index) const override;
  size_t bytes_per_row(int) const override { return width_; }

  std::vector<uint8_t> y, uv;
  int locks = 0;  // currently held read locks
  int lock_calls = 0;

 private:
  uint32_t width_, height_;
};

// A complete screen sample of `buffer`; `dirty` nullopt means no dirty entry.
Sample screen_sample(std::shared_ptr<PixelBuffer> buffer,
                     std::optional<std::vector<std::optional<DirtyRect>>> dirty);

}  // namespace qorl::platform::fake
