// The encode thread: takes one captured frame at a time from the capture
// loop, has the stripes it touched encoded in parallel, puts the 16-byte
// Video header in front of each stripe's access unit and hands the frame to
// the hub, which queues it to every synced video client as in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "hub/hub.h"
#include "mac/capture.h"
#include "video/convert.h"
#include "video/stripes.h"

namespace qorl::video {

// One captured frame for the encode thread.
struct Job {
  hub::Instant captured_at;
  convert::I420 frame;
  size_t slot = 0;  // the capture loop's buffer slot, for the way back
  // One byte per macroblock, non-zero = changed or to refine; none: all.
  std::shared_ptr<const std::vector<uint8_t>> mb_map;
  int64_t marker = -1;
  std::optional<mac::capture::Band> band;
  bool force_keyframe = false;
  bool refine = false;         // refine or paintover pass
  bool clear_pending = false;  // last frame of a paintover burst
};

// Frame buffers going back to the capture loop: (slot, buffer).
using PoolItem = std::pair<size_t, convert::I420>;

// The Video message header (kind 1), big-endian.
struct VideoHeader {
  bool keyframe = false;
  bool refine = false;
  uint32_t seq = 0;
  uint32_t cts_100us = 0;  // capture to send
  uint8_t index = 0, count = 0, messages = 0;
  uint16_t top = 0;
};
void write_header(const VideoHeader& h, uint8_t* out16);

// Per-stripe bitrate for a target of `target_kbps` over `stripes` stripes:
// max(floor(2T / n), floor(T / n) + 1), kept in 32 bits.
uint32_t stripe_kbps(uint32_t target_kbps, size_t stripes);

// Capture-to-send time in units of 100 µs, truncated, saturated to 32 bits.
uint32_t cts_units(std::chrono::nanoseconds elapsed);

// The encode thread's work, frame by frame, callable without a thread.
class EncodeDispatcher {
 public:
  EncodeDispatcher(std::vector<Stripe> stripes, std::shared_ptr<hub::Hub> hub, float crf, float paintover_crf,
                   chan::Sender<PoolItem> pool);
  // Encodes and sends one frame, then gives its buffer back.
  void handle(Job job);

  uint32_t seq() const { return seq_; }
  void set_seq(uint32_t seq) { seq_ = seq; }
  const std::vector<bool>& pending() const { return pending_; }

  // A picture at most this large (x264's all-skip picture is about 12
  // bytes) changed nothing: its stripe has converged.
  static constexpr size_t kEmptyPictureBytes = 32;

 private:
  struct Layout {
    uint64_t y = 0, h = 0;
  };
  bool overlaps(const Layout& s, const std::optional<mac::capture::Band>& band) const;
  static bool converged(const EncodedStripe& picture);

  std::shared_ptr<hub::Hub> hub_;
  float crf_, paintover_crf_;
  chan::Sender<PoolItem> pool_;
  hub::Instant start_;
  uint32_t seq_ = 0;
  std::vector<Layout> layout_;
  std::vector<bool> pending_;
  chan::Receiver<StripeAnswer> results_rx_;
  std::unique_ptr<StripeSet> workers_;
};

// Body of the thread "encode": until the job channel closes.
void encode_loop(chan::Receiver<Job> jobs, chan::Sender<PoolItem> pool, std::vector<Stripe> stripes,
                 std::shared_ptr<hub::Hub> hub, float crf, float paintover_crf);

}  // namespace qorl::video
