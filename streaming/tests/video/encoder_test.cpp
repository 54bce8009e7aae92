// The x264 encoder wrapper: its fixed parameters, opening, and encoding,
// with real x264 and the streams checked by Debian's ffmpeg and ffprobe.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/x264_quirks.h"
#include "video/convert.h"
#include "video/encoder.h"
#include "video/stripes.h"
#include "video/video_config.h"

namespace {

using namespace qorl;
using encoder::Encoder;
using encoder::EncoderConfig;
using encoder::EncodeInfo;
using testsupport::DecodedFrames;
using testsupport::delaying_handle;
using testsupport::frame_bytes;
using testsupport::LogCapture;
using testsupport::probe_frames;
using testsupport::ScopedEnv;
using testsupport::Screen;
using testsupport::strict_decode;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::X264ErrorPath;

// ---------------------------------------------------------------------------
// Helpers

encoder::Planes planes_of(const convert::I420& f, uint32_t first_row = 0) {
  const size_t cw = convert::I420::chroma_width(f.width);
  encoder::Planes p;
  p.y = std::span<const uint8_t>(f.y).subspan(size_t{first_row} * f.width);
  p.u = std::span<const uint8_t>(f.u).subspan(size_t{first_row / 2} * cw);
  p.v = std::span<const uint8_t>(f.v).subspan(size_t{first_row / 2} * cw);
  p.y_stride = f.width;
  p.uv_stride = cw;
  return p;
}

EncoderConfig config_of(uint32_t w, uint32_t h) {
  EncoderConfig c;
  c.width = w;
  c.height = h;
  c.fps = 60;
  c.threads = 1;
  c.crf = 24;
  c.max_kbps = 30000;
  return c;
}

Encoder open_ok(const EncoderConfig& c) {
  auto r = Encoder::open(c);
  if (auto* err = std::get_if<std::string>(&r)) throw std::runtime_error("open failed: " + *err);
  return std::move(std::get<Encoder>(r));
}

x264_param_t params_ok(const EncoderConfig& c) {
  auto r = encoder::make_params(c);
  if (auto* err = std::get_if<std::string>(&r)) throw std::runtime_error(*err);
  return std::get<x264_param_t>(r);
}

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(std::span<const uint8_t> au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

// ---------------------------------------------------------------------------
// Parameters

TEST(EncoderParams, FixedLowLatencySettings) {
  ScopedEnv info("QORL_X264_INFO", std::nullopt);
  ScopedEnv mbinfo("QORL_NO_MBINFO", std::nullopt);
  EncoderConfig c = config_of(1920, 272);
  c.fps = 50;
  c.crf = 21.5f;
  const x264_param_t p = params_ok(c);
  EXPECT_EQ(p.i_width, 1920);
  EXPECT_EQ(p.i_height, 272);
  EXPECT_EQ(p.i_csp, X264_CSP_I420);
  EXPECT_EQ(p.i_fps_num, 50u);
  EXPECT_EQ(p.i_fps_den, 1u);
  EXPECT_EQ(p.i_timebase_num, 1u);
  EXPECT_EQ(p.i_timebase_den, 1000u);
  EXPECT_EQ(p.b_vfr_input, 0);
  EXPECT_EQ(p.i_keyint_max, 1073741824);
  EXPECT_EQ(p.i_keyint_min, 1);
  EXPECT_EQ(p.i_scenecut_threshold, 0);
  EXPECT_EQ(p.b_intra_refresh, 0);
  EXPECT_EQ(p.i_bframe, 0);
  EXPECT_EQ(p.b_annexb, 1);
  EXPECT_EQ(p.b_aud, 0);
  EXPECT_EQ(p.b_repeat_headers, 1);
  EXPECT_EQ(p.i_log_level, X264_LOG_WARNING);
  EXPECT_EQ(p.rc.i_rc_method, X264_RC_CRF);
  EXPECT_FLOAT_EQ(p.rc.f_rf_constant, 21.5f);
  EXPECT_EQ(p.rc.i_lookahead, 0);
  EXPECT_EQ(p.analyse.i_me_method, X264_ME_UMH);
  EXPECT_EQ(p.analyse.i_me_range, 64);
  EXPECT_EQ(p.analyse.b_mb_info, 1);
  EXPECT_EQ(p.i_sync_lookahead, 0);
  EXPECT_EQ(p.rc.b_mb_tree, 0);
  EXPECT_EQ(p.vui.b_fullrange, 0);
  EXPECT_EQ(p.vui.i_colorprim, 1);
  EXPECT_EQ(p.vui.i_transfer, 13);
  EXPECT_EQ(p.vui.i_colmatrix, 6);
}

TEST(EncoderParams, VbvTable) {
  // A preset without VBV of its own, so "untouched" shows as 0.
  struct Case {
    uint32_t max_kbps, fps;
    int want_max, want_buffer;
  };
  const Case cases[] = {
      {30000, 60, 30000, 625},  // ceil(150000 / 240)
      {8000, 60, 8000, 167},    // ceil(40000 / 240) = 166.67 -> 167
      {12000, 60, 12000, 250},  // exact
      {1000, 0, 1000, 1250},    // fps 0 counts as 1
      {1, 240, 1, 1},           // at least 1
      {0, 60, 0, 0},            // no VBV settings at all
  };
  for (const Case& c : cases) {
    EncoderConfig ec = config_of(640, 368);
    ec.max_kbps = c.max_kbps;
    ec.fps = c.fps;
    const x264_param_t p = params_ok(ec);
    EXPECT_EQ(p.rc.i_vbv_max_bitrate, c.want_max) << c.max_kbps << " kbps at " << c.fps;
    EXPECT_EQ(p.rc.i_vbv_buffer_size, c.want_buffer) << c.max_kbps << " kbps at " << c.fps;
  }
  EXPECT_EQ(encoder::vbv_buffer(30000, 60), 625u);
  EXPECT_EQ(encoder::vbv_buffer(4294967295u, 1), 4294967295u);  // 5 x max / 4 saturates
}

TEST(EncoderParams, ThreadsTable) {
  struct Case {
    uint32_t threads;
    int sliced, slices;
  };
  for (const Case& c : {Case{1, 0, 1}, Case{2, 1, 2}, Case{3, 1, 3}, Case{8, 1, 8}}) {
    EncoderConfig ec = config_of(640, 368);
    ec.threads = c.threads;
    const x264_param_t p = params_ok(ec);
    EXPECT_EQ(p.i_threads, int(c.threads));
    EXPECT_EQ(p.b_sliced_threads, c.sliced) << c.threads;
    EXPECT_EQ(p.i_slice_count, c.slices) << c.threads;
  }
  // The open encoder runs what it was asked for.
  EncoderConfig ec = config_of(640, 368);
  ec.threads = 3;
  Encoder e = open_ok(ec);
  const x264_param_t now = e.current_params();
  EXPECT_EQ(now.i_threads, 3);
  EXPECT_EQ(now.b_sliced_threads, 1);
}

TEST(EncoderParams, EnvironmentSwitchesTable) {
  struct Case {
    std::optional<std::string> x264_info, no_mbinfo;
    int log_level, mb_info;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, X264_LOG_WARNING, 1},
      {"", std::nullopt, X264_LOG_INFO, 1},
      {"1", std::nullopt, X264_LOG_INFO, 1},
      {"debug", std::nullopt, X264_LOG_DEBUG, 1},
      {"DEBUG", std::nullopt, X264_LOG_INFO, 1},
      {std::nullopt, "", X264_LOG_WARNING, 0},  // set to the empty text still counts
      {std::nullopt, "0", X264_LOG_WARNING, 0},
      {"\xff", std::nullopt, X264_LOG_WARNING, 1},  // bytes that are not text count as unset
      {std::nullopt, "\xff", X264_LOG_WARNING, 1},
  };
  for (const Case& c : cases) {
    ScopedEnv info("QORL_X264_INFO", c.x264_info);
    ScopedEnv mbinfo("QORL_NO_MBINFO", c.no_mbinfo);
    const x264_param_t p = params_ok(config_of(640, 368));
    EXPECT_EQ(p.i_log_level, c.log_level) << c.x264_info.value_or("(unset)");
    EXPECT_EQ(p.analyse.b_mb_info, c.mb_info) << c.no_mbinfo.value_or("(unset)");
  }
}

TEST(EncoderOpen, BadPresetGivesItsName) {
  for (const std::string preset : {"warpspeed", "fastest", "ultra fast"}) {
    EncoderConfig c = config_of(640, 368);
    c.preset = preset;
    auto r = Encoder::open(c);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << preset;
    EXPECT_EQ(std::get<std::string>(r), "bad x264 preset " + preset);
  }
  video::VideoConfig vc;
  vc.preset = "nonesuch";
  auto s = video::make_stripe(vc, 640, 0, 368, 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(s));
  EXPECT_EQ(std::get<std::string>(s), "bad x264 preset nonesuch");
}

TEST(EncoderOpen, RefusedParametersFail) {
  // x264 refuses a picture without pixels.
  auto r = [] {
    X264ErrorPath x264_error;
    return Encoder::open(config_of(0, 0));
  }();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "x264_encoder_open failed");
}

TEST(EncoderOpen, KeepsWhatItOpenedWith) {
  EncoderConfig c = config_of(640, 368);
  c.preset = "veryfast";
  Encoder e = open_ok(c);
  EXPECT_TRUE(e.handle);
  EXPECT_EQ(e.last_pts, 0);
  EXPECT_EQ(e.width, 640u);
  EXPECT_EQ(e.height, 368u);
  EXPECT_EQ(e.picture.img.i_csp, X264_CSP_I420);
  EXPECT_EQ(e.picture.img.i_plane, 3);
  EXPECT_EQ(e.param.i_width, 640);
  EXPECT_EQ(e.macroblocks(), 40u * 23u);
  EXPECT_EQ(e.delayed_frames(), 0);
}

// ---------------------------------------------------------------------------
// Encoding

TEST(EncoderEncode, KeyframesExactlyWhereForcedWithHeadersAndColourTags) {
  TempDir dir;
  Screen screen(640, 360);
  Encoder e = open_ok(config_of(640, 360));
  const std::set<int> forced = {0, 9, 10, 27};
  const int frames = 40;
  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < frames; ++i) {
    if (i > 0) screen.step(i);
    std::vector<uint8_t> out;
    auto r = e.encode(planes_of(screen.frame()), i * 16, forced.count(i) != 0, std::nullopt, out);
    ASSERT_TRUE(std::holds_alternative<EncodeInfo>(r)) << std::get<std::string>(r);
    const EncodeInfo info = std::get<EncodeInfo>(r);
    EXPECT_EQ(info.keyframe, forced.count(i) != 0) << "frame " << i;
    ASSERT_TRUE(info.qp.has_value());
    EXPECT_GT(*info.qp, 0.0f);
    EXPECT_GT(info.crf_avg, 0.0f);

    // SPS and PPS lead every keyframe, before its first slice; ordinary
    // pictures carry none.
    const std::vector<int> types = nal_types(out);
    const auto first_slice = std::find_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
    ASSERT_NE(first_slice, types.end()) << "frame " << i;
    const bool sps = std::find(types.begin(), first_slice, 7) != first_slice;
    const bool pps = std::find(types.begin(), first_slice, 8) != first_slice;
    EXPECT_EQ(sps && pps, info.keyframe) << "frame " << i;
    EXPECT_EQ(*first_slice, info.keyframe ? 5 : 1) << "frame " << i;
    units.push_back(std::move(out));
  }

  const std::string path = dir.file("key.h264");
  write_file(path, units);
  EXPECT_EQ(strict_decode(path), "");

  const auto probed = probe_frames(path);
  ASSERT_EQ(probed.size(), size_t(frames));
  for (int i = 0; i < frames; ++i) {
    const auto& f = probed[i];
    EXPECT_EQ(f.at("key_frame"), forced.count(i) ? "1" : "0") << "frame " << i;
    EXPECT_EQ(f.at("pict_type"), forced.count(i) ? "I" : "P") << "frame " << i;
    EXPECT_EQ(f.at("color_range"), "tv");
    EXPECT_EQ(f.at("color_primaries"), "bt709");
    EXPECT_EQ(f.at("color_transfer"), "iec61966-2-1");
    EXPECT_EQ(f.at("color_space"), "smpte170m");
  }

  // A viewer can start at any keyframe: the stream from there decodes alone.
  for (int k : forced) {
    if (k == 0) continue;
    const std::string tail = dir.file("from" + std::to_string(k) + ".h264");
    write_file(tail, std::vector<std::vector<uint8_t>>(units.begin() + k, units.end()));
    EXPECT_EQ(strict_decode(tail), "") << "from keyframe " << k;
    const auto from = probe_frames(tail);
    ASSERT_EQ(from.size(), size_t(frames - k));
    EXPECT_EQ(from[0].at("key_frame"), "1");
  }
}

TEST(EncoderEncode, AppendsToTheCallersBuffer) {
  Screen screen(320, 192);
  Encoder e = open_ok(config_of(320, 192));
  std::vector<uint8_t> out = {0xAA, 0xBB};
  auto r = e.encode(planes_of(screen.frame()), 1, true, std::nullopt, out);
  ASSERT_TRUE(std::holds_alternative<EncodeInfo>(r));
  ASSERT_GT(out.size(), 6u);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[1], 0xBB);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 0);
  // Nothing borrowed stays behind in the input picture.
  EXPECT_EQ(e.picture.img.plane[0], nullptr);
  EXPECT_EQ(e.picture.prop.mb_info, nullptr);
}

TEST(EncoderEncode, PtsStrictlyIncrease) {
  ScopedEnv marker("QORL_DEBUG_MARKER", "1");
  Screen screen(320, 192);
  Encoder e = open_ok(config_of(320, 192));
  LogCapture log("qorl::encoder");
  struct Step {
    int64_t given, sent;
  };
  // Same millisecond twice, then a step back, then a jump forward.
  const Step steps[] = {{100, 100}, {100, 101}, {50, 102}, {-5, 103}, {500, 500}};
  for (const Step& s : steps) {
    std::vector<uint8_t> out;
    auto r = e.encode(planes_of(screen.frame()), s.given, false, std::nullopt, out);
    ASSERT_TRUE(std::holds_alternative<EncodeInfo>(r));
    EXPECT_EQ(e.last_pts, s.sent) << "given " << s.given;
  }
  ASSERT_EQ(log.sink->lines.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    const std::string& line = log.sink->lines[i].second;
    int bytes = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "x264 out %d", &bytes), 1) << line;
    EXPECT_GT(bytes, 0);
    EXPECT_EQ(line, "x264 out " + std::to_string(bytes) + " bytes, delayed 0, pts in " +
                        std::to_string(steps[i].sent) + " out " + std::to_string(steps[i].sent));
    EXPECT_EQ(log.sink->lines[i].first, spdlog::level::info);
  }

  // The first picture of a fresh encoder is max(1, given).
  Encoder fresh = open_ok(config_of(320, 192));
  std::vector<uint8_t> out;
  ASSERT_TRUE(std::holds_alternative<EncodeInfo>(fresh.encode(planes_of(screen.frame()), 0, false, std::nullopt, out)));
  EXPECT_EQ(fresh.last_pts, 1);
}

TEST(EncoderEncode, NoDebugLineWithoutTheMarker) {
  ScopedEnv marker("QORL_DEBUG_MARKER", std::nullopt);
  Screen screen(320, 192);
  Encoder e = open_ok(config_of(320, 192));
  LogCapture log("qorl::encoder");
  std::vector<uint8_t> out;
  ASSERT_TRUE(std::holds_alternative<EncodeInfo>(e.encode(planes_of(screen.frame()), 1, false, std::nullopt, out)));
  EXPECT_TRUE(log.sink->lines.empty());
}

TEST(EncoderEncode, LiveReconfigureShowsInTheEncodersParameters) {
  Screen screen(640, 368);
  Encoder e = open_ok(config_of(640, 368));
  std::vector<uint8_t> out;
  ASSERT_TRUE(std::holds_alternative<EncodeInfo>(e.encode(planes_of(screen.frame()), 1, false, std::nullopt, out)));
  EXPECT_EQ(e.current_params().rc.i_vbv_max_bitrate, 30000);

  e.param.rc.i_vbv_max_bitrate = 12000;
  e.param.rc.i_vbv_buffer_size = int(encoder::vbv_buffer(12000, 60));
  e.param.rc.f_rf_constant = 18;
  EXPECT_EQ(e.reconfigure(), 0);
  screen.step(1);
  ASSERT_TRUE(std::holds_alternative<EncodeInfo>(e.encode(planes_of(screen.frame()), 2, false, std::nullopt, out)));
  const x264_param_t now = e.current_params();
  EXPECT_EQ(now.rc.i_vbv_max_bitrate, 12000);
  EXPECT_EQ(now.rc.i_vbv_buffer_size, 250);
  EXPECT_FLOAT_EQ(now.rc.f_rf_constant, 18.0f);
}

TEST(EncoderEncode, BadInputIsAnErrorNotACrash) {
  Screen screen(320, 192);
  Encoder e = open_ok(config_of(320, 192));
  std::vector<uint8_t> out;

  encoder::Planes short_y = planes_of(screen.frame());
  short_y.y = short_y.y.first(320 * 100);
  auto r = e.encode(short_y, 1, false, std::nullopt, out);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "picture planes too small for 320x192");

  std::vector<uint8_t> hints(10, 1);
  r = e.encode(planes_of(screen.frame()), 2, false, std::span<uint8_t>(hints), out);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "hint array has 10 bytes for 240 macroblocks");
  EXPECT_TRUE(out.empty());

  // x264 itself refusing a picture (an unknown colour space) fails the
  // encode; the encoder stays usable.
  e.picture.img.i_csp = X264_CSP_NONE;
  {
    X264ErrorPath x264_error;
    r = e.encode(planes_of(screen.frame()), 3, false, std::nullopt, out);
  }
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "x264_encoder_encode failed");
  EXPECT_TRUE(out.empty());
  e.picture.img.i_csp = X264_CSP_I420;
  r = e.encode(planes_of(screen.frame()), 4, false, std::nullopt, out);
  ASSERT_TRUE(std::holds_alternative<EncodeInfo>(r));
  EXPECT_TRUE(std::get<EncodeInfo>(r).keyframe);
  EXPECT_FALSE(out.empty());
}

TEST(EncoderEncode, NothingOutReportsNothingAndAppendsNothing) {
  Screen screen(320, 192);
  Encoder e = open_ok(config_of(320, 192));
  e.handle = delaying_handle(320, 192);
  ASSERT_TRUE(e.handle);
  std::vector<uint8_t> out = {1, 2, 3};
  auto r = e.encode(planes_of(screen.frame()), 1, false, std::nullopt, out);
  ASSERT_TRUE(std::holds_alternative<EncodeInfo>(r));
  EXPECT_EQ(std::get<EncodeInfo>(r), (EncodeInfo{std::nullopt, 0.0f, false}));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_GT(e.delayed_frames(), 0);
}

// Frame B differs from A in a block that the hints call unchanged.
struct HintCase {
  bool pass_hints;
  bool no_mbinfo_env;
  bool expect_skipped;
};

TEST(EncoderEncode, ConstantHintsLetX264SkipMacroblocks) {
  const uint32_t w = 640, h = 368, cols = w / 16, rows = h / 16;
  Screen screen(w, h);
  const convert::I420 a = screen.frame();
  convert::I420 b = a;
  // A bright checkered block over macroblock rows 6..9, columns 8..15.
  for (uint32_t y = 6 * 16; y < 10 * 16; ++y) {
    for (uint32_t x = 8 * 16; x < 16 * 16; ++x) b.y[y * w + x] = ((x / 4 + y / 4) % 2) ? 235 : 20;
  }
  std::vector<uint8_t> all_constant(size_t{cols} * rows, X264_MBINFO_CONSTANT);

  const HintCase cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (const HintCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hints " << c.pass_hints << " QORL_NO_MBINFO " << c.no_mbinfo_env);
    ScopedEnv env("QORL_NO_MBINFO", c.no_mbinfo_env ? std::optional<std::string>("") : std::nullopt);
    TempDir dir;
    Encoder e = open_ok(config_of(w, h));
    std::vector<std::vector<uint8_t>> units(2);
    ASSERT_TRUE(std::holds_alternative<EncodeInfo>(e.encode(planes_of(a), 1, true, std::nullopt, units[0])));
    std::vector<uint8_t> hints = all_constant;
    auto hint_arg = c.pass_hints ? std::optional<std::span<uint8_t>>(hints) : std::nullopt;
    ASSERT_TRUE(std::holds_alternative<EncodeInfo>(e.encode(planes_of(b), 2, false, hint_arg, units[1])));
    const std::string path = dir.file("hints.h264");
    write_file(path, units);
    ASSERT_EQ(strict_decode(path), "");

    DecodedFrames dec(path);
    std::vector<uint8_t> pic(frame_bytes(w, h));
    ASSERT_TRUE(dec.read(pic));
    ASSERT_TRUE(dec.read(pic));
    double diff_b = 0;
    for (uint32_t y = 6 * 16; y < 10 * 16; ++y) {
      for (uint32_t x = 8 * 16; x < 16 * 16; ++x) diff_b += std::abs(int(pic[y * w + x]) - int(b.y[y * w + x]));
    }
    diff_b /= 64.0 * 128.0;
    if (c.expect_skipped) {
      EXPECT_GT(diff_b, 40.0) << "the block was encoded although hinted constant";
    } else {
      EXPECT_LT(diff_b, 10.0) << "the block was skipped";
    }
  }
}

}  // namespace
