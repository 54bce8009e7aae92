#include "video/flow.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/sat.h"

namespace qorl::video {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A viewer that never answered a ping still gets a finite round trip.
uint32_t effective_rtt(uint32_t min_rtt_ms) { return min_rtt_ms == 0 ? kDefaultRttMs : min_rtt_ms; }

void publish(const RateState& state, hub::Hub& hub) {
  // Saturated: a target beyond 32 bits (or NaN from a broken estimate) must
  // not become undefined behaviour in the conversion.
  hub.target_kbps = sat_cast<uint32_t>(std::max(0.0, state.target));
}

// What one pass learns from the synced viewers.
struct Survey {
  bool congested = false;
  bool all_fast = true;
  double smallest_congested = kUnset;  // kbit/s, among congested viewers reporting a rate
  double largest = 0;                  // kbit/s, over every synced viewer
};

Survey survey(const std::vector<hub::ClientPtr>& clients, Instant now) {
  Survey s;
  for (const auto& c : clients) {
    if (!c->synced) continue;
    const double queue_ms = c->rtt().queue_ms;
    const uint64_t oldest = c->backlog(now).second;
    double rtt = effective_rtt(c->min_rtt_ms);
    bool congested = queue_ms > 30 || static_cast<double>(oldest) > rtt + 80;
    const double delivered = c->delivery().rate_bps / 1000;
    if (congested) {
      s.congested = true;
      if (delivered > 0) s.smallest_congested = std::min(s.smallest_congested, delivered);
    }
    if (!(queue_ms <= 15)) s.all_fast = false;
    s.largest = std::max(s.largest, delivered);
  }
  return s;
}

}  // namespace

uint32_t inflight_window(uint32_t min_rtt_ms, double interval_ms) {
  // A frame interval of zero, below zero or NaN cannot come from a frame rate
  // of at least 1; it means "as fast as possible", so the widest window.
  if (!(interval_ms > 0)) return kMaxWindow;
  double frames = std::ceil((static_cast<double>(effective_rtt(min_rtt_ms)) + 40) / interval_ms) + 2;
  frames = std::clamp(frames, static_cast<double>(kMinWindow), static_cast<double>(kMaxWindow));
  return sat_cast<uint32_t>(frames);
}

Flow flow_check(const std::vector<hub::ClientPtr>& clients, double interval_ms, Instant now) {
  for (const auto& c : clients) {
    auto [count, oldest] = c->backlog(now);
    if (count == 0) continue;
    // Four seconds without an acknowledgement: this viewer is not coming
    // back on its own; start it over with a keyframe rather than stall the rest.
    if (oldest > kStallMs) {
      QLOG(warn, "qorl::video", "client {} stalled ({} frames, {} ms); resyncing", c->id, count, oldest);
      c->resync();
      continue;
    }
    const uint32_t min_rtt = c->min_rtt_ms;
    // The window is full: another frame would only queue up on the way.
    if (count >= inflight_window(min_rtt, interval_ms)) return Flow::Blocked;
    // The window has room but acknowledgements have stopped coming back in time.
    if (oldest > static_cast<uint64_t>(effective_rtt(min_rtt)) + 120) return Flow::Blocked;
  }
  return Flow::Go;
}

void rate_reset(RateState& state, const VideoConfig& config, hub::Hub& hub, Instant now) {
  const Instant past = now - seconds(10);
  state.target = std::min(static_cast<double>(config.max_kbps), kStartKbps);
  state.floor = config.min_kbps;
  state.cap = config.max_kbps;
  state.ceiling = kUnset;
  state.ceiling_at = past;
  state.last_check = past;
  state.last_cut = past;
  state.last_raise = past;
  state.slow_start = true;
  publish(state, hub);
}

void rate_pass(RateState& state, const std::vector<hub::ClientPtr>& clients, hub::Hub& hub, Instant now) {
  if (now - state.last_check < milliseconds(100)) return;
  state.last_check = now;

  const Survey s = survey(clients, now);

  if (s.congested) {
    // One cut per 300 ms: the estimates need that long to show its effect.
    if (now - state.last_cut >= milliseconds(300)) {
      double next = 0.85 * state.target;
      const double d = s.smallest_congested;
      // A delivered rate under half the target may only mean the screen sent
      // little; it is not taken as the path's limit.
      if (d >= 0.5 * state.target) {
        state.ceiling = d;
        state.ceiling_at = now;
        next = std::min(next, 0.85 * d);
      }
      state.target = std::max(next, state.floor);
      state.last_cut = now;
      state.slow_start = false;
      QLOG(debug, "qorl::video", "rate: congested, target {:.0f} kbps (delivered {:.0f})", state.target, d);
    }
  } else if (state.slow_start && s.all_fast && now - state.last_raise >= milliseconds(250)) {
    // Raise only while the viewers actually take in a good share of the
    // target; an idle screen sends little and proves nothing.
    if (s.largest >= 0.5 * state.target) {
      state.target = std::min(1.5 * state.target, state.cap);
      state.last_raise = now;
      QLOG(debug, "qorl::video", "rate: slow start, target {:.0f} kbps (delivered {:.0f})", state.target,
           s.largest);
    }
  } else if (s.all_fast && now - state.last_cut >= seconds(1) && s.largest >= 0.5 * state.target) {
    if (std::chrono::duration_cast<seconds>(now - state.ceiling_at).count() >= 15) state.ceiling = kUnset;
    const double limit = 0.9 * state.ceiling;
    if (limit > state.target) {
      if (now - state.last_raise >= milliseconds(200)) {
        state.target = std::min({1.06 * state.target + 100, 0.9 * state.ceiling, state.cap});
        state.last_raise = now;
      }
    } else if (now - state.last_raise >= seconds(1)) {
      // At the learnt ceiling: probe above it slowly.
      state.target = std::min(1.02 * state.target, state.cap);
      state.last_raise = now;
    }
  }
  publish(state, hub);
}

}  // namespace qorl::video
