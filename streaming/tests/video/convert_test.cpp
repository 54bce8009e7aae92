#include "video/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using qorl::convert::chunk_rows;
using qorl::convert::convert_nv12_band;
using qorl::convert::I420;
using qorl::convert::Nv12;
using qorl::convert::Result;
using qorl::convert::split_rows;

// An NV12 frame with random pixels and random padding. The planes end right
// after the last visible byte of the last row, so a read past it lands
// outside the allocation (AddressSanitizer's build catches it).
struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t y_stride = 0;
  size_t uv_stride = 0;
  std::vector<uint8_t> y;
  std::vector<uint8_t> uv;

  Frame(uint32_t w, uint32_t h, size_t y_pad, size_t uv_pad, std::mt19937& rng)
      : width(w), height(h), y_stride(w + y_pad), uv_stride(2 * size_t{I420::chroma_width(w)} + uv_pad) {
    const size_t ch = I420::chroma_height(h);
    y.resize(h == 0 ? 0 : (h - 1) * y_stride + w);
    uv.resize(ch == 0 ? 0 : (ch - 1) * uv_stride + 2 * size_t{I420::chroma_width(w)});
    for (auto& b : y) b = static_cast<uint8_t>(rng());
    for (auto& b : uv) b = static_cast<uint8_t>(rng());
  }

  Nv12 view() const { return Nv12{y, y_stride, uv, uv_stride, width, height}; }
};

// The conversion written out the plain way, one byte at a time.
void reference(const Frame& f, I420& t, uint32_t first, uint32_t end) {
  const size_t w = f.width;
  const size_t cw = I420::chroma_width(f.width);
  for (size_t r = first; r < end; ++r)
    for (size_t x = 0; x < w; ++x) t.y[r * w + x] = f.y[r * f.y_stride + x];
  if (first == end) return;
  const size_t chroma_end = end == f.height ? I420::chroma_height(f.height) : end / 2;
  for (size_t c = first / 2; c < chroma_end; ++c)
    for (size_t x = 0; x < cw; ++x) {
      t.u[c * cw + x] = f.uv[c * f.uv_stride + 2 * x];
      t.v[c * cw + x] = f.uv[c * f.uv_stride + 2 * x + 1];
    }
}

// A target whose every byte is a sentinel that no conversion writes by
// accident (the random source may hold it too, which only makes a check
// weaker at that byte, never wrong).
I420 sentinel_target(uint32_t w, uint32_t h, uint8_t sentinel = 0xa5) {
  I420 t(w, h);
  std::fill(t.y.begin(), t.y.end(), sentinel);
  std::fill(t.u.begin(), t.u.end(), sentinel);
  std::fill(t.v.begin(), t.v.end(), sentinel);
  return t;
}

void expect_same(const I420& got, const I420& want, const std::string& what) {
  EXPECT_EQ(got.width, want.width) << what;
  EXPECT_TRUE(got.y == want.y) << what << ": luma differs";
  EXPECT_TRUE(got.u == want.u) << what << ": Cb differs";
  EXPECT_TRUE(got.v == want.v) << what << ": Cr differs";
}

TEST(I420, NewBufferIsVideoRangeBlackWithCeilChromaPlanes) {
  struct Case {
    uint32_t w, h;
    size_t y, chroma;
  };
  const Case cases[] = {
      {4, 2, 8, 2},     {5, 3, 15, 6},    {1, 1, 1, 1},        {2, 2, 4, 1},           {3, 2, 6, 2},
      {2, 3, 6, 2},     {0, 5, 0, 0},     {5, 0, 0, 0},        {0, 0, 0, 0},           {1921, 1081, 1921 * 1081, 961 * 541},
      {1920, 1080, 1920 * 1080, 960 * 540},
  };
  for (const Case& c : cases) {
    const I420 b(c.w, c.h);
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(b.width, c.w);
    ASSERT_EQ(b.y.size(), c.y);
    ASSERT_EQ(b.u.size(), c.chroma);
    ASSERT_EQ(b.v.size(), c.chroma);
    EXPECT_EQ(std::count(b.y.begin(), b.y.end(), 16), static_cast<long>(c.y));
    EXPECT_EQ(std::count(b.u.begin(), b.u.end(), 128), static_cast<long>(c.chroma));
    EXPECT_EQ(std::count(b.v.begin(), b.v.end(), 128), static_cast<long>(c.chroma));
    if (c.w != 0) {
      EXPECT_EQ(b.height(), c.h);
    }
  }
  EXPECT_EQ(I420().height(), 0u);
}

TEST(ChunkRows, FollowsOneThreadPer64RowsUpToTheLimit) {
  struct Case {
    uint32_t rows;
    uint64_t most;
    std::optional<uint32_t> chunk;
  };
  const Case cases[] = {
      {100, 4, std::nullopt},  // k = 1: inline
      {127, 4, std::nullopt},  {128, 4, 64},  {130, 4, 66},  // 65 rounded up to even
      {200, 4, 68},            // k = 3: ceil(200 / 3) = 67 -> 68
      {1080, 4, 270},          {1080, 8, 136},               // k = 8: 135 rounded up to even
      {1080, 0, std::nullopt}, {1080, 1, std::nullopt},      {0, 4, std::nullopt},
      {1, 8, std::nullopt},    {4096, std::numeric_limits<uint64_t>::max(), 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_rows(c.rows, c.most), c.chunk) << c.rows << " rows, " << c.most << " threads";
  }
}

// Which chunks ran, and whether each ran on the calling thread.
std::vector<std::tuple<uint32_t, uint32_t, bool>> chunks_of(uint32_t first, uint32_t end, uint32_t chunk) {
  std::mutex m;
  std::vector<std::tuple<uint32_t, uint32_t, bool>> got;
  std::set<std::thread::id> others;
  const auto caller = std::this_thread::get_id();
  split_rows(first, end, chunk, [&](uint32_t a, uint32_t b) {
    std::lock_guard lock(m);
    got.emplace_back(a, b, std::this_thread::get_id() == caller);
    if (std::this_thread::get_id() != caller) others.insert(std::this_thread::get_id());
  });
  std::sort(got.begin(), got.end());
  size_t off_caller = 0;
  for (const auto& g : got) off_caller += !std::get<2>(g);
  EXPECT_EQ(others.size(), off_caller) << "every scoped chunk gets its own thread";
  return got;
}

TEST(SplitRows, RunsEveryChunkButTheLastOnItsOwnThread) {
  using Chunks = std::vector<std::tuple<uint32_t, uint32_t, bool>>;
  EXPECT_EQ(chunks_of(0, 200, 68), (Chunks{{0, 68, false}, {68, 136, false}, {136, 200, true}}));
  EXPECT_EQ(chunks_of(0, 130, 66), (Chunks{{0, 66, false}, {66, 130, true}}));
  EXPECT_EQ(chunks_of(0, 1080, 270),
            (Chunks{{0, 270, false}, {270, 540, false}, {540, 810, false}, {810, 1080, true}}));
  EXPECT_EQ(chunks_of(100, 240, 140), (Chunks{{100, 240, true}}));  // exactly one chunk: inline
  EXPECT_EQ(chunks_of(10, 14, 0), (Chunks{{10, 14, true}}));        // chunk 0: one chunk
  EXPECT_EQ(chunks_of(10, 10, 4), Chunks{});                        // empty: nothing runs
  EXPECT_EQ(chunks_of(20, 10, 4), Chunks{});
  EXPECT_EQ(chunks_of(std::numeric_limits<uint32_t>::max() - 5, std::numeric_limits<uint32_t>::max(), 4),
            (Chunks{{std::numeric_limits<uint32_t>::max() - 5, std::numeric_limits<uint32_t>::max() - 1, false},
                    {std::numeric_limits<uint32_t>::max() - 1, std::numeric_limits<uint32_t>::max(), true}}));
}

// Random frames, bands and thread counts against the reference. Widths
// cover the vector kernels' edges (below, at and just past 16, 32 and 64
// chroma pairs) and odd sizes; strides are packed or padded.
TEST(ConvertBand, MatchesTheReferenceAndLeavesOtherRowsAlone) {
  std::mt19937 rng(20240611);
  const uint32_t widths[] = {1, 2, 3, 5, 17, 30, 31, 32, 33, 34, 63, 64, 65, 66, 127, 129, 130, 255, 640, 1921};
  const uint32_t heights[] = {1, 2, 3, 7, 64, 129, 130, 257, 300};
  int runs = 0;
  for (uint32_t w : widths)
    for (uint32_t h : heights)
      for (int pass = 0; pass < 3; ++pass) {
        const size_t y_pad = pass == 0 ? 0 : rng() % 67;
        const size_t uv_pad = pass == 0 ? 0 : rng() % 67;
        const Frame f(w, h, y_pad, uv_pad, rng);
        uint32_t first = rng() % (h + 1);
        uint32_t end = first + rng() % (h - first + 1);
        if (pass < 2) {  // as the capture loop passes them: even, end clipped to the height
          first &= ~1u;
          end = std::min(h, (end + 1) & ~1u);
        }
        if (pass == 2 && rng() % 2) end = h;  // reach the bottom, odd heights included
        const uint64_t threads = rng() % 9;
        const std::string what = testing::PrintToString(std::make_tuple(w, h, y_pad, uv_pad, first, end, threads));

        I420 got = sentinel_target(w, h);
        I420 want = sentinel_target(w, h);
        reference(f, want, first, end);
        ASSERT_EQ(convert_nv12_band(f.view(), got, first, end, threads), Result::converted) << what;
        expect_same(got, want, what);
        ++runs;
      }
  EXPECT_EQ(runs, 20 * 9 * 3);
}

// Every thread count 0..8 on a band tall enough to split, and the same frame
// converted band by band in any order ends up as one full conversion.
TEST(ConvertBand, AnyThreadCountAndAnyBandingGiveTheSamePicture) {
  std::mt19937 rng(7);
  const Frame f(1922, 1081, 62, 30, rng);
  I420 whole = sentinel_target(f.width, f.height);
  reference(f, whole, 0, f.height);
  for (uint64_t threads = 0; threads <= 8; ++threads) {
    I420 got = sentinel_target(f.width, f.height);
    ASSERT_EQ(convert_nv12_band(f.view(), got, 0, f.height, threads), Result::converted);
    expect_same(got, whole, "threads " + std::to_string(threads));
  }
  I420 banded = sentinel_target(f.width, f.height);
  // Even bands in a scrambled order; the last reaches the odd bottom row.
  const std::pair<uint32_t, uint32_t> bands[] = {{512, 1080}, {0, 130}, {1080, 1081}, {130, 512}};
  for (const auto& [a, b] : bands) ASSERT_EQ(convert_nv12_band(f.view(), banded, a, b, 4), Result::converted);
  expect_same(banded, whole, "banded");
}

TEST(ConvertBand, BandEdgesPickTheChromaRowsTheyOwn) {
  struct Case {
    uint32_t height, first, end;
    uint32_t luma_first, luma_end, chroma_first, chroma_end;
  };
  const Case cases[] = {
      {20, 10, 14, 10, 14, 5, 7},  // chroma rows 5 and 6
      {20, 10, 13, 10, 13, 5, 6},  // chroma row 5 only: row 6 waits for luma row 13
      {20, 10, 10, 10, 10, 0, 0},  // empty
      {20, 11, 12, 11, 12, 5, 6},
      {5, 0, 5, 0, 5, 0, 3},       // the bottom of an odd height takes the last chroma row
      {5, 4, 5, 4, 5, 2, 3},
      {5, 2, 4, 2, 4, 1, 2},
      {1, 0, 1, 0, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "height " << c.height << " band " << c.first << ".." << c.end);
    std::mt19937 rng(c.height * 100 + c.first);
    const uint32_t w = 9;  // odd: 5 chroma pairs, the last from a 10th byte
    const Frame f(w, c.height, 3, 4, rng);
    I420 t = sentinel_target(w, c.height, 0);
    // Source bytes are never 0 here, so every written byte shows.
    Frame nz = f;
    for (auto& b : nz.y) b |= 1;
    for (auto& b : nz.uv) b |= 1;
    ASSERT_EQ(convert_nv12_band(nz.view(), t, c.first, c.end, 4), Result::converted);
    for (uint32_t r = 0; r < c.height; ++r) {
      const bool in = r >= c.luma_first && r < c.luma_end;
      for (uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(t.y[r * w + x], in ? nz.y[r * nz.y_stride + x] : 0) << "luma row " << r << " x " << x;
    }
    const uint32_t cw = I420::chroma_width(w);
    for (uint32_t c2 = 0; c2 < I420::chroma_height(c.height); ++c2) {
      const bool in = c2 >= c.chroma_first && c2 < c.chroma_end;
      for (uint32_t x = 0; x < cw; ++x) {
        ASSERT_EQ(t.u[c2 * cw + x], in ? nz.uv[c2 * nz.uv_stride + 2 * x] : 0) << "Cb row " << c2 << " x " << x;
        ASSERT_EQ(t.v[c2 * cw + x], in ? nz.uv[c2 * nz.uv_stride + 2 * x + 1] : 0) << "Cr row " << c2 << " x " << x;
      }
    }
  }
}

// Every broken promise is caught before a byte is written.
TEST(ConvertBand, BoundViolationsConvertNothing) {
  std::mt19937 rng(3);
  const Frame f(33, 21, 5, 6, rng);  // odd width and height: cw 17, ch 11
  struct Case {
    const char* name;
    std::function<void(Nv12&, I420&, uint32_t&, uint32_t&)> spoil;
    Result want;
  };
  const size_t huge = std::numeric_limits<size_t>::max() / 2;
  const Case cases[] = {
      {"good", [](Nv12&, I420&, uint32_t&, uint32_t&) {}, Result::converted},
      {"target narrower", [](Nv12&, I420& t, uint32_t&, uint32_t&) { t = I420(32, 21); }, Result::size_mismatch},
      {"target shorter", [](Nv12&, I420& t, uint32_t&, uint32_t&) { t = I420(33, 20); }, Result::size_mismatch},
      {"target taller", [](Nv12&, I420& t, uint32_t&, uint32_t&) { t = I420(33, 22); }, Result::size_mismatch},
      {"target width field", [](Nv12&, I420& t, uint32_t&, uint32_t&) { t.width = 32; }, Result::size_mismatch},
      {"target Cb short", [](Nv12&, I420& t, uint32_t&, uint32_t&) { t.u.pop_back(); }, Result::size_mismatch},
      {"target Cr short", [](Nv12&, I420& t, uint32_t&, uint32_t&) { t.v.pop_back(); }, Result::size_mismatch},
      {"source height", [](Nv12& s, I420&, uint32_t&, uint32_t&) { s.height = 20; }, Result::size_mismatch},
      {"luma stride below width", [](Nv12& s, I420&, uint32_t&, uint32_t&) { s.y_stride = 32; }, Result::short_stride},
      {"chroma stride below 2 cw", [](Nv12& s, I420&, uint32_t&, uint32_t&) { s.uv_stride = 33; },
       Result::short_stride},
      {"luma plane one byte short", [](Nv12& s, I420&, uint32_t&, uint32_t&) { s.y = s.y.first(s.y.size() - 1); },
       Result::short_plane},
      {"chroma plane one byte short",
       [](Nv12& s, I420&, uint32_t&, uint32_t&) { s.uv = s.uv.first(s.uv.size() - 1); }, Result::short_plane},
      {"chroma plane missing its last row",
       [](Nv12& s, I420&, uint32_t&, uint32_t&) { s.uv = s.uv.first(10 * s.uv_stride); }, Result::short_plane},
      {"stride that overflows", [huge](Nv12& s, I420&, uint32_t&, uint32_t&) { s.y_stride = huge; },
       Result::short_plane},
      {"chroma stride that overflows", [huge](Nv12& s, I420&, uint32_t&, uint32_t&) { s.uv_stride = huge; },
       Result::short_plane},
      {"end past the height", [](Nv12&, I420&, uint32_t&, uint32_t& e) { e = 22; }, Result::bad_band},
      {"first past end", [](Nv12&, I420&, uint32_t& a, uint32_t& e) { a = 10, e = 8; }, Result::bad_band},
      {"both past the height", [](Nv12&, I420&, uint32_t& a, uint32_t& e) { a = e = 40; }, Result::bad_band},
  };
  for (const Case& c : cases) {
    for (uint64_t threads : {0u, 4u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      Nv12 s = f.view();
      I420 t = sentinel_target(33, 21);
      uint32_t first = 0, end = 21;
      c.spoil(s, t, first, end);
      const I420 before = t;
      const Result r = convert_nv12_band(s, t, first, end, threads);
      EXPECT_EQ(r, c.want) << qorl::convert::describe(r);
      if (c.want != Result::converted) {
        expect_same(t, before, c.name);
      } else {
        I420 want = sentinel_target(33, 21);
        reference(f, want, 0, 21);
        expect_same(t, want, c.name);
      }
    }
  }
}

TEST(ConvertBand, EmptyAndZeroSizedFramesConvertNothing) {
  std::mt19937 rng(5);
  const Frame f(16, 16, 0, 0, rng);
  I420 t = sentinel_target(16, 16);
  const I420 before = t;
  for (uint32_t at : {0u, 8u, 16u}) EXPECT_EQ(convert_nv12_band(f.view(), t, at, at, 4), Result::converted);
  expect_same(t, before, "empty band");

  for (auto [w, h] : {std::pair{0u, 0u}, {0u, 7u}, {7u, 0u}}) {
    const Frame z(w, h, 0, 0, rng);
    I420 zt(w, h);
    EXPECT_EQ(convert_nv12_band(z.view(), zt, 0, h, 4), Result::converted) << w << "x" << h;
    EXPECT_TRUE(zt.y.empty() && zt.u.empty() && zt.v.empty());
  }
}

TEST(ConvertBand, EveryResultHasAText) {
  for (Result r : {Result::converted, Result::size_mismatch, Result::short_stride, Result::short_plane,
                   Result::bad_band})
    EXPECT_FALSE(qorl::convert::describe(r).empty());
}

}  // namespace
