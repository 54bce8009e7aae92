// The stripe encoders: the rules a stripe follows (thread counts, VBV,
// reconfiguration, the CRF offset it learns), the adaptive thread steering,
// one stripe's encoding on its worker, and the stripe threads of a set; with
// real x264 and the streams checked by Debian's ffmpeg and ffprobe.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/media.h"
#include "support/threads.h"
#include "support/x264_quirks.h"
#include "video/convert.h"
#include "video/encoder.h"
#include "video/stripes.h"
#include "video/video_config.h"

namespace {

using namespace qorl;
using testsupport::DecodedFrames;
using testsupport::delaying_handle;
using testsupport::frame_bytes;
using testsupport::LogCapture;
using testsupport::probe_frames;
using testsupport::psnr;
using testsupport::Screen;
using testsupport::sse_against;
using testsupport::strict_decode;
using testsupport::TempDir;
using testsupport::thread_count;
using testsupport::thread_names;
using testsupport::wait_for_thread_count;
using testsupport::write_file;
using testsupport::X264ErrorPath;
using video::StripeJob;
using video::StripeWorker;

// ---------------------------------------------------------------------------
// Helpers

// One byte per 16x16 macroblock: 1 where `now` differs from `before`.
std::vector<uint8_t> changed_map(const convert::I420& before, const convert::I420& now) {
  const uint32_t w = now.width, h = now.height(), cw = convert::I420::chroma_width(w);
  const uint32_t cols = (w + 15) / 16, rows = (h + 15) / 16;
  std::vector<uint8_t> map(size_t{cols} * rows, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (before.y[size_t{y} * w + x] != now.y[size_t{y} * w + x]) map[size_t{y / 16} * cols + x / 16] = 1;
    }
  }
  for (uint32_t y = 0; y < (h + 1) / 2; ++y) {
    for (uint32_t x = 0; x < cw; ++x) {
      const size_t i = size_t{y} * cw + x;
      if (before.u[i] != now.u[i] || before.v[i] != now.v[i]) map[size_t{y / 8} * cols + x / 8] = 1;
    }
  }
  return map;
}

video::Stripe stripe_ok(const video::VideoConfig& vc, uint32_t width, uint64_t y, uint64_t h, size_t n) {
  auto r = video::make_stripe(vc, width, y, h, n);
  if (auto* err = std::get_if<std::string>(&r)) throw std::runtime_error(*err);
  return std::move(std::get<video::Stripe>(r));
}

StripeJob job_for(const convert::I420& f, int64_t pts, float crf, uint32_t kbps, bool key = false,
                  bool refine = false) {
  StripeJob j;
  j.frame = &f;
  j.pts = pts;
  j.mb_cols = (f.width + 15) / 16;
  j.crf = crf;
  j.kbps = kbps;
  j.force_keyframe = key;
  j.refine = refine;
  return j;
}

// ---------------------------------------------------------------------------
// Quality on screen content

TEST(EncoderQuality, PaintoverQualityOnScreenContentAt1080p) {
  TempDir dir;
  const uint32_t w = 1920, h = 1080;
  const int frames = 300;
  // x264 does not refill its VBV buffer when a reconfiguration enlarges it,
  // so the opening keyframe gets what the opened cap's buffer holds (about
  // 70 KB at 30000 kbit/s) and the paintover frames after it finish the
  // picture. Every frame from here on has to meet the mark.
  const int settled = 8;
  const video::VideoConfig vc;  // CRF, paintover CRF, bitrate cap and frame rate as started
  // The bitrate controller starts at 8000 kbit/s; one stripe gets
  // max(2T, T + 1) and a paintover pass twice that.
  const uint32_t start_target = 8000;
  const uint32_t kbps = std::max(2 * start_target, start_target + 1) * 2;

  StripeWorker worker(stripe_ok(vc, w, 0, h, 1), 0, false);
  Screen screen(w, h);
  convert::I420 previous = screen.frame();
  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < frames; ++i) {
    if (i > 0) screen.step(i);
    StripeJob job = job_for(screen.frame(), i * 16, vc.paintover_crf, kbps, i == 0, true);
    if (i > 0) job.mb_map = std::make_shared<const std::vector<uint8_t>>(changed_map(previous, screen.frame()));
    auto encoded = worker.encode(job);
    ASSERT_TRUE(encoded.has_value()) << "frame " << i;
    EXPECT_EQ(encoded->keyframe, i == 0);
    units.push_back(std::move(encoded->buffer));
    previous = screen.frame();
  }
  EXPECT_EQ(worker.stripe().encoder.current_params().rc.i_vbv_max_bitrate, int(kbps));

  const std::string path = dir.file("screen.h264");
  write_file(path, units, video::kHeaderBytes);
  EXPECT_EQ(strict_decode(path), "");

  // Compare each decoded picture with the same picture made again.
  Screen source(w, h);
  DecodedFrames dec(path);
  std::vector<uint8_t> pic(frame_bytes(w, h));
  double total_sse = 0, worst = 99, first = 0;
  int decoded = 0;
  for (int i = 0; i < frames && dec.read(pic); ++i, ++decoded) {
    if (i > 0) source.step(i);
    const double sse = sse_against(pic, source.frame(), 0, h);
    total_sse += sse;
    const double p = psnr(sse, double(frame_bytes(w, h)));
    if (i == 0) first = p;
    if (i >= settled) {
      worst = std::min(worst, p);
      EXPECT_GE(p, 40.0) << "frame " << i;
    }
  }
  EXPECT_EQ(dec.finish(), 0);
  ASSERT_EQ(decoded, frames);
  const double overall = psnr(total_sse, double(frame_bytes(w, h)) * frames);
  EXPECT_GE(overall, 40.0);
  std::printf("paintover PSNR over %d frames: %.2f dB overall, %.2f dB worst from frame %d, %.2f dB first\n",
              frames, overall, worst, settled, first);
}

// ---------------------------------------------------------------------------
// Stripe rules

TEST(StripeRules, ThreadCountsTable) {
  struct Case {
    uint32_t encoder_threads;
    size_t stripes;
    bool adaptive;
    video::StripeThreads want;
  };
  const Case cases[] = {
      {1, 1, false, {1, 1}}, {8, 1, false, {8, 1}}, {8, 4, false, {2, 1}}, {8, 3, false, {2, 1}},
      {2, 4, false, {1, 1}},  // floor(2 / 4) = 0 -> at least 1
      {8, 4, true, {1, 2}},  {8, 1, true, {1, 8}},  {3, 4, true, {1, 1}}, {0, 2, false, {1, 1}},
  };
  for (const Case& c : cases) {
    video::VideoConfig vc;
    vc.encoder_threads = c.encoder_threads;
    vc.adaptive_threads = c.adaptive;
    EXPECT_EQ(video::stripe_threads(vc, c.stripes), c.want)
        << c.encoder_threads << " threads, " << c.stripes << " stripes, adaptive " << c.adaptive;
  }
}

TEST(StripeRules, MakeStripeTakesTheVideoSettings) {
  video::VideoConfig vc;
  vc.preset = "superfast";
  vc.framerate = 30;
  vc.encoder_threads = 8;
  vc.crf = 20;
  vc.max_kbps = 12000;
  vc.adaptive_threads = true;
  video::Stripe s = stripe_ok(vc, 1280, 240, 240, 3);
  EXPECT_EQ(s.config.preset, "superfast");
  EXPECT_EQ(s.config.width, 1280u);
  EXPECT_EQ(s.config.height, 240u);
  EXPECT_EQ(s.config.fps, 30u);
  EXPECT_EQ(s.config.threads, 1u);
  EXPECT_FLOAT_EQ(s.config.crf, 20.0f);
  EXPECT_EQ(s.config.max_kbps, 12000u);
  EXPECT_EQ(s.y, 240u);
  EXPECT_EQ(s.h, 240u);
  EXPECT_EQ(s.max_threads, 2u);
  EXPECT_EQ(s.last_kbps, 0u);
  EXPECT_FLOAT_EQ(s.last_crf, -1.0f);
  EXPECT_EQ(s.encoder.param.rc.i_vbv_buffer_size, 500);  // ceil(60000 / 120)
}

TEST(StripeRules, KeyframeVbvTable) {
  struct Case {
    uint32_t kbps, fps;
    video::Vbv want;
  };
  const Case cases[] = {
      {4000, 60, {16000, 2128}},  // raised to 16000; 16000 / 60 = 266, x 8
      {10000, 60, {40000, 5328}},
      {2000000000, 60, {4294967295u, 572662304}},  // saturates at 2^32 - 1
      {0, 60, {16000, 2128}},
      {5000, 0, {20000, 160000}},  // fps 0 counts as 1
      {2000000000, 1, {4294967295u, 4294967295u}},
  };
  for (const Case& c : cases) EXPECT_EQ(video::keyframe_vbv(c.kbps, c.fps), c.want) << c.kbps << " at " << c.fps;
}

TEST(StripeRules, OrdinaryVbvTable) {
  struct Case {
    uint32_t kbps, fps, buffer;
  };
  for (const Case& c : {Case{8000, 60, 167}, Case{12000, 60, 250}, Case{1, 60, 1}, Case{100, 0, 125}}) {
    EXPECT_EQ(encoder::vbv_buffer(c.kbps, c.fps), c.buffer) << c.kbps << " at " << c.fps;
  }
}

TEST(StripeRules, ReconfigureTestTable) {
  struct Case {
    uint32_t last_kbps;
    float last_crf, crf_used;
    uint32_t kbps;
    bool want;
  };
  const Case cases[] = {
      {10000, 24, 24, 10400, false},  // exactly 4 %
      {10000, 24, 24, 9600, false},
      {10000, 24, 24, 10401, true},
      {10000, 24, 24, 9599, true},
      {10000, 24, 23, 10000, true},  // any CRF change
      {10000, 24, 24.5f, 10000, true},
      {0, 24, 24, 0, true},  // after a keyframe or a reopen
      {10000, -1, 24, 10000, true},
      {10000, 24, 24, 10000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(video::needs_reconfig(c.last_kbps, c.last_crf, c.crf_used, c.kbps), c.want)
        << c.last_kbps << "/" << c.last_crf << " -> " << c.kbps << "/" << c.crf_used;
  }
}

TEST(StripeRules, CrfOffsetTable) {
  struct Case {
    float estimate, offset, complexity, want;
  };
  const Case cases[] = {
      {3.4f, 3, 0, 3},      // within 1.0: stays
      {4.6f, 3, 0, 5},      // moves, rounded
      {4.0f, 3, 0, 4},      // exactly 1.0 moves
      {2.5f, 0, 0, 3},      // halves away from zero
      {20, 0, 0, 12},       // limited to 12
      {-4, 3, 0, 0},        // never negative
      {6, 0, 5.4f, 0},      // complex content: no offset
      {6, 6, 5.4f, 0},
      {6, 0, 5.3219f, 6},   // just under log2(40)
      {0.9f, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(video::next_crf_offset(c.estimate, c.offset, c.complexity), c.want)
        << c.estimate << " " << c.offset << " " << c.complexity;
  }
}

TEST(StripeRules, CrfEstimateTable) {
  struct Case {
    float estimate, qp, crf_avg, crf_used, want;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {0, 30, 27, 24, 2.5f},   // clamped into [2.5, 6.5] from below
      {9, 30, 27, 24, 6.5f},   // from above
      {4, 30, 27, 24, 4},      // inside
      {0, 30, 24, 24, 6.0f},   // [5.5, 6.5] is narrow: the middle
      {1, 20, 20, 19, 1.0f},   // [-0.5, 1.5]: width 2, clamp
      {7, 30, nan, 24, 6.5f},  // a bound that is not a number is ignored
      {1, 30, nan, 24, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(video::next_crf_estimate(c.estimate, c.qp, c.crf_avg, c.crf_used), c.want)
        << c.estimate << " " << c.qp << " " << c.crf_avg << " " << c.crf_used;
  }
}

// ---------------------------------------------------------------------------
// Adaptive threads

using Clock = video::ThreadSteer::Clock;

// Feeds encode times in order; gives the index of the first one that asked
// for a reopen, and the count asked for.
std::optional<std::pair<size_t, uint32_t>> feed(video::ThreadSteer& steer, const std::vector<double>& ms,
                                                Clock::time_point& t, uint32_t max_threads) {
  for (size_t i = 0; i < ms.size(); ++i) {
    t += std::chrono::milliseconds(16);
    if (auto n = steer.observe(ms[i], 100, t, max_threads)) return std::make_pair(i, *n);
  }
  return std::nullopt;
}

TEST(ThreadSteer, TwentySlowEncodesInARowAddThreads) {
  struct Case {
    std::string name;
    std::vector<double> ms;
    std::optional<size_t> switch_at;
  };
  auto repeat = [](double v, size_t n) { return std::vector<double>(n, v); };
  auto join = [](std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // At 60 fps "slow" is a smoothed time above 0.65 x 16.67 ms.
  const Case cases[] = {
      {"19 slow", repeat(100, 19), std::nullopt},
      {"20 slow", repeat(100, 20), 19},
      {"fast ones in between reset the run",
       join(join(repeat(100, 10), repeat(0, 12)), repeat(100, 19)), std::nullopt},
      {"then 20 again", join(join(repeat(100, 10), repeat(0, 12)), repeat(100, 20)), 41},
      {"never slow", repeat(5, 200), std::nullopt},
  };
  for (const Case& c : cases) {
    video::ThreadSteer steer(60);
    Clock::time_point t{};
    auto got = feed(steer, c.ms, t, 4);
    if (c.switch_at) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->first, *c.switch_at) << c.name;
      EXPECT_EQ(got->second, 4u) << c.name;
      EXPECT_DOUBLE_EQ(steer.predicted_ms_ewma, steer.encode_ms_ewma) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

TEST(ThreadSteer, SumsLearnOnlyOnOneThread) {
  video::ThreadSteer steer(60);
  const Clock::time_point t{};
  steer.observe(2.0, 10, t, 4);
  EXPECT_DOUBLE_EQ(steer.encode_ms_ewma, 0.4);
  EXPECT_DOUBLE_EQ(steer.fit_weight, 1);
  EXPECT_DOUBLE_EQ(steer.fit_x, 10);
  EXPECT_DOUBLE_EQ(steer.fit_y, 2);
  EXPECT_DOUBLE_EQ(steer.fit_xx, 100);
  EXPECT_DOUBLE_EQ(steer.fit_xy, 20);
  steer.observe(4.0, 20, t, 4);
  EXPECT_DOUBLE_EQ(steer.fit_weight, 0.995 + 1);
  EXPECT_DOUBLE_EQ(steer.fit_x, 0.995 * 10 + 20);
  EXPECT_DOUBLE_EQ(steer.fit_xy, 0.995 * 20 + 80);
  steer.reopened(4);
  const double w = steer.fit_weight;
  steer.observe(1.0, 5, t, 4);
  EXPECT_DOUBLE_EQ(steer.fit_weight, w);
}

TEST(ThreadSteer, BackToOneThreadAfterTwoFastSeconds) {
  video::ThreadSteer steer(60);
  steer.reopened(4);
  steer.predicted_ms_ewma = 20;
  Clock::time_point t{};
  // Few samples learnt: the prediction is the measured time itself.
  std::optional<uint32_t> asked;
  Clock::time_point fast_start{};
  int i = 0;
  for (; i < 1000 && !asked; ++i) {
    t += std::chrono::milliseconds(16);
    const bool was_fast = steer.fast_since.has_value();
    asked = steer.observe(1.0, 10, t, 4);
    if (!was_fast && steer.fast_since) fast_start = *steer.fast_since;
  }
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, 1u);
  EXPECT_GE(t - fast_start, std::chrono::seconds(2));
  EXPECT_LT(t - fast_start, std::chrono::seconds(2) + std::chrono::milliseconds(16));

  // A slow prediction in between clears the fast run.
  video::ThreadSteer other(60);
  other.reopened(4);
  Clock::time_point u{};
  other.observe(1.0, 10, u, 4);
  ASSERT_TRUE(other.fast_since.has_value());
  other.observe(500.0, 10, u + std::chrono::seconds(1), 4);
  EXPECT_FALSE(other.fast_since.has_value());
  EXPECT_FALSE(other.observe(1.0, 10, u + std::chrono::seconds(3), 4).has_value());
}

TEST(ThreadSteer, PredictsOneThreadTimeFromTheRegression) {
  video::ThreadSteer steer(60);
  Clock::time_point t{};
  // One-thread history: ms = 0.5 + 0.01 x changed.
  for (int i = 0; i < 60; ++i) steer.observe(0.5 + 0.01 * (i * 37 % 500), i * 37 % 500, t, 4);
  steer.reopened(4);
  steer.predicted_ms_ewma = 0;
  steer.observe(0.1, 1000, t, 4);
  EXPECT_NEAR(steer.predicted_ms_ewma, 0.2 * 10.5, 1e-9);

  // Every sample at the same x: only the mean is known.
  video::ThreadSteer flat(60);
  for (int i = 0; i < 40; ++i) flat.observe(i % 2 ? 3.0 : 1.0, 50, t, 4);
  flat.reopened(4);
  flat.predicted_ms_ewma = 0;
  flat.observe(0.1, 9999, t, 4);
  EXPECT_NEAR(flat.predicted_ms_ewma, 0.2 * (flat.fit_y / flat.fit_weight), 1e-12);
}

// ---------------------------------------------------------------------------
// One stripe's encoding

TEST(StripeWorker, ReconfiguresOnlyWhenQualityOrRateChanges) {
  Screen screen(640, 368);
  video::VideoConfig vc;
  StripeWorker worker(stripe_ok(vc, 640, 0, 368, 1), 0, false);
  struct Step {
    int64_t kbps;
    bool key, refine;
    float crf;
    bool reconfigures;
    int vbv_max, vbv_buffer;
    uint32_t last_kbps;
  };
  // CRF offset learning is kept out of the way: complexity is held high.
  const Step steps[] = {
      {10000, false, false, 24, true, 10000, 209, 10000},  // first job always
      {10400, false, false, 24, false, 10000, 209, 10000},  // exactly 4 %
      {10401, false, false, 24, true, 10401, 217, 10401},
      {10401, false, false, 22, true, 10401, 217, 10401},  // CRF change
      {4000, true, false, 22, false, 16000, 2128, 0},      // keyframe allowance: reopened with it
      {10401, false, false, 22, true, 10401, 217, 10401},  // back after a keyframe
      {10401, false, true, 16, true, 10401, 217, 10401},   // refine at its own CRF
      {10401, false, false, 22, true, 10401, 217, 10401},
      {8000, false, false, 22, true, 8000, 167, 8000},
  };
  int64_t pts = 0;
  for (const Step& s : steps) {
    worker.learning().complexity = 100;
    const uint64_t before = worker.reconfigurations();
    auto out = worker.encode(job_for(screen.frame(), pts += 16, s.crf, uint32_t(s.kbps), s.key, s.refine));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(worker.reconfigurations() - before, s.reconfigures ? 1u : 0u) << s.kbps << " crf " << s.crf;
    const x264_param_t now = worker.stripe().encoder.current_params();
    EXPECT_EQ(now.rc.i_vbv_max_bitrate, s.vbv_max) << s.kbps;
    EXPECT_EQ(now.rc.i_vbv_buffer_size, s.vbv_buffer) << s.kbps;
    EXPECT_FLOAT_EQ(now.rc.f_rf_constant, s.crf);
    EXPECT_EQ(worker.stripe().last_kbps, s.last_kbps);
    screen.step(int(pts));
  }
  EXPECT_EQ(worker.keyframe_reopens(), 1u);
}

// A keyframe after ordinary frames gets the allowance a keyframe opened
// without any VBV would take: nearly its size and its quality.
TEST(StripeWorker, KeyframeAfterOrdinaryFramesIsAsGoodAsAnUnlimitedOne) {
  TempDir dir;
  const uint32_t w = 1280, h = 720;
  const video::VideoConfig vc;
  const uint32_t kbps = 16001;  // one stripe's share of the controller's starting 8000 kbit/s
  Screen screen(w, h);
  // A photograph: smooth gradients with grain.
  convert::I420 photo(w, h);
  uint32_t seed = 7;
  const auto grain = [&] { return int((seed = seed * 1103515245 + 12345) >> 28) - 8; };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) photo.y[size_t{y} * w + x] = uint8_t(std::clamp(40 + int(160 * (x + y) / (w + h)) + grain(), 16, 235));
  }
  const uint32_t cw = convert::I420::chroma_width(w);
  for (size_t i = 0; i < photo.u.size(); ++i) {
    photo.u[i] = uint8_t(96 + (i % cw) * 64 / cw);
    photo.v[i] = uint8_t(160 - (i / cw) * 64 / (h / 2));
  }
  convert::I420 scrolled = screen.frame();
  for (int i = 1; i < 41; ++i) {
    screen.step(i);
    if (i == 39) scrolled = screen.frame();  // step 39 scrolls
  }
  struct Case {
    const char* name;
    const convert::I420* picture;
  };
  const Case cases[] = {{"text", &screen.frame()}, {"scrolled text", &scrolled}, {"photograph", &photo}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the keyframe would be with no VBV at all.
    StripeWorker free(stripe_ok(vc, w, 0, h, 1), 0, false);
    auto unlimited = free.encode(job_for(*c.picture, 1, vc.crf, 2000000000, true));
    ASSERT_TRUE(unlimited.has_value());

    StripeWorker worker(stripe_ok(vc, w, 0, h, 1), 0, false);
    Screen before(w, h);
    for (int i = 0; i < 10; ++i) {
      if (i > 0) before.step(i);
      ASSERT_TRUE(worker.encode(job_for(before.frame(), i * 16, vc.crf, kbps, i == 0)).has_value());
    }
    // A new viewer's keyframe, more than a second after the stream's first.
    std::this_thread::sleep_for(StripeWorker::kKeyframeReopenEvery + std::chrono::milliseconds(50));
    auto key = worker.encode(job_for(*c.picture, 1000, vc.crf, kbps, true));
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(key->keyframe);
    EXPECT_GE(key->buffer.size() * 10, unlimited->buffer.size() * 8)
        << key->buffer.size() << " bytes against " << unlimited->buffer.size() << " unlimited";

    double db[2];
    const std::vector<uint8_t>* units[2] = {&key->buffer, &unlimited->buffer};
    for (int k = 0; k < 2; ++k) {
      const std::string path = dir.file(std::string(c.name) + std::to_string(k) + ".h264");
      write_file(path, {*units[k]}, video::kHeaderBytes);
      DecodedFrames decoded(path);
      std::vector<uint8_t> pic(frame_bytes(w, h));
      ASSERT_TRUE(decoded.read(pic));
      db[k] = psnr(sse_against(pic, *c.picture, 0, h), double(pic.size()));
    }
    EXPECT_GE(db[0], db[1] - 1.0) << "keyframe " << db[0] << " dB, unlimited " << db[1] << " dB";
    // Ordinary frames after it go back to the ordinary VBV.
    ASSERT_TRUE(worker.encode(job_for(*c.picture, 1016, vc.crf, kbps)).has_value());
    EXPECT_EQ(worker.stripe().encoder.current_params().rc.i_vbv_max_bitrate, int(kbps));
  }
}

TEST(StripeWorker, KeyframeRequestsReopenAtMostOnceASecond) {
  Screen screen(320, 192);
  StripeWorker worker(stripe_ok(video::VideoConfig{}, 320, 0, 192, 1), 0, false);
  const auto start = std::chrono::steady_clock::now();
  int64_t pts = 0;
  int keyframes = 0;
  // A viewer spamming "kf": a keyframe every frame for 2.5 s.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
    auto out = worker.encode(job_for(screen.frame(), pts += 16, 24, 16000, true));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->keyframe);
    ++keyframes;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(worker.keyframe_reopens(), 1u);
  EXPECT_LE(double(worker.keyframe_reopens()), seconds + 1) << keyframes << " keyframes";
  EXPECT_GT(keyframes, int(worker.keyframe_reopens()));
}

TEST(StripeWorker, EachPictureHoldsOnlyItsOwnBytes) {
  // Pictures wait in viewers' queues, possibly hundreds of them: each holds
  // no more memory than its bytes.
  Screen screen(320, 192);
  StripeWorker worker(stripe_ok(video::VideoConfig{}, 320, 0, 192, 1), 0, false);
  std::vector<std::vector<uint8_t>> pictures;
  for (int64_t pts = 1; pts <= 4; ++pts) {
    auto out = worker.encode(job_for(screen.frame(), pts * 16, 24, 16000, pts == 1));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->buffer.capacity(), out->buffer.size()) << "picture " << pts;
    pictures.push_back(std::move(out->buffer));
  }
  EXPECT_GT(pictures.front().size(), 10 * pictures.back().size()) << "a keyframe, then nearly empty pictures";
}

TEST(StripeWorker, HugeKeyframeRateStaysPositiveForX264) {
  Screen screen(320, 192);
  StripeWorker worker(stripe_ok(video::VideoConfig{}, 320, 0, 192, 1), 0, false);
  ASSERT_TRUE(worker.encode(job_for(screen.frame(), 1, 24, 2000000000, true)).has_value());
  EXPECT_EQ(worker.stripe().encoder.param.rc.i_vbv_max_bitrate, INT32_MAX);
  EXPECT_GT(worker.stripe().encoder.param.rc.i_vbv_buffer_size, 0);
}

TEST(StripeWorker, OrdinaryFramesUseTheLearntOffset) {
  Screen screen(640, 368);
  struct Case {
    float estimate, offset, complexity, job_crf, want_crf;
  };
  const Case cases[] = {
      {3.4f, 3, 0, 24, 21},  // offset stays 3
      {4.6f, 3, 0, 24, 19},  // becomes 5
      {20, 0, 0, 24, 12},    // limited to 12
      {20, 0, 0, 10, 0},     // never below 0
      {6, 6, 5.4f, 24, 24},  // complex content: the requested CRF
  };
  for (const Case& c : cases) {
    StripeWorker worker(stripe_ok(video::VideoConfig{}, 640, 0, 368, 1), 0, false);
    worker.learning().estimate = c.estimate;
    worker.learning().offset = c.offset;
    worker.learning().complexity = c.complexity;
    ASSERT_TRUE(worker.encode(job_for(screen.frame(), 1, c.job_crf, 8000)).has_value());
    EXPECT_FLOAT_EQ(worker.stripe().last_crf, c.want_crf) << c.estimate << " " << c.offset;
    EXPECT_FLOAT_EQ(worker.stripe().encoder.param.rc.f_rf_constant, c.want_crf);
  }
}

TEST(StripeWorker, LearnsFromWhatX264Did) {
  Screen screen(640, 368);
  StripeWorker worker(stripe_ok(video::VideoConfig{}, 640, 0, 368, 1), 0, false);
  convert::I420 previous = screen.frame();
  ASSERT_TRUE(worker.encode(job_for(screen.frame(), 1, 24, 8000, true)).has_value());
  EXPECT_EQ(worker.learning().estimate, 0.0f) << "keyframes teach nothing";
  EXPECT_EQ(worker.learning().last_bits, 0u);

  // A scroll changes most macroblocks: an ordinary frame that counts.
  for (int i = 1; i < 40; ++i) screen.step(i);
  StripeJob job = job_for(screen.frame(), 2, 24, 8000);
  job.mb_map = std::make_shared<const std::vector<uint8_t>>(changed_map(previous, screen.frame()));
  const uint64_t changed = std::count_if(job.mb_map->begin(), job.mb_map->end(), [](uint8_t b) { return b != 0; });
  auto out = worker.encode(job);
  ASSERT_TRUE(out.has_value());
  const auto& l = worker.learning();
  EXPECT_EQ(l.last_bits, (out->buffer.size() - video::kHeaderBytes) * 8);
  EXPECT_FLOAT_EQ(l.last_job_crf, 24);
  EXPECT_EQ(l.last_changed, changed);
  EXPECT_EQ(l.last_total, 40u * 23u);
  ASSERT_GE(l.last_changed * 16, l.last_total);
  EXPECT_NE(l.complexity, 0.0f);
  EXPECT_TRUE(std::isfinite(l.complexity));

  // A refine frame leaves the ordinary frame's record alone.
  const auto kept = l.last_bits;
  ASSERT_TRUE(worker.encode(job_for(screen.frame(), 3, 16, 16000, false, true)).has_value());
  EXPECT_EQ(worker.learning().last_bits, kept);
}

TEST(StripeWorker, TakesItsRowsOfTheMap) {
  // The middle stripe of three at 1280x720: macroblock rows 15..29.
  const uint32_t w = 1280, h = 720, cols = w / 16;
  Screen screen(w, h);
  video::VideoConfig vc;
  StripeWorker worker(stripe_ok(vc, w, 240, 240, 3), 1, false);
  auto map = std::make_shared<std::vector<uint8_t>>(size_t{cols} * (h / 16), 0);
  for (uint32_t r : {0u, 14u, 30u, 44u}) (*map)[r * cols + 3] = 1;  // other stripes' rows
  for (uint32_t r : {15u, 20u, 29u}) (*map)[r * cols + 7] = 1;     // its own
  (*map)[20 * cols + 8] = 9;
  StripeJob job = job_for(screen.frame(), 1, 24, 8000);
  job.mb_map = map;
  ASSERT_TRUE(worker.encode(job).has_value());
  EXPECT_EQ(worker.learning().last_changed, 4u);
  EXPECT_EQ(worker.learning().last_total, 15u * cols);

  // Without a map everything counts as changed.
  ASSERT_TRUE(worker.encode(job_for(screen.frame(), 2, 24, 8000)).has_value());
  EXPECT_EQ(worker.learning().last_changed, 15u * cols);
}

TEST(StripeWorker, EncodesItsOwnRows) {
  TempDir dir;
  const uint32_t w = 640, h = 368;
  Screen screen(w, h);
  StripeWorker worker(stripe_ok(video::VideoConfig{}, w, 192, 176, 2), 1, false);
  auto out = worker.encode(job_for(screen.frame(), 1, 16, 16000, true, true));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->keyframe);
  EXPECT_EQ(std::vector<uint8_t>(out->buffer.begin(), out->buffer.begin() + 16), std::vector<uint8_t>(16, 0));
  const std::string path = dir.file("rows.h264");
  write_file(path, {out->buffer}, video::kHeaderBytes);
  EXPECT_EQ(strict_decode(path), "");
  DecodedFrames dec(path);
  std::vector<uint8_t> pic(frame_bytes(w, 176));
  ASSERT_TRUE(dec.read(pic));
  EXPECT_GE(psnr(sse_against(pic, screen.frame(), 192, 176), double(pic.size())), 40.0);
}

TEST(StripeWorker, AdaptiveOffKeepsItsTimingStateUntouched) {
  Screen screen(640, 368);
  video::VideoConfig vc;
  vc.encoder_threads = 4;
  StripeWorker worker(stripe_ok(vc, 640, 0, 368, 1), 0, false);
  ASSERT_EQ(worker.stripe().max_threads, 1u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(worker.encode(job_for(screen.frame(), i, 24, 8000, i == 0)).has_value());
    screen.step(i + 1);
  }
  const auto& s = worker.steer();
  EXPECT_EQ(s.threads, 1u);
  EXPECT_EQ(s.slow_frames, 0u);
  EXPECT_EQ(s.encode_ms_ewma, 0.0);
  EXPECT_EQ(s.fit_weight, 0.0);
  EXPECT_EQ(s.predicted_ms_ewma, 0.0);
  EXPECT_FALSE(s.fast_since.has_value());
  EXPECT_EQ(worker.stripe().encoder.current_params().i_threads, 4);
}

TEST(StripeWorker, AdaptiveOnLearnsFromEveryEncode) {
  Screen screen(640, 368);
  video::VideoConfig vc;
  vc.encoder_threads = 4;
  vc.adaptive_threads = true;
  StripeWorker worker(stripe_ok(vc, 640, 0, 368, 1), 0, false);
  ASSERT_EQ(worker.stripe().max_threads, 4u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(worker.encode(job_for(screen.frame(), i, 24, 8000, i == 0)).has_value());
  EXPECT_GT(worker.steer().encode_ms_ewma, 0.0);
  // No map: every one of the 920 macroblocks counts as changed.
  double want_x = 0;
  for (int i = 0; i < 5; ++i) want_x = 0.995 * want_x + 920;
  EXPECT_DOUBLE_EQ(worker.steer().fit_x, want_x);
  EXPECT_DOUBLE_EQ(worker.steer().fit_weight, 1 + 0.995 + 0.995 * 0.995 + 0.995 * 0.995 * 0.995 +
                                                  0.995 * 0.995 * 0.995 * 0.995);
}

TEST(StripeWorker, ReopenSwitchesTheEncoderAndForgets) {
  Screen screen(640, 368);
  video::VideoConfig vc;
  vc.encoder_threads = 4;
  vc.adaptive_threads = true;
  StripeWorker worker(stripe_ok(vc, 640, 0, 368, 1), 3, false);
  ASSERT_TRUE(worker.encode(job_for(screen.frame(), 1, 24, 8000, true)).has_value());
  screen.step(1);
  ASSERT_TRUE(worker.encode(job_for(screen.frame(), 2, 24, 8000)).has_value());
  worker.learning().estimate = 3;
  worker.learning().offset = 2;
  worker.learning().complexity = 4;
  ASSERT_NE(worker.stripe().last_kbps, 0u);

  LogCapture log("qorl::video");
  ASSERT_TRUE(worker.reopen(4));
  ASSERT_EQ(log.sink->lines.size(), 1u);
  EXPECT_EQ(log.sink->lines[0].first, spdlog::level::info);
  char want[96];
  std::snprintf(want, sizeof want, "stripe 3: encoder now 4 thread(s) (encode %.1f ms)",
                worker.steer().encode_ms_ewma);
  EXPECT_EQ(log.sink->lines[0].second, want);
  EXPECT_EQ(worker.stripe().encoder.current_params().i_threads, 4);
  EXPECT_EQ(worker.stripe().last_kbps, 0u);
  EXPECT_EQ(worker.steer().threads, 4u);
  EXPECT_EQ(worker.learning().estimate, 0.0f);
  EXPECT_EQ(worker.learning().offset, 0.0f);
  EXPECT_EQ(worker.learning().complexity, 0.0f);

  // The new encoder's stream starts with a keyframe of its own.
  screen.step(2);
  auto out = worker.encode(job_for(screen.frame(), 3, 24, 8000));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->keyframe);
  EXPECT_EQ(worker.stripe().encoder.last_pts, 3);
}

TEST(StripeWorker, FailedReopenKeepsTheEncoder) {
  Screen screen(320, 192);
  video::VideoConfig vc;
  vc.encoder_threads = 2;
  vc.adaptive_threads = true;
  StripeWorker worker(stripe_ok(vc, 320, 0, 192, 1), 0, false);
  ASSERT_TRUE(worker.encode(job_for(screen.frame(), 1, 24, 8000)).has_value());
  const x264_t* before = worker.stripe().encoder.handle.get();
  worker.stripe().config.preset = "bogus";
  LogCapture log("qorl::video");
  EXPECT_FALSE(worker.reopen(2));
  ASSERT_EQ(log.sink->lines.size(), 1u);
  EXPECT_EQ(log.sink->lines[0].first, spdlog::level::err);
  EXPECT_EQ(log.sink->lines[0].second, "encoder reopen failed: bad x264 preset bogus");
  EXPECT_EQ(worker.stripe().encoder.handle.get(), before);
  EXPECT_EQ(worker.steer().threads, 1u);
  EXPECT_NE(worker.stripe().last_kbps, 0u);
  ASSERT_TRUE(worker.encode(job_for(screen.frame(), 2, 24, 8000)).has_value());
}

TEST(StripeWorker, FailedEncodeAnswersNothingAndLogs) {
  Screen screen(320, 192);
  StripeWorker worker(stripe_ok(video::VideoConfig{}, 320, 0, 192, 1), 0, false);
  worker.stripe().encoder.picture.img.i_csp = X264_CSP_NONE;
  LogCapture log("qorl::video");
  {
    X264ErrorPath x264_error;
    EXPECT_FALSE(worker.encode(job_for(screen.frame(), 1, 24, 8000)).has_value());
  }
  ASSERT_EQ(log.sink->lines.size(), 1u);
  EXPECT_EQ(log.sink->lines[0].first, spdlog::level::err);
  EXPECT_EQ(log.sink->lines[0].second, "x264_encoder_encode failed");
  // The next job is encoded normally with the same encoder.
  worker.stripe().encoder.picture.img.i_csp = X264_CSP_I420;
  EXPECT_TRUE(worker.encode(job_for(screen.frame(), 2, 24, 8000)).has_value());
}

TEST(StripeWorker, NoOutputAnswersNothing) {
  Screen screen(320, 192);
  StripeWorker worker(stripe_ok(video::VideoConfig{}, 320, 0, 192, 1), 0, false);
  worker.stripe().encoder.handle = delaying_handle(320, 192);
  ASSERT_TRUE(worker.stripe().encoder.handle);
  EXPECT_FALSE(worker.encode(job_for(screen.frame(), 1, 24, 8000)).has_value());
}

TEST(StripeWorker, DebugSwitchLogsEachEncode) {
  Screen screen(320, 192);
  StripeWorker worker(stripe_ok(video::VideoConfig{}, 320, 0, 192, 1), 0, true);
  LogCapture log("qorl::video");
  auto out = worker.encode(job_for(screen.frame(), 1, 24, 8000, true));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(log.sink->lines.size(), 1u);
  EXPECT_EQ(log.sink->lines[0].first, spdlog::level::info);
  const std::string& line = log.sink->lines[0].second;
  unsigned long long wall = 0, cpu = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "stripe y0 encode %llu us wall, thread cpu total %llu us", &wall, &cpu), 2)
      << line;
  EXPECT_EQ(line, "stripe y0 encode " + std::to_string(wall) + " us wall, thread cpu total " + std::to_string(cpu) +
                      " us, " + std::to_string(out->buffer.size()) + " bytes");
  EXPECT_GT(cpu, 0u);
}

// ---------------------------------------------------------------------------
// The stripe threads

struct Layout {
  uint64_t y, h;
};

TEST(StripeSet, StripesEncodeTheirShareAndLeaveNoThreadBehind) {
  TempDir dir;
  const uint32_t w = 1280, h = 720;
  const std::vector<Layout> layout = {{0, 240}, {240, 240}, {480, 240}};
  video::VideoConfig vc;
  vc.encoder_threads = 6;  // two sliced x264 threads per stripe
  const size_t tasks_before = thread_count();
  {
    std::vector<video::Stripe> stripes;
    for (const Layout& l : layout) stripes.push_back(stripe_ok(vc, w, l.y, l.h, layout.size()));
    auto [results_tx, results_rx] = chan::unbounded<video::StripeAnswer>();
    video::StripeSet set(std::move(stripes), results_tx, false);
    ASSERT_EQ(set.size(), 3u);
    // Each thread names itself as it starts.
    auto named = [] {
      const auto names = thread_names();
      const auto named_once = [&](const char* name) { return std::count(names.begin(), names.end(), name) == 1; };
      return named_once("enc-0") && named_once("enc-1") && named_once("enc-2");
    };
    for (int i = 0; i < 500 && !named(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(named());
    EXPECT_GT(thread_count(), tasks_before + 3) << "x264's own slice threads as well";

    Screen screen(w, h);
    std::vector<std::vector<std::vector<uint8_t>>> units(layout.size());
    const int frames = 24;
    for (int i = 0; i < frames; ++i) {
      if (i > 0) screen.step(i);
      for (size_t s = 0; s < layout.size(); ++s) {
        ASSERT_TRUE(set.send(s, job_for(screen.frame(), i * 16, 16, 16000, i == 0, true)));
      }
      std::vector<bool> seen(layout.size(), false);
      for (size_t k = 0; k < layout.size(); ++k) {
        auto answer = results_rx.recv(std::chrono::seconds(30));
        ASSERT_TRUE(answer.has_value());
        ASSERT_LT(answer->index, layout.size());
        EXPECT_FALSE(seen[answer->index]);
        seen[answer->index] = true;
        ASSERT_TRUE(answer->encoded.has_value());
        EXPECT_EQ(answer->encoded->keyframe, i == 0);
        units[answer->index].push_back(std::move(answer->encoded->buffer));
      }
      // Every stripe has answered: the frame may change now.
    }
    EXPECT_FALSE(set.send(7, job_for(screen.frame(), 0, 16, 16000)));

    // Each stripe is a stream of its own: it decodes alone, at its size,
    // and shows its rows of the screen.
    for (size_t s = 0; s < layout.size(); ++s) {
      SCOPED_TRACE(::testing::Message() << "stripe " << s);
      const std::string path = dir.file("stripe" + std::to_string(s) + ".h264");
      write_file(path, units[s], video::kHeaderBytes);
      EXPECT_EQ(strict_decode(path), "");
      const auto probed = probe_frames(path);
      ASSERT_EQ(probed.size(), size_t(frames));
      EXPECT_EQ(probed[0].at("width"), "1280");
      EXPECT_EQ(probed[0].at("height"), "240");
      Screen source(w, h);
      DecodedFrames dec(path);
      std::vector<uint8_t> pic(frame_bytes(w, uint32_t(layout[s].h)));
      for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(dec.read(pic)) << "frame " << i;
        if (i > 0) source.step(i);
        const double p = psnr(sse_against(pic, source.frame(), uint32_t(layout[s].y), uint32_t(layout[s].h)),
                              double(pic.size()));
        EXPECT_GE(p, 40.0) << "frame " << i;
      }
    }
  }
  EXPECT_TRUE(wait_for_thread_count(tasks_before)) << thread_count() << " threads, " << tasks_before << " before";
  EXPECT_EQ(thread_count(), tasks_before);
}

TEST(StripeSet, OnlyTheStripesSentAJobAnswer) {
  const uint32_t w = 640, h = 368;
  std::vector<video::Stripe> stripes;
  for (const Layout& l : {Layout{0, 192}, Layout{192, 176}}) stripes.push_back(stripe_ok(video::VideoConfig{}, w, l.y, l.h, 2));
  auto [tx, rx] = chan::unbounded<video::StripeAnswer>();
  video::StripeSet set(std::move(stripes), tx, false);
  Screen screen(w, h);
  ASSERT_TRUE(set.send(1, job_for(screen.frame(), 1, 24, 8000, true)));
  auto answer = rx.recv(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->index, 1u);
  EXPECT_TRUE(answer->encoded.has_value());
  EXPECT_FALSE(rx.recv(std::chrono::milliseconds(200)).has_value());
}

TEST(StripeSet, ThreadsEndWhenNobodyTakesTheirAnswers) {
  const size_t tasks_before = thread_count();
  Screen screen(320, 192);
  std::vector<video::Stripe> stripes;
  stripes.push_back(stripe_ok(video::VideoConfig{}, 320, 0, 192, 1));
  auto [tx, receiver] = chan::unbounded<video::StripeAnswer>();
  std::optional<chan::Receiver<video::StripeAnswer>> rx(std::move(receiver));
  video::StripeSet set(std::move(stripes), tx, false);
  tx = chan::Sender<video::StripeAnswer>();
  ASSERT_EQ(thread_count(), tasks_before + 1);
  rx.reset();  // the encode side has gone
  EXPECT_TRUE(set.send(0, job_for(screen.frame(), 1, 24, 8000, true)));
  // The thread encodes, cannot deliver, and ends on its own.
  EXPECT_TRUE(wait_for_thread_count(tasks_before));
  EXPECT_FALSE(set.send(0, job_for(screen.frame(), 2, 24, 8000)));
}

TEST(StripeSet, DroppingAnIdleSetJoinsItsThreads) {
  const size_t tasks_before = thread_count();
  for (int round = 0; round < 3; ++round) {
    std::vector<video::Stripe> stripes;
    for (uint64_t y = 0; y < 4; ++y) stripes.push_back(stripe_ok(video::VideoConfig{}, 320, y * 48, 48, 4));
    auto [tx, rx] = chan::unbounded<video::StripeAnswer>();
    {
      video::StripeSet set(std::move(stripes), tx, false);
      EXPECT_EQ(thread_count(), tasks_before + 4);
    }
    // Joined on drop. A joined thread can linger in /proc/self/task for a
    // moment after its exit, so the count is polled (briefly).
    EXPECT_TRUE(wait_for_thread_count(tasks_before));
  }
}

}  // namespace
