// Per-viewer flow control and the stream's bitrate controller.
//
// Both run on the capture thread, once per capture-loop iteration, and read
// the estimates hub::Client keeps from acknowledgements and pings. Neither
// reads a clock: the caller passes `now`, so tests drive them with their own.
//
// Flow control bounds each video viewer's unacknowledged frames by a window
// sized from its ping round trip and the frame interval; a viewer whose
// oldest frame has waited more than 4 s is resynchronised rather than
// allowed to hold every other viewer back.
//
// The bitrate controller keeps one target for the whole stream: slow start
// (x1.5) while every viewer keeps up, then additive-multiplicative growth
// under the delivered rate learnt at the last cut, and a cut to 85 % when any
// viewer shows queueing. The result is published in Hub::target_kbps.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "hub/hub.h"
#include "video/video_config.h"

namespace qorl::video {

using Instant = hub::Instant;

// The round trip a viewer that has not answered a ping yet is taken to have.
inline constexpr uint32_t kDefaultRttMs = 40;
// Smallest and largest in-flight window, in frames.
inline constexpr uint32_t kMinWindow = 3;
inline constexpr uint32_t kMaxWindow = 40;
// A viewer whose oldest unacknowledged frame is older than this is resynchronised.
inline constexpr uint64_t kStallMs = 4000;
// Start target when the cap allows it, kbit/s.
inline constexpr double kStartKbps = 8000;
// Marks RateState::ceiling (and the smallest delivered rate) as not known.
inline constexpr double kUnset = std::numeric_limits<double>::max();

// Frames in flight for a viewer with the given ping minimum (0: none yet) at
// the given frame interval: ceil((rtt + 40) / interval) + 2, within 3..40.
uint32_t inflight_window(uint32_t min_rtt_ms, double interval_ms);

enum class Flow { Go, Blocked };

// Walks the video clients in order: resynchronises stalled ones (in-flight
// records emptied, keyframe wanted, unsynced) and stops at the first whose
// window is full or whose oldest frame has waited longer than its round trip
// plus 120 ms. Counting Hub::flow_blocked and waiting are the caller's part.
Flow flow_check(const std::vector<hub::ClientPtr>& clients, double interval_ms, Instant now);

// The bitrate controller's state for one pipeline build; rate_reset gives
// every field its start value.
struct RateState {
  double target = kStartKbps;  // kbit/s
  double floor = 0;            // a cut never goes below it
  double cap = 0;              // growth never goes above it
  double ceiling = kUnset;     // delivered rate learnt at the last cut
  Instant ceiling_at{};        // when the ceiling was last set or cleared
  Instant last_check{};        // last controller pass
  Instant last_cut{};
  Instant last_raise{};
  bool slow_start = true;
};

// Start values for a new pipeline build, or after the last viewer left: the
// target min(max_kbps, 8000), every timer 10 s in the past so the first pass
// acts at once. Publishes the target in Hub::target_kbps.
void rate_reset(RateState& state, const VideoConfig& config, hub::Hub& hub, Instant now);

// One controller pass over the video clients (only synced ones count); does
// nothing until 100 ms after the previous pass. Publishes the target in
// Hub::target_kbps.
void rate_pass(RateState& state, const std::vector<hub::ClientPtr>& clients, hub::Hub& hub, Instant now);

}  // namespace qorl::video
