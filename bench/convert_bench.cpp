// NV12 to I420 against its two anchors, measured side by side in one run:
// memcpy of the same bytes (the floor: the conversion is a copy plus a byte
// split) and libyuv's NV12ToI420 (what a well-tuned library does). The three
// take turns within every repetition, in a rotating order, so drift in clock
// speed or cache state hits them alike; each figure is a median.
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "video/convert.h"

namespace {

using qorl::convert::I420;
using qorl::convert::Nv12;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds per call, over `batch` calls so that a small band's few
// microseconds are not lost in the clock's own cost.
template <class F>
double time_ms(F&& f, int batch) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i) f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / batch;
}

struct Band {
  const char* name;
  uint32_t first, end;
  uint64_t threads;
};

void run(const Band& band, uint32_t width, uint32_t height, int reps) {
  const uint32_t cw = I420::chroma_width(width);
  const uint32_t ch = I420::chroma_height(height);
  std::mt19937 rng(1);
  std::vector<uint8_t> y(size_t{width} * height), uv(size_t{2} * cw * ch);
  for (auto& b : y) b = static_cast<uint8_t>(rng());
  for (auto& b : uv) b = static_cast<uint8_t>(rng());
  const Nv12 source{y, width, uv, 2 * size_t{cw}, width, height};

  I420 ours(width, height), theirs(width, height);
  std::vector<uint8_t> copy_y(y.size()), copy_uv(uv.size());

  const uint32_t rows = band.end - band.first;
  const uint32_t c0 = band.first / 2, c1 = band.end / 2;
  const size_t luma_bytes = size_t{rows} * width;
  const size_t chroma_bytes = size_t{c1 - c0} * 2 * cw;

  auto convert = [&] {
    if (qorl::convert::convert_nv12_band(source, ours, band.first, band.end, band.threads) !=
        qorl::convert::Result::converted)
      std::abort();
  };
  auto memcpy_same = [&] {
    std::memcpy(copy_y.data() + size_t{band.first} * width, y.data() + size_t{band.first} * width, luma_bytes);
    std::memcpy(copy_uv.data() + size_t{c0} * 2 * cw, uv.data() + size_t{c0} * 2 * cw, chroma_bytes);
  };
  auto libyuv = [&] {
    libyuv::NV12ToI420(y.data() + size_t{band.first} * width, static_cast<int>(width),
                       uv.data() + size_t{c0} * 2 * cw, static_cast<int>(2 * cw),
                       theirs.y.data() + size_t{band.first} * width, static_cast<int>(width),
                       theirs.u.data() + size_t{c0} * cw, static_cast<int>(cw),
                       theirs.v.data() + size_t{c0} * cw, static_cast<int>(cw), static_cast<int>(width),
                       static_cast<int>(rows));
  };

  for (int i = 0; i < 5; ++i) {  // warm caches, page in the targets, start the clocks up
    convert();
    memcpy_same();
    libyuv();
  }
  // Batches of about 0.2 ms each; a threaded run is always timed alone, as
  // the capture loop meets it.
  const double once = time_ms(libyuv, 1);
  const int batch = band.threads > 1 && rows >= 128 ? 1 : std::clamp(static_cast<int>(0.2 / once), 1, 1000);
  std::vector<double> t_conv, t_copy, t_yuv;
  for (int i = 0; i < reps; ++i) {
    for (int k = 0; k < 3; ++k) switch ((i + k) % 3) {
        case 0:
          t_conv.push_back(time_ms(convert, batch));
          break;
        case 1:
          t_copy.push_back(time_ms(memcpy_same, batch));
          break;
        default:
          t_yuv.push_back(time_ms(libyuv, batch));
      }
  }
  const bool same = ours.y == theirs.y && ours.u == theirs.u && ours.v == theirs.v;

  const double conv = median(t_conv), copy = median(t_copy), yuv = median(t_yuv);
  const std::string threads = band.threads == 1 ? "1 thread" : std::to_string(band.threads) + " threads";
  std::printf(
      "convert %ux%u %s (rows %u-%u, %s): %.4f ms; memcpy %.4f ms; ratio %.2f (target <= 1.2); "
      "libyuv %.4f ms; ratio %.2f (target <= 1.0)%s\n",
      width, height, band.name, band.first, band.end, threads.c_str(), conv, copy, conv / copy, yuv, conv / yuv,
      same ? "" : "; OUTPUT DIFFERS FROM LIBYUV");
}

}  // namespace

void bench::convert(bool quick) {
  const int reps = quick ? 31 : 301;
  const uint32_t width = 1920, height = 1080;
  // The full frame on one thread is the like-for-like comparison (memcpy and
  // libyuv are single-threaded); on 4 threads it is what the capture loop
  // does by default. The small band (one 64-row stripe of damage) always
  // runs inline.
  const Band bands[] = {
      {"full", 0, height, 1},
      {"full", 0, height, 4},
      {"small band", 512, 576, 4},
  };
  for (const Band& b : bands) run(b, width, height, reps);
}
