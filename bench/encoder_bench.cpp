// The stripe encoders against their anchors, measured side by side in one
// run on screen-like 1920x1080 pictures (text on a flat background beside a
// photo-like gradient):
//   - our wrapper against plain libx264 opened with the same parameters and
//     fed the same frames (the wrapper's own cost: plane set-up, pts, output
//     append);
//   - x264 with the unchanged-macroblock hints against x264 without, on a
//     one-glyph change (what the hints buy);
//   - the wall time of a one-glyph change with 4 stripes against 1 stripe,
//     through the stripe threads as the encode thread drives them.
// The contenders take turns within every repetition, in alternating order;
// each figure is a median over the repetitions.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "bench.h"
#include "video/convert.h"
#include "video/encoder.h"
#include "video/stripes.h"
#include "video/video_config.h"

namespace {

using namespace qorl;
using Clock = std::chrono::steady_clock;
using convert::I420;

constexpr uint32_t kW = 1920, kH = 1080;
constexpr uint32_t kCellW = 10, kCellH = 20, kLeft = 24, kTop = 16;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A desktop picture that can be typed into and scrolled. `map` collects the
// macroblocks touched since it was last cleared.
struct Desk {
  I420 frame{kW, kH};
  std::vector<uint8_t> map;
  uint32_t cols = 120, rows = (kH - kTop) / kCellH;
  uint32_t cursor_row = 0, cursor_col = 0;
  uint64_t typed = 0;

  Desk() {
    map.assign(size_t{(kW + 15) / 16} * ((kH + 15) / 16), 0);
    std::fill(frame.y.begin(), frame.y.end(), 232);
    const uint32_t x0 = 1320, x1 = 1880, y0 = 120, y1 = 720;
    for (uint32_t y = y0; y < y1; ++y) {
      for (uint32_t x = x0; x < x1; ++x) {
        const double v = 70 + 0.15 * (x - x0) + 40 * std::sin(x / 37.0) * std::cos(y / 53.0) + double(mix(y * 4096 + x) % 7);
        frame.y[size_t{y} * kW + x] = static_cast<uint8_t>(std::clamp(v, 16.0, 235.0));
      }
    }
    for (uint32_t r = 0; r + 3 < rows; ++r) {
      const uint64_t len = mix(r) % 7 == 0 ? 0 : 30 + mix(r + 1000) % 80;
      for (uint32_t c = 0; c < len; ++c) glyph_at(r, c, mix(r * 131 + c) % 6 == 0 ? 0 : 1 + mix(r * 977 + c) % 94);
    }
    cursor_row = rows - 3;
    std::fill(map.begin(), map.end(), 0);
  }

  void glyph_at(uint32_t row, uint32_t col, uint64_t id) {
    const uint32_t gx = kLeft + col * kCellW, gy = kTop + row * kCellH;
    for (uint32_t y = 0; y < kCellH; ++y) {
      std::memset(&frame.y[size_t{gy + y} * kW + gx], 232, kCellW);
    }
    if (id != 0) {
      const uint64_t bits = mix(id * 7919);
      for (int s = 0; s < 8; ++s) {
        if (((bits >> s) & 1) == 0 && s > 1) continue;
        for (uint32_t t = 0; t < 10; ++t) {
          const uint32_t x = s < 3 ? 1 + 2 * s : (s < 6 ? 1 + t / 2 : 1 + t / 3);
          const uint32_t y = s < 3 ? 6 + t : (s < 6 ? 6 + 4 * (s - 3) : 6 + t);
          frame.y[size_t{gy + y} * kW + gx + x] = 48;
        }
      }
    }
    for (uint32_t my = gy / 16; my <= (gy + kCellH - 1) / 16; ++my) {
      for (uint32_t mx = gx / 16; mx <= (gx + kCellW - 1) / 16; ++mx) map[size_t{my} * ((kW + 15) / 16) + mx] = 1;
    }
  }

  // Types one glyph at the cursor; gives its row span.
  std::pair<uint32_t, uint32_t> type() {
    typed = mix(typed + 1);
    const uint32_t row = cursor_row;
    glyph_at(row, cursor_col, typed % 6 == 0 ? 0 : 1 + typed % 94);
    if (++cursor_col >= cols) {
      cursor_col = 0;
      scroll();
    }
    return {kTop + row * kCellH, kTop + (row + 1) * kCellH};
  }

  // Moves the text up by one line.
  void scroll() {
    const uint32_t y0 = kTop, y1 = kTop + rows * kCellH, w = kLeft + cols * kCellW;
    for (uint32_t y = y0; y + kCellH < y1; ++y) {
      std::memcpy(&frame.y[size_t{y} * kW], &frame.y[size_t{y + kCellH} * kW], w);
    }
    for (uint32_t y = y1 - kCellH; y < y1; ++y) std::memset(&frame.y[size_t{y} * kW], 232, w);
    for (uint32_t my = y0 / 16; my <= (y1 - 1) / 16; ++my) {
      for (uint32_t mx = 0; mx <= (w - 1) / 16; ++mx) map[size_t{my} * ((kW + 15) / 16) + mx] = 1;
    }
  }
};

encoder::Planes planes_of(const I420& f) {
  const size_t cw = I420::chroma_width(f.width);
  return {f.y, f.u, f.v, f.width, cw};
}

// The pipeline encodes from a buffer the conversion has just written, so
// every contender gets its picture copied in (outside the clock) right
// before its encode, never straight from a cold frame store.
void stage(const I420& from, I420& to) {
  std::memcpy(to.y.data(), from.y.data(), from.y.size());
  std::memcpy(to.u.data(), from.u.data(), from.u.size());
  std::memcpy(to.v.data(), from.v.data(), from.v.size());
}

encoder::EncoderConfig config() {
  const video::VideoConfig vc;
  encoder::EncoderConfig c;
  c.preset = vc.preset;
  c.width = kW;
  c.height = kH;
  c.fps = vc.framerate;
  c.threads = 1;
  c.crf = vc.crf;
  c.max_kbps = vc.max_kbps;
  return c;
}

encoder::Encoder open_ours() {
  auto r = encoder::Encoder::open(config());
  if (auto* err = std::get_if<std::string>(&r)) {
    std::fprintf(stderr, "encoder: %s\n", err->c_str());
    std::abort();
  }
  return std::move(std::get<encoder::Encoder>(r));
}

// Typing with a scroll every 30th frame: what a terminal or editor shows.
std::vector<I420> typing_frames(int n) {
  Desk desk;
  std::vector<I420> frames;
  frames.push_back(desk.frame);
  for (int i = 1; i < n; ++i) {
    if (i % 30 == 0) {
      desk.scroll();
    } else {
      desk.type();
    }
    frames.push_back(desk.frame);
  }
  return frames;
}

// Milliseconds per frame encoding `frames` with the wrapper.
double run_ours(const std::vector<I420>& frames) {
  encoder::Encoder e = open_ours();
  std::vector<uint8_t> out;
  out.reserve(1 << 20);
  I420 staging(kW, kH);
  double total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    out.clear();
    stage(frames[i], staging);
    const auto t0 = Clock::now();
    auto r = e.encode(planes_of(staging), int64_t(i) * 16, i == 0, std::nullopt, out);
    total += ms_since(t0);
    if (!std::holds_alternative<encoder::EncodeInfo>(r)) std::abort();
  }
  return total / frames.size();
}

// The same with libx264 alone: the same parameter block, x264's own picture
// (filled before the clock starts), the output copied out as a caller would.
double run_plain(const std::vector<I420>& frames) {
  x264_param_t p = std::get<x264_param_t>(encoder::make_params(config()));
  encoder::Handle h(x264_encoder_open(&p));
  auto pic = encoder::OwnedPicture::alloc(X264_CSP_I420, kW, kH);
  if (!h || !pic) std::abort();
  std::vector<uint8_t> out(1 << 22);
  const size_t cw = I420::chroma_width(kW), ch = I420::chroma_height(kH);
  double total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::memcpy((*pic)->img.plane[0], frames[i].y.data(), frames[i].y.size());
    std::memcpy((*pic)->img.plane[1], frames[i].u.data(), cw * ch);
    std::memcpy((*pic)->img.plane[2], frames[i].v.data(), cw * ch);
    (*pic)->i_type = i == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    (*pic)->i_pts = i == 0 ? 1 : int64_t(i) * 16;
    x264_picture_t pic_out;
    x264_nal_t* nals = nullptr;
    int n = 0;
    const auto t0 = Clock::now();
    const int size = x264_encoder_encode(h.get(), &nals, &n, pic->get(), &pic_out);
    if (size > 0) std::memcpy(out.data(), nals[0].p_payload, std::min<size_t>(size, out.size()));
    total += ms_since(t0);
    if (size < 0) std::abort();
  }
  return total / frames.size();
}

void wrapper_vs_plain(bool quick) {
  const int n = quick ? 30 : 90, reps = quick ? 5 : 15;
  const std::vector<I420> frames = typing_frames(n);
  std::vector<double> ours, plain;
  for (int r = 0; r < reps; ++r) {
    if (r % 2 == 0) {
      ours.push_back(run_ours(frames));
      plain.push_back(run_plain(frames));
    } else {
      plain.push_back(run_plain(frames));
      ours.push_back(run_ours(frames));
    }
  }
  const double o = median(ours), p = median(plain);
  std::printf("encoder %ux%u typing+scroll, %d frames: ours %.3f ms/frame; plain libx264 %.3f ms/frame; "
              "ratio %.3f (target <= 1.05)\n",
              kW, kH, n, o, p, o / p);
}

// One-glyph changes after a keyframe, each with its changed macroblocks.
struct GlyphRun {
  I420 base;
  std::vector<I420> frames;
  std::vector<std::vector<uint8_t>> maps;
  std::vector<std::pair<uint32_t, uint32_t>> rows;  // damaged rows of each
};

GlyphRun glyph_frames(int n) {
  Desk desk;
  GlyphRun run{desk.frame, {}, {}, {}};
  for (int i = 0; i < n; ++i) {
    std::fill(desk.map.begin(), desk.map.end(), 0);
    run.rows.push_back(desk.type());
    run.frames.push_back(desk.frame);
    run.maps.push_back(desk.map);
  }
  return run;
}

double run_hints(const GlyphRun& run, bool hints_on) {
  encoder::Encoder e = open_ours();
  std::vector<uint8_t> out;
  out.reserve(1 << 20);
  if (!std::holds_alternative<encoder::EncodeInfo>(e.encode(planes_of(run.base), 1, true, std::nullopt, out))) {
    std::abort();
  }
  std::vector<uint8_t> hints(e.macroblocks());
  I420 staging(kW, kH);
  double total = 0;
  for (size_t i = 0; i < run.frames.size(); ++i) {
    out.clear();
    stage(run.frames[i], staging);
    for (size_t k = 0; k < hints.size(); ++k) hints[k] = run.maps[i][k] == 0 ? X264_MBINFO_CONSTANT : 0;
    std::optional<std::span<uint8_t>> h;
    if (hints_on) h = std::span<uint8_t>(hints);
    const auto t0 = Clock::now();
    auto r = e.encode(planes_of(staging), int64_t(i + 1) * 16, false, h, out);
    total += ms_since(t0);
    if (!std::holds_alternative<encoder::EncodeInfo>(r)) std::abort();
  }
  return total / run.frames.size();
}

void hints_on_off(bool quick) {
  const int n = quick ? 20 : 60, reps = quick ? 5 : 15;
  const GlyphRun run = glyph_frames(n);
  std::vector<double> on, off;
  for (int r = 0; r < reps; ++r) {
    if (r % 2 == 0) {
      on.push_back(run_hints(run, true));
      off.push_back(run_hints(run, false));
    } else {
      off.push_back(run_hints(run, false));
      on.push_back(run_hints(run, true));
    }
  }
  const double a = median(on), b = median(off);
  std::printf("encoder %ux%u one-glyph change: hints on %.3f ms; hints off %.3f ms; ratio %.3f (target <= 0.9)\n", kW,
              kH, a, b, a / b);
}

// The stripe layout the pipeline makes: equal heights, multiples of 16.
std::vector<std::pair<uint64_t, uint64_t>> layout(uint32_t n) {
  const uint64_t h = (kH / n + 15) / 16 * 16;
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t y = 0; y < kH; y += h) out.emplace_back(y, std::min<uint64_t>(h, kH - y));
  return out;
}

void answer(chan::Receiver<video::StripeAnswer>& rx) {
  std::optional<video::StripeAnswer> a = rx.recv();
  if (!a || !a->encoded) std::abort();
}

// Wall time of one-glyph frames through `n` stripe threads: from handing
// the dirty stripes their jobs until every one has answered.
double run_stripes(const GlyphRun& run, uint32_t n) {
  const video::VideoConfig vc;
  const auto rows = layout(n);
  std::vector<video::Stripe> stripes;
  for (auto [y, h] : rows) {
    auto s = video::make_stripe(vc, kW, y, h, rows.size());
    if (!std::holds_alternative<video::Stripe>(s)) std::abort();
    stripes.push_back(std::move(std::get<video::Stripe>(s)));
  }
  auto [tx, rx] = chan::unbounded<video::StripeAnswer>();
  video::StripeSet set(std::move(stripes), tx, false);
  // The encode thread's per-stripe rate at the controller's starting target.
  const uint64_t target = 8000;
  const uint32_t kbps = uint32_t(std::max(2 * target / rows.size(), target / rows.size() + 1));

  auto job = [&](const I420& f, int64_t pts, bool key, const std::vector<uint8_t>* map) {
    video::StripeJob j;
    j.frame = &f;
    j.pts = pts;
    j.mb_cols = (kW + 15) / 16;
    j.crf = vc.crf;
    j.kbps = kbps;
    j.force_keyframe = key;
    if (map) j.mb_map = std::make_shared<const std::vector<uint8_t>>(*map);
    return j;
  };
  for (size_t s = 0; s < rows.size(); ++s) set.send(s, job(run.base, 1, true, nullptr));
  for (size_t s = 0; s < rows.size(); ++s) answer(rx);

  I420 staging(kW, kH);
  double total = 0;
  for (size_t i = 0; i < run.frames.size(); ++i) {
    auto map = std::make_shared<const std::vector<uint8_t>>(run.maps[i]);
    stage(run.frames[i], staging);
    const auto t0 = Clock::now();
    size_t sent = 0;
    for (size_t s = 0; s < rows.size(); ++s) {
      const auto [y, h] = rows[s];
      if (y < run.rows[i].second && run.rows[i].first < y + h) {
        video::StripeJob j = job(staging, int64_t(i + 1) * 16, false, nullptr);
        j.mb_map = map;
        set.send(s, std::move(j));
        ++sent;
      }
    }
    for (size_t k = 0; k < sent; ++k) answer(rx);
    total += ms_since(t0);
  }
  return total / run.frames.size();
}

void four_vs_one(bool quick) {
  const int n = quick ? 20 : 60, reps = quick ? 5 : 15;
  const GlyphRun run = glyph_frames(n);
  std::vector<double> four, one;
  for (int r = 0; r < reps; ++r) {
    if (r % 2 == 0) {
      four.push_back(run_stripes(run, 4));
      one.push_back(run_stripes(run, 1));
    } else {
      one.push_back(run_stripes(run, 1));
      four.push_back(run_stripes(run, 4));
    }
  }
  const double a = median(four), b = median(one);
  std::printf("encoder %ux%u one-glyph change, wall time: 4 stripes %.3f ms; 1 stripe %.3f ms; ratio %.3f\n", kW, kH,
              a, b, a / b);
}

}  // namespace

void bench::encoder(bool quick) {
  wrapper_vs_plain(quick);
  hints_on_off(quick);
  four_vs_one(quick);
}
