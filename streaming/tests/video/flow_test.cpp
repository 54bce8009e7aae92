#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/sat.h"
#include "hub/hub.h"
#include "support/hub_peer.h"
#include "support/log_capture.h"
#include "video/flow.h"

namespace qorl::video {
namespace {

using hub::ClientPtr;
using qorl::sat_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::LogCapture;

double interval_for(double fps) { return 1000.0 / fps; }

// A hub with clients whose estimates the tests set by hand, and a clock that
// only moves when the test says so.
struct Viewers {
  std::shared_ptr<hub::Hub> hub = hub::Hub::create();
  hub::Instant t0 = hub::Clock::now();

  ClientPtr add(bool synced = true) {
    auto c = hub->add_client(std::make_shared<hub::OutQueue>(), t0);
    c->video = true;
    c->synced = synced;
    c->want_key = false;
    return c;
  }
  hub::Instant at(milliseconds ms) const { return t0 + ms; }

  // `count` frames in flight, the oldest sent `oldest` before `now`, the rest just now.
  static void in_flight(const ClientPtr& c, size_t count, milliseconds oldest, hub::Instant now) {
    hub::TestPeer::clear_inflight(*c);
    for (size_t i = 0; i < count; ++i) {
      c->add_inflight({i == 0 ? now - oldest : now, 1000, static_cast<uint32_t>(i)});
    }
  }
  static void estimates(const ClientPtr& c, double queue_ms, double delivered_kbps) {
    hub::TestPeer::set_estimates(*c, queue_ms, delivered_kbps * 1000);
  }
  static size_t count(const ClientPtr& c) { return c->inflight().size(); }
};

// ---- in-flight window ----

struct WindowCase {
  double fps;
  uint32_t min_rtt_ms;
  uint32_t window;
};

TEST(InflightWindow, FromRoundTripAndFrameRate) {
  const WindowCase cases[] = {
      {60, 0, 7},  {60, 100, 11}, {60, 500, 35}, {60, 2000, 40}, {30, 0, 5},
      {30, 100, 7}, {240, 0, 22}, {1, 100, 3},   {60, 40, 7},    {60, 4294967295u, 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inflight_window(c.min_rtt_ms, interval_for(c.fps)), c.window)
        << c.fps << " fps, rtt " << c.min_rtt_ms;
  }
}

TEST(InflightWindow, IntervalsNoFrameRateGivesStayInRange) {
  // No frame rate of at least 1 gives these; they must not divide into nonsense.
  for (double interval : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    uint32_t w = inflight_window(0, interval);
    EXPECT_GE(w, kMinWindow) << interval;
    EXPECT_LE(w, kMaxWindow) << interval;
  }
  EXPECT_EQ(inflight_window(0, 0.0), kMaxWindow);
  EXPECT_EQ(inflight_window(0, 1e9), kMinWindow);
}

// ---- flow check ----

struct GateCase {
  const char* name;
  uint32_t min_rtt_ms;
  size_t count;
  int oldest_ms;
  Flow expected;
};

TEST(FlowCheck, WindowAndOverdueGates) {
  const GateCase cases[] = {
      {"nothing in flight", 0, 0, 0, Flow::Go},
      {"no ping yet, 7 frames fill the window", 0, 7, 10, Flow::Blocked},
      {"no ping yet, 6 frames, oldest 160 ms", 0, 6, 160, Flow::Go},
      {"no ping yet, 6 frames, oldest 161 ms", 0, 6, 161, Flow::Blocked},
      {"100 ms rtt, 10 frames", 100, 10, 50, Flow::Go},
      {"100 ms rtt, 11 frames", 100, 11, 50, Flow::Blocked},
      {"100 ms rtt, oldest 220 ms", 100, 1, 220, Flow::Go},
      {"100 ms rtt, oldest 221 ms", 100, 1, 221, Flow::Blocked},
      {"exactly 4000 ms is overdue, not stalled", 0, 1, 4000, Flow::Blocked},
  };
  for (const auto& c : cases) {
    Viewers v;
    auto client = v.add();
    client->min_rtt_ms = c.min_rtt_ms;
    const auto now = v.at(milliseconds(10000));
    Viewers::in_flight(client, c.count, milliseconds(c.oldest_ms), now);
    EXPECT_EQ(flow_check({client}, interval_for(60), now), c.expected) << c.name;
    EXPECT_EQ(Viewers::count(client), c.count) << c.name;
    EXPECT_FALSE(client->want_key) << c.name;
    EXPECT_TRUE(client->synced) << c.name;
  }
}

TEST(FlowCheck, StalledViewerIsResyncedAndDoesNotBlock) {
  LogCapture log("qorl::video");
  Viewers v;
  auto stalled = v.add();
  auto fine = v.add();
  const auto now = v.at(milliseconds(10000));
  Viewers::in_flight(stalled, 5, milliseconds(4001), now);
  Viewers::in_flight(fine, 2, milliseconds(20), now);

  EXPECT_EQ(flow_check({stalled, fine}, interval_for(60), now), Flow::Go);
  EXPECT_EQ(Viewers::count(stalled), 0u);
  EXPECT_TRUE(stalled->want_key);
  EXPECT_FALSE(stalled->synced);
  EXPECT_EQ(Viewers::count(fine), 2u);
  EXPECT_FALSE(fine->want_key);
  ASSERT_EQ(log.sink->lines.size(), 1u);
  EXPECT_EQ(log.sink->lines[0].first, spdlog::level::warn);
  EXPECT_EQ(log.sink->lines[0].second, "client 1 stalled (5 frames, 4001 ms); resyncing");
}

TEST(FlowCheck, FirstBlockingViewerEndsTheCheck) {
  LogCapture log("qorl::video");
  Viewers v;
  auto blocking = v.add();
  auto stalled = v.add();
  auto now = v.at(milliseconds(10000));
  Viewers::in_flight(blocking, 7, milliseconds(10), now);
  Viewers::in_flight(stalled, 3, milliseconds(5000), now);

  // The stalled viewer behind a blocking one is not looked at yet.
  EXPECT_EQ(flow_check({blocking, stalled}, interval_for(60), now), Flow::Blocked);
  EXPECT_EQ(Viewers::count(stalled), 3u);
  EXPECT_TRUE(log.sink->lines.empty());

  // Once the first viewer acknowledges everything, the stall is found.
  blocking->on_ack(6, now);
  now += milliseconds(4);
  EXPECT_EQ(flow_check({blocking, stalled}, interval_for(60), now), Flow::Go);
  EXPECT_EQ(Viewers::count(stalled), 0u);
  EXPECT_TRUE(stalled->want_key);
  EXPECT_EQ(log.sink->lines.size(), 1u);

  // A stalled viewer in front of a blocking one is resynced on the way.
  Viewers::in_flight(stalled, 3, milliseconds(4500), now);
  Viewers::in_flight(blocking, 7, milliseconds(10), now);
  stalled->want_key = false;
  EXPECT_EQ(flow_check({stalled, blocking}, interval_for(60), now), Flow::Blocked);
  EXPECT_EQ(Viewers::count(stalled), 0u);
  EXPECT_TRUE(stalled->want_key);
  EXPECT_EQ(log.sink->lines.size(), 2u);
}

// The capture loop at 60 fps against one viewer, on a 1 ms clock: `ack_delay`
// (none: the viewer never acknowledges) is how long each frame takes to come
// back. Stops at the first resync.
struct LoopRun {
  size_t sent = 0;
  size_t blocked = 0;
  size_t peak = 0;
  std::optional<int> resync_ms;
};

LoopRun run_loop(Viewers& v, const ClientPtr& c, std::optional<milliseconds> ack_delay, int duration_ms) {
  const double interval = interval_for(60);
  LoopRun run;
  std::vector<std::pair<hub::Instant, uint32_t>> acks;  // due, seq
  std::optional<hub::Instant> last_sent;
  uint32_t seq = 0;
  for (int ms = 0; ms <= duration_ms; ++ms) {
    const auto now = v.at(milliseconds(ms));
    while (!acks.empty() && acks.front().first <= now) {
      c->on_ack(acks.front().second, now);
      acks.erase(acks.begin());
    }
    // Pacing: at most one frame per interval.
    if (last_sent && std::chrono::duration<double, std::milli>(now - *last_sent).count() < interval) continue;
    if (flow_check({c}, interval, now) == Flow::Blocked) {
      ++run.blocked;
      continue;
    }
    if (c->want_key) {
      run.resync_ms = ms;
      break;
    }
    c->add_inflight({now, 1000, seq});
    if (ack_delay) acks.emplace_back(now + *ack_delay, seq);
    ++seq;
    ++run.sent;
    last_sent = now;
    run.peak = std::max(run.peak, Viewers::count(c));
  }
  return run;
}

TEST(FlowCheck, ViewerWithholdingAcknowledgementsPinsAtItsWindowUntilResync) {
  LogCapture log("qorl::video");
  Viewers v;
  auto c = v.add();
  auto run = run_loop(v, c, std::nullopt, 6000);
  EXPECT_EQ(run.sent, 7u);  // no ping answer: taken as 40 ms, window 7
  EXPECT_EQ(run.peak, 7u);
  EXPECT_GT(run.blocked, 200u);
  // The first frame went out at 0 ms; 4000 ms old still blocks, 4001 resyncs.
  ASSERT_TRUE(run.resync_ms);
  EXPECT_EQ(*run.resync_ms, 4001);
  EXPECT_EQ(Viewers::count(c), 0u);
  EXPECT_FALSE(c->synced);
  ASSERT_EQ(log.sink->lines.size(), 1u);
  EXPECT_EQ(log.sink->lines[0].second, "client 1 stalled (7 frames, 4001 ms); resyncing");
}

TEST(FlowCheck, ViewerThatKeepsUpIsNeverHeldBack) {
  Viewers v;
  auto c = v.add();
  c->min_rtt_ms = 50;  // window 8 at 60 fps
  auto run = run_loop(v, c, milliseconds(50), 3000);
  EXPECT_EQ(run.blocked, 0u);
  EXPECT_FALSE(run.resync_ms);
  EXPECT_LE(run.peak, 4u);
  EXPECT_GT(run.sent, 170u);
}

TEST(FlowCheck, BogusAcknowledgementsNeitherCrashNorUnpinTheWindow) {
  // Half the 32-bit circle away from every frame used here, on the "older" side.
  constexpr uint32_t kBehind = 0x80000000u + 2000;
  Viewers v;
  auto c = v.add();
  auto now = v.at(milliseconds(10000));
  Viewers::in_flight(c, 7, milliseconds(10), now);  // frames 0..6
  ASSERT_EQ(flow_check({c}, interval_for(60), now), Flow::Blocked);

  // A frame number from the far side of the 32-bit circle reads as older
  // than every frame in flight: it retires nothing.
  c->on_ack(kBehind, now);
  EXPECT_EQ(Viewers::count(c), 7u);
  EXPECT_EQ(flow_check({c}, interval_for(60), now), Flow::Blocked);

  // A frame it was never sent, but newer than all of them: everything older is retired.
  c->on_ack(1000, now);
  EXPECT_EQ(Viewers::count(c), 0u);
  EXPECT_EQ(flow_check({c}, interval_for(60), now), Flow::Go);

  // Acknowledging the same frame twice retires it once.
  for (uint32_t s = 1001; s <= 1003; ++s) c->add_inflight({now, 1000, s});
  c->on_ack(1001, now);
  c->on_ack(1001, now);
  EXPECT_EQ(Viewers::count(c), 2u);
  EXPECT_EQ(flow_check({c}, interval_for(60), now), Flow::Go);

  // A viewer that only ever sends junk still ends in a resync, not a wedge.
  c->on_ack(kBehind, now + milliseconds(4001));
  EXPECT_EQ(flow_check({c}, interval_for(60), now + milliseconds(4001)), Flow::Go);
  EXPECT_TRUE(c->want_key);
  EXPECT_EQ(Viewers::count(c), 0u);
}

TEST(FlowCheck, FrameNumbersWrapAround) {
  Viewers v;
  auto c = v.add();
  auto now = v.at(milliseconds(10000));
  for (uint32_t s : {4294967293u, 4294967294u, 4294967295u, 0u, 1u, 2u, 3u}) c->add_inflight({now, 1000, s});
  EXPECT_EQ(flow_check({c}, interval_for(60), now), Flow::Blocked);
  c->on_ack(1, now);
  EXPECT_EQ(Viewers::count(c), 2u);
  EXPECT_EQ(flow_check({c}, interval_for(60), now), Flow::Go);
}

// ---- bitrate controller ----

struct Rate {
  Viewers v;
  VideoConfig config;
  RateState state;

  explicit Rate(uint32_t max_kbps = 30000, uint32_t min_kbps = 2000) {
    config.max_kbps = max_kbps;
    config.min_kbps = min_kbps;
    rate_reset(state, config, *v.hub, v.t0);
  }
  void pass(const std::vector<ClientPtr>& clients, milliseconds at) { rate_pass(state, clients, *v.hub, v.at(at)); }
  uint32_t published() const { return v.hub->target_kbps; }
};

struct StartCase {
  uint32_t max_kbps, min_kbps;
  double start;
  double after_first_cut;  // with no delivered rate known
};

TEST(RateReset, StartValuesAndFirstCut) {
  const StartCase cases[] = {
      {30000, 2000, 8000, 6800},
      {5000, 2000, 5000, 4250},
      {50000, 10000, 8000, 10000},  // the start is not raised to the floor; the first cut lifts it there
      {1000, 1000, 1000, 1000},
  };
  for (const auto& c : cases) {
    Rate r(c.max_kbps, c.min_kbps);
    EXPECT_EQ(r.state.target, c.start) << c.max_kbps;
    EXPECT_EQ(r.published(), static_cast<uint32_t>(c.start));
    EXPECT_EQ(r.state.floor, c.min_kbps);
    EXPECT_EQ(r.state.cap, c.max_kbps);
    EXPECT_EQ(r.state.ceiling, kUnset);
    EXPECT_TRUE(r.state.slow_start);
    for (auto t : {r.state.ceiling_at, r.state.last_check, r.state.last_cut, r.state.last_raise}) {
      EXPECT_EQ(t, r.v.t0 - seconds(10));
    }
    auto c1 = r.v.add();
    Viewers::estimates(c1, 50, 0);
    r.pass({c1}, milliseconds(0));  // the first pass acts at once
    EXPECT_EQ(r.state.target, c.after_first_cut) << c.max_kbps;
    EXPECT_EQ(r.published(), static_cast<uint32_t>(c.after_first_cut));
  }
}

struct Step {
  int at_ms;
  double target;
};

void expect_steps(Rate& r, const std::vector<ClientPtr>& clients, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    r.pass(clients, milliseconds(s.at_ms));
    EXPECT_NEAR(r.state.target, s.target, 1e-9) << "at " << s.at_ms << " ms";
    EXPECT_EQ(r.published(), sat_cast<uint32_t>(s.target)) << "at " << s.at_ms << " ms";
  }
}

TEST(RatePass, SlowStartRaisesByHalfUpToTheCap) {
  LogCapture log("qorl::video");
  Rate r;
  auto c = r.v.add();
  Viewers::estimates(c, 15, 1e6);
  expect_steps(r, {c}, {{0, 12000}, {250, 18000}, {500, 27000}, {750, 30000}, {1000, 30000}});
  EXPECT_TRUE(r.state.slow_start);
  ASSERT_GE(log.sink->lines.size(), 4u);
  EXPECT_EQ(log.sink->lines[0].first, spdlog::level::debug);
  EXPECT_EQ(log.sink->lines[0].second, "rate: slow start, target 12000 kbps (delivered 1000000)");
  EXPECT_EQ(log.sink->lines[3].second, "rate: slow start, target 30000 kbps (delivered 1000000)");
}

TEST(RatePass, SlowStartNeedsHalfTheTargetDelivered) {
  for (auto [delivered, expected] : {std::pair{3999.9, 8000.0}, {4000.0, 12000.0}}) {
    LogCapture log("qorl::video");
    Rate r;
    auto c = r.v.add();
    Viewers::estimates(c, 0, delivered);
    r.pass({c}, milliseconds(0));
    EXPECT_EQ(r.state.target, expected) << delivered;
    EXPECT_EQ(log.sink->lines.size(), expected == 8000 ? 0u : 1u);
  }
}

TEST(RatePass, PassSoonAfterASlowStartRaiseGrowsAdditively) {
  Rate r;
  auto c = r.v.add();
  Viewers::estimates(c, 0, 1e6);
  // At a 100 ms cadence a pass 200 ms after a slow-start raise is not yet a
  // slow-start pass (250 ms) and takes the growth branch instead.
  expect_steps(r, {c}, {{0, 12000}, {100, 12000}, {200, 12820}, {300, 12820}, {400, 1.06 * 12820 + 100}});
  EXPECT_TRUE(r.state.slow_start);
}

struct CutCase {
  const char* name;
  double target;
  double delivered;  // of the congested viewer, kbit/s; 0: no rate known
  double expected;
  double ceiling;    // it was 9000, learnt 20 s before
  bool ceiling_renewed;
};

TEST(RatePass, CutsLearnTheCeiling) {
  const CutCase cases[] = {
      {"delivered rate becomes the ceiling", 12000, 7000, 5950, 7000, true},
      {"exactly half the target", 12000, 6000, 5100, 6000, true},
      {"below half: ceiling kept", 12000, 5000, 10200, 9000, false},
      {"no delivered rate: ceiling cleared", 12000, 0, 10200, kUnset, true},
      {"never below the floor", 2200, 2000, 2000, 2000, true},
  };
  for (const auto& c : cases) {
    LogCapture log("qorl::video");
    Rate r;
    r.state.target = c.target;
    r.state.ceiling = 9000;
    r.state.ceiling_at = r.v.t0 - seconds(20);
    auto v1 = r.v.add();
    Viewers::estimates(v1, 31, c.delivered);
    r.pass({v1}, milliseconds(0));
    EXPECT_NEAR(r.state.target, c.expected, 1e-9) << c.name;
    EXPECT_EQ(r.published(), sat_cast<uint32_t>(c.expected)) << c.name;
    EXPECT_EQ(r.state.ceiling, c.ceiling) << c.name;
    EXPECT_EQ(r.state.ceiling_at, c.ceiling_renewed ? r.v.t0 : r.v.t0 - seconds(20)) << c.name;
    EXPECT_FALSE(r.state.slow_start) << c.name;
    EXPECT_EQ(r.state.last_cut, r.v.t0) << c.name;
    ASSERT_EQ(log.sink->lines.size(), 1u) << c.name;
    EXPECT_EQ(log.sink->lines[0].first, spdlog::level::debug);
    if (c.delivered == 7000) {
      EXPECT_EQ(log.sink->lines[0].second, "rate: congested, target 5950 kbps (delivered 7000)");
    }
  }
}

struct CongestionCase {
  const char* name;
  bool synced;
  uint32_t min_rtt_ms;
  double queue_ms;
  int oldest_ms;  // -1: nothing in flight
  bool congested;
};

TEST(RatePass, WhatCountsAsCongestion) {
  const CongestionCase cases[] = {
      {"queue delay 30 ms", true, 0, 30, -1, false},
      {"queue delay 30.1 ms", true, 0, 30.1, -1, true},
      {"no ping, oldest 120 ms", true, 0, 0, 120, false},
      {"no ping, oldest 121 ms", true, 0, 0, 121, true},
      {"100 ms ping, oldest 180 ms", true, 100, 0, 180, false},
      {"100 ms ping, oldest 181 ms", true, 100, 0, 181, true},
      {"unsynced viewers do not count", false, 0, 500, 3000, false},
  };
  for (const auto& c : cases) {
    Rate r;
    r.state.target = 12000;
    r.state.slow_start = false;
    // Recent enough that growth is not allowed, old enough for a cut.
    r.state.last_cut = r.v.t0 - milliseconds(500);
    auto v1 = r.v.add(c.synced);
    v1->min_rtt_ms = c.min_rtt_ms;
    Viewers::estimates(v1, c.queue_ms, 7000);
    if (c.oldest_ms >= 0) Viewers::in_flight(v1, 1, milliseconds(c.oldest_ms), r.v.t0);
    r.pass({v1}, milliseconds(0));
    EXPECT_EQ(r.state.target, c.congested ? 5950 : 12000) << c.name;
  }
}

TEST(RatePass, OneCutPer300Ms) {
  Rate r;
  r.state.target = 12000;
  auto c = r.v.add();
  Viewers::estimates(c, 40, 0);
  expect_steps(r, {c}, {{0, 10200}, {200, 10200}, {300, 8670}});
}

TEST(RatePass, GrowthUnderTheCeilingThenBeyondItOnceForgotten) {
  Rate r;
  r.state.target = 12000;
  auto c = r.v.add();
  Viewers::estimates(c, 40, 7000);
  expect_steps(r, {c}, {{0, 5950}});
  EXPECT_FALSE(r.state.slow_start);
  EXPECT_EQ(r.state.ceiling, 7000);

  Viewers::estimates(c, 0, 7000);
  expect_steps(r, {c},
               {
                   {500, 5950},      // less than 1 s since the cut
                   {1000, 6300},     // 0.9 x ceiling
                   {1200, 6300},     // at the ceiling: 1 s between raises
                   {2000, 6426},     // x1.02
                   {3000, 6554.52},  // x1.02
                   {3500, 6554.52},
               });
  double target = r.state.target;
  for (int ms = 4000; ms <= 14000; ms += 1000) {
    target *= 1.02;
    expect_steps(r, {c}, {{ms, target}});
  }
  EXPECT_EQ(r.state.ceiling, 7000);  // 14 whole seconds after the cut: still known
  expect_steps(r, {c}, {{15000, 1.06 * target + 100}});
  EXPECT_EQ(r.state.ceiling, kUnset);
}

TEST(RatePass, GrowthNeverPassesTheCap) {
  Rate r;
  r.state.target = 29900;
  r.state.slow_start = false;
  auto c = r.v.add();
  Viewers::estimates(c, 0, 20000);
  expect_steps(r, {c}, {{0, 30000}, {1000, 30000}, {2000, 30000}});
}

TEST(RatePass, HoldsWhenAViewerQueuesWithoutCongestion) {
  Rate r;
  auto fast = r.v.add();
  auto queueing = r.v.add();
  Viewers::estimates(fast, 0, 1e6);
  Viewers::estimates(queueing, 20, 1e6);
  expect_steps(r, {fast, queueing}, {{0, 8000}, {1000, 8000}, {5000, 8000}});
}

TEST(RatePass, NoSyncedViewerHoldsTheTarget) {
  Rate r;
  auto unsynced = r.v.add(false);
  Viewers::estimates(unsynced, 500, 1e6);
  expect_steps(r, {unsynced}, {{0, 8000}, {300, 8000}});
  expect_steps(r, {}, {{600, 8000}});
  EXPECT_TRUE(r.state.slow_start);
}

TEST(RatePass, RunsAtMostEvery100Ms) {
  Rate r;
  auto c = r.v.add();
  Viewers::estimates(c, 0, 1e6);
  r.pass({c}, milliseconds(0));
  r.v.hub->target_kbps = 1;
  r.pass({c}, milliseconds(99));
  EXPECT_EQ(r.state.last_check, r.v.t0);
  EXPECT_EQ(r.published(), 1u);
  r.pass({c}, milliseconds(100));
  EXPECT_EQ(r.state.last_check, r.v.at(milliseconds(100)));
  EXPECT_EQ(r.published(), 12000u);
}

TEST(RatePass, PublishedTargetIsSaturated) {
  for (auto [target, published] : {std::pair{1e12, 4294967295u}, {-5.0, 0u}, {6554.99, 6554u}}) {
    Rate r;
    r.state.target = target;
    r.pass({}, milliseconds(0));
    EXPECT_EQ(r.published(), published) << target;
  }
}

TEST(RatePass, LastViewerLeavingRestartsFromTheStart) {
  Rate r;
  auto c = r.v.add();
  Viewers::estimates(c, 0, 1e6);
  expect_steps(r, {c}, {{0, 12000}, {250, 18000}, {500, 27000}, {750, 30000}});
  Viewers::estimates(c, 40, 20000);
  expect_steps(r, {c}, {{850, 17000}});  // 0.85 x the 20000 delivered
  rate_reset(r.state, r.config, *r.v.hub, r.v.at(milliseconds(900)));
  EXPECT_EQ(r.published(), 8000u);
  EXPECT_TRUE(r.state.slow_start);
  EXPECT_EQ(r.state.ceiling, kUnset);
}

// Estimates made by the hub from real acknowledgements: a viewer that keeps
// up lets slow start raise the target; when its round trip jumps, a cut follows.
TEST(RatePass, FollowsAcknowledgements) {
  LogCapture log("qorl::video");
  Rate r;
  auto c = r.v.add();
  c->min_rtt_ms = 20;
  std::vector<std::pair<hub::Instant, uint32_t>> acks;
  uint32_t seq = 0;
  double before_jump = 0;
  for (int ms = 0; ms <= 3000; ++ms) {
    const auto now = r.v.at(milliseconds(ms));
    if (ms == 1500) before_jump = r.state.target;
    while (!acks.empty() && acks.front().first <= now) {
      c->on_ack(acks.front().second, now);
      acks.erase(acks.begin());
    }
    if (ms % 17 == 0) {
      c->add_inflight({now, 20000, seq});
      acks.emplace_back(now + milliseconds(ms < 1500 ? 20 : 150), seq++);
    }
    rate_pass(r.state, {c}, *r.v.hub, now);
  }
  EXPECT_GT(before_jump, 8000);
  EXPECT_FALSE(r.state.slow_start);
  EXPECT_LT(r.state.target, before_jump);
  EXPECT_EQ(r.published(), sat_cast<uint32_t>(r.state.target));
  bool cut_logged = false;
  for (const auto& [level, line] : log.sink->lines) cut_logged |= line.starts_with("rate: congested, target ");
  EXPECT_TRUE(cut_logged);
}

}  // namespace
}  // namespace qorl::video
