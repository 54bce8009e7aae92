#include "video/convert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qorl::convert {

namespace {

// Splits n (Cb, Cr) pairs into n bytes of u and n bytes of v. The chroma
// split is the only part of the conversion that is not a plain copy, so it
// gets vector kernels; the plain loop is the portable fallback and handles
// short rows.
void split_uv_plain(const uint8_t* src, uint8_t* u, uint8_t* v, size_t n) {
  for (size_t x = 0; x < n; ++x) {
    u[x] = src[2 * x];
    v[x] = src[2 * x + 1];
  }
}

#if defined(__x86_64__)

// SSE2 is part of x86-64, so this needs no check. Each step takes 32 source
// bytes: the even bytes (Cb) are the low halves of the 16-bit lanes, the odd
// bytes (Cr) the high halves; packing with unsigned saturation of values that
// already fit in a byte narrows them without changing them.
void split_uv_sse2(const uint8_t* src, uint8_t* u, uint8_t* v, size_t n) {
  if (n < 16) return split_uv_plain(src, u, v, n);
  const __m128i low = _mm_set1_epi16(0x00ff);
  auto step = [&](size_t x) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x),
                     _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  };
  size_t x = 0;
  for (; x + 16 <= n; x += 16) step(x);
  // The tail redoes a few pairs of the last full step rather than falling
  // back to bytes; writing the same values twice is harmless.
  if (x < n) step(n - 16);
}

// AVX2 shuffles only within 128-bit lanes: each lane is first sorted into
// 8 Cb then 8 Cr bytes, the two loads' halves are paired by 64-bit unpacks,
// and one cross-lane permute per plane puts the quarters in order.
__attribute__((target("avx2"))) void split_uv_avx2(const uint8_t* src, uint8_t* u, uint8_t* v, size_t n) {
  if (n < 32) return split_uv_sse2(src, u, v, n);
  const __m256i sort = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                        0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  auto step = [&](size_t x) __attribute__((target("avx2"))) {
    const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * x)), sort);
    const __m256i b =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * x + 32)), sort);
    const __m256i cb = _mm256_unpacklo_epi64(a, b);  // Cb 0-7, 16-23 | 8-15, 24-31
    const __m256i cr = _mm256_unpackhi_epi64(a, b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x), _mm256_permute4x64_epi64(cb, 0xd8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x), _mm256_permute4x64_epi64(cr, 0xd8));
  };
  size_t x = 0;
  for (; x + 64 <= n; x += 64) {
    step(x);
    step(x + 32);
  }
  if (x + 32 <= n) {
    step(x);
    x += 32;
  }
  if (x < n) step(n - 32);
}

using SplitUv = void (*)(const uint8_t*, uint8_t*, uint8_t*, size_t);

SplitUv pick_split_uv() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? split_uv_avx2 : split_uv_sse2;
}

// A packed luma band is one block of up to a whole frame. glibc's memcpy
// leaves the string copy for a vector loop on some CPUs once a block
// outgrows the L2 cache, and on those that loop measured clearly slower for
// frame-sized blocks, in cache or not; CPUs that advertise fast string copies
// (ERMS) get the string copy directly for such blocks.
constexpr size_t kStringCopyFrom = 64 * 1024;

void copy_block_string(uint8_t* dst, const uint8_t* src, size_t n) {
  asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
}

void copy_block_memcpy(uint8_t* dst, const uint8_t* src, size_t n) { std::memcpy(dst, src, n); }

using CopyBlock = void (*)(uint8_t*, const uint8_t*, size_t);

CopyBlock pick_copy_block() {
  constexpr unsigned kErms = 1u << 9;  // leaf 7, EBX: enhanced rep movsb/stosb
  unsigned a = 0, b = 0, c = 0, d = 0;
  const bool erms = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & kErms);
  return erms ? copy_block_string : copy_block_memcpy;
}

#else

using SplitUv = void (*)(const uint8_t*, uint8_t*, uint8_t*, size_t);
SplitUv pick_split_uv() { return split_uv_plain; }

constexpr size_t kStringCopyFrom = SIZE_MAX;
void copy_block_memcpy(uint8_t* dst, const uint8_t* src, size_t n) { std::memcpy(dst, src, n); }
using CopyBlock = void (*)(uint8_t*, const uint8_t*, size_t);
CopyBlock pick_copy_block() { return copy_block_memcpy; }

#endif

const SplitUv split_uv = pick_split_uv();
const CopyBlock copy_large_block = pick_copy_block();

// The band worker: luma rows a..b-1 and chroma rows ca..cb-1, with no checks
// (convert_nv12_band has made them). Bands of different threads never share
// a row of any plane.
void convert_rows(const Nv12& s, I420& t, uint32_t a, uint32_t b, uint32_t ca, uint32_t cb) {
  const size_t w = t.width;
  if (w == 0) return;
  if (b > a) {
    uint8_t* dst = t.y.data() + size_t{a} * w;
    const uint8_t* src = s.y.data() + size_t{a} * s.y_stride;
    if (s.y_stride == w) {
      // No padding: the band is one block in both planes.
      const size_t n = size_t{b - a} * w;
      if (n >= kStringCopyFrom) {
        copy_large_block(dst, src, n);
      } else {
        std::memcpy(dst, src, n);
      }
    } else {
      for (uint32_t r = a; r < b; ++r, dst += w, src += s.y_stride) std::memcpy(dst, src, w);
    }
  }
  if (cb > ca) {
    const size_t cw = I420::chroma_width(t.width);
    const uint8_t* src = s.uv.data() + size_t{ca} * s.uv_stride;
    uint8_t* u = t.u.data() + size_t{ca} * cw;
    uint8_t* v = t.v.data() + size_t{ca} * cw;
    if (s.uv_stride == 2 * cw) {
      // The target planes are always packed; with a packed source too the
      // rows join into one run, which keeps narrow rows on the vector path.
      split_uv(src, u, v, size_t{cb - ca} * cw);
    } else {
      for (uint32_t c = ca; c < cb; ++c, src += s.uv_stride, u += cw, v += cw) split_uv(src, u, v, cw);
    }
  }
}

// Whether a plane of `size` bytes holds `rows` rows of `row_bytes` bytes
// that start `stride` bytes apart; false when the need overflows.
bool covers(size_t size, uint64_t rows, size_t stride, uint64_t row_bytes) {
  if (rows == 0 || row_bytes == 0) return true;
  uint64_t need = 0;
  if (__builtin_mul_overflow(rows - 1, uint64_t{stride}, &need)) return false;
  if (__builtin_add_overflow(need, row_bytes, &need)) return false;
  return need <= size;
}

Result check(const Nv12& s, const I420& t, uint32_t first, uint32_t end) {
  const uint64_t w = s.width;
  const uint64_t h = s.height;
  const uint64_t cw = I420::chroma_width(s.width);
  const uint64_t ch = I420::chroma_height(s.height);
  if (t.width != s.width || t.y.size() != w * h || t.u.size() != cw * ch || t.v.size() != cw * ch)
    return Result::size_mismatch;
  if (s.y_stride < w || s.uv_stride < 2 * cw) return Result::short_stride;
  if (!covers(s.y.size(), h, s.y_stride, w) || !covers(s.uv.size(), ch, s.uv_stride, 2 * cw))
    return Result::short_plane;
  if (first > end || end > h) return Result::bad_band;
  return Result::converted;
}

}  // namespace

I420::I420(uint32_t width, uint32_t height) noexcept
    : y(size_t{width} * height, 16),
      u(size_t{chroma_width(width)} * chroma_height(height), 128),
      v(size_t{chroma_width(width)} * chroma_height(height), 128),
      width(width) {}

std::string_view describe(Result result) {
  switch (result) {
    case Result::converted:
      return "converted";
    case Result::size_mismatch:
      return "source and target sizes differ";
    case Result::short_stride:
      return "source row stride shorter than a row";
    case Result::short_plane:
      return "source plane too small for its rows";
    case Result::bad_band:
      return "row band outside the picture";
  }
  return "unknown";
}

Result convert_nv12_band(const Nv12& source, I420& target, uint32_t first, uint32_t end, uint64_t most_threads) {
  if (const Result r = check(source, target, first, end); r != Result::converted) return r;
  const uint32_t rows = end - first;
  if (rows == 0) return Result::converted;

  const uint32_t height = source.height;
  const uint32_t last_chroma = I420::chroma_height(height);
  // A band that reaches the bottom of an odd-height picture also takes the
  // last chroma row, which belongs to that single last luma row: no later
  // band could ever bring it in.
  auto worker = [&](uint32_t a, uint32_t b) {
    convert_rows(source, target, a, b, a / 2, b == height ? last_chroma : b / 2);
  };

  const std::optional<uint32_t> chunk = chunk_rows(rows, most_threads);
  if (!chunk) {
    worker(first, end);
    return Result::converted;
  }
  split_rows(first, end, *chunk, worker);
  return Result::converted;
}

std::optional<uint32_t> chunk_rows(uint32_t rows, uint64_t most_threads) {
  // One thread per 64 rows at most: for fewer, starting a thread costs more
  // than it saves.
  const uint64_t k = std::min(std::max<uint64_t>(rows / 64, 1), most_threads);
  if (most_threads == 0 || k == 1) return std::nullopt;
  uint64_t chunk = (uint64_t{rows} + k - 1) / k;
  chunk += chunk & 1;  // even, so no two chunks share a chroma row
  return static_cast<uint32_t>(chunk);
}

void split_rows(uint32_t first, uint32_t end, uint32_t chunk,
                const std::function<void(uint32_t, uint32_t)>& job) noexcept {
  if (first >= end) return;
  if (chunk == 0) chunk = end - first;
  // Joined on every way out of this scope; an exception (a thread that
  // cannot start, a job that throws) reaches noexcept and aborts.
  std::vector<std::jthread> threads;
  threads.reserve((end - first - 1) / chunk);
  uint32_t y = first;
  while (y < end) {
    const uint64_t e = uint64_t{y} + chunk;
    if (e < end) {
      threads.emplace_back([&job, y, e] { job(y, static_cast<uint32_t>(e)); });
      y = static_cast<uint32_t>(e);
    } else {
      job(y, end);
      y = end;
    }
  }
}

}  // namespace qorl::convert
