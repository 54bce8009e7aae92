// The capture source: turns the display's video stream into what the capture
// loop needs — the newest complete frame, the dirty rectangles since it last
// looked, the damaged macroblocks and rows, the time of the first damage not
// yet captured, and a descriptor that becomes readable when a frame arrives.
// It also watches the display: a new size asks for a rebuild, a move only
// updates GEOMETRY.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "hub/capture_rect.h"
#include "mac/settings.h"
#include "mac/stream.h"
#include "platform/platform.h"

namespace qorl::mac::capture {

// Dirty rectangles taken since the process started (reported by /stats).
extern std::atomic<uint64_t> DAMAGE_EVENTS;

// Rows y0..y1 (exclusive) touched by damage.
struct Band {
  uint32_t y0 = 0, y1 = 0;
  bool operator==(const Band&) const = default;
};

// One captured picture. Dropping it unlocks the buffer when locked.
class Frame {
 public:
  explicit Frame(std::shared_ptr<platform::PixelBuffer> buffer) : buffer_(std::move(buffer)) {}
  Frame(Frame&& other) noexcept : buffer_(std::move(other.buffer_)), locked_(other.locked_) { other.locked_ = false; }
  Frame& operator=(Frame&&) = delete;
  ~Frame();

  // Locks the planes for reading, once.
  void lock();
  bool locked() const { return locked_; }
  const platform::PixelBuffer& buffer() const { return *buffer_; }

 private:
  std::shared_ptr<platform::PixelBuffer> buffer_;
  bool locked_ = false;
};

// Shared between the stream's sample handler and the capturer.
struct Incoming {
  std::mutex mutex;
  std::optional<Frame> frame;  // the newest complete frame not yet taken
  std::vector<Rect> rects;     // of every frame since they were last taken
};

// A frame's dirty entries as whole stream pixels inside w x h: no entry means
// the whole frame; unreadable, empty and outside entries are dropped.
std::vector<Rect> frame_rects(const std::optional<std::vector<std::optional<platform::DirtyRect>>>& dirty,
                              uint32_t w, uint32_t h);

// "[(x0, y0, x1, y1), ...]"
std::string rects_text(const std::vector<Rect>& rects);

// What the stream calls with each sample: keeps the newest complete frame and
// every frame's rectangles in `incoming`, then writes one byte to `write_fd`
// (closed when the handler goes).
platform::SampleHandler sample_handler(std::shared_ptr<Incoming> incoming, int write_fd, uint32_t width,
                                       uint32_t height, bool debug);

// What a pump found, for the capture loop's rebuild policy.
enum class PumpStatus {
  Frame,    // a new frame came in: it waits in `pending`, its damage is marked
  Idle,     // nothing new since the last pump
  Rebuild,  // the display's size or the streamed size changed: build anew
  Stopped,  // the system stopped the stream: nothing more will come; build anew
};

class Capturer {
 public:
  // Starts capturing SETTINGS.display at its streamed size and waits up to 3 s
  // for a first frame, on `fd`. An error text when the stream cannot start.
  static std::variant<std::unique_ptr<Capturer>, std::string> open(const Timing& timing = Timing::real());
  ~Capturer();
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // Takes the newest frame and the dirty rectangles in, and checks the
  // display's geometry at most once a second. Once a rebuild is due or the
  // stream has stopped, every later pump says so at once and takes nothing.
  PumpStatus pump();
  // Makes the pending frame current, locked for reading.
  void promote();

  // Hands the macroblock map to the caller, leaving a clean one.
  std::vector<uint8_t> take_mb_map();

  std::vector<uint8_t> mb_map;  // one byte per 16x16 block, row-major; 1 damaged
  uint64_t mb_cols = 0;
  std::vector<Rect> rects;      // taken since the capture loop last took them
  std::optional<Band> band;
  std::optional<std::chrono::steady_clock::time_point> first_damage;
  std::chrono::steady_clock::time_point last_check;
  std::optional<Frame> current;  // locked
  std::optional<Frame> pending;  // not yet locked
  std::shared_ptr<Incoming> incoming;
  Geometry geometry;
  int fd = -1;  // readable when a frame arrived
  uint32_t width = 0, height = 0;
  bool dirty = true;
  std::optional<stream::Stream> stream;  // dropped last

 private:
  Capturer() = default;
  // Stopped or Rebuild when one of them is due, else nullopt.
  std::optional<PumpStatus> ended() const;

  Timing timing_;
  bool rebuild_ = false;  // the geometry check found a new size
};

}  // namespace qorl::mac::capture

template <>
struct fmt::formatter<qorl::mac::capture::Band> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qorl::mac::capture::Band& b, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Band {{ y0: {}, y1: {} }}", b.y0, b.y1);
  }
};
