#include "platform/x11/grabber.h"
#include "platform/x11/errors.h"

#include <immintrin.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "base/c_handle.h"
#include "base/log.h"

// Xlib's macros (None, Bool, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
// Last: the layout of Xlib's client-side regions, with macros of its own.
#include <X11/Xregion.h>

namespace qorl::platform::x11 {
namespace {

// ---- Owning types ------------------------------------------------------------

struct CloseDisplay {
  void operator()(Display* dpy) const { close_display(dpy); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

// XShm images whose pixels live in our segment: only the header is freed.
struct DestroyShmImage {
  void operator()(XImage* img) const {
    img->data = nullptr;
    XDestroyImage(img);
  }
};
using ImagePtr = std::unique_ptr<XImage, DestroyShmImage>;

// An image whose pixels Xlib allocated (XDestroyImage is a macro, so no Free<>).
struct DestroyImage {
  void operator()(XImage* img) const { XDestroyImage(img); }
};
using OwnedImagePtr = std::unique_ptr<XImage, DestroyImage>;

// A SysV shared memory segment, readable only by this user, and attached to
// the X server while `attached` is set.
class ShmSegment {
 public:
  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() {
    if (dpy_ && info_.shmaddr && !display_lost(dpy_)) {
      XShmDetach(dpy_, &info_);
      XSync(dpy_, False);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && !removed_) shmctl(info_.shmid, IPC_RMID, nullptr);
  }

  std::optional<std::string> create(Display* dpy, size_t bytes) {
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) return fmt::format("shmget of {} bytes failed: {}", bytes, std::strerror(errno));
    void* addr = shmat(info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) return fmt::format("shmat failed: {}", std::strerror(errno));
    info_.shmaddr = static_cast<char*>(addr);
    info_.readOnly = False;
    if (!XShmAttach(dpy, &info_)) return "XShmAttach failed";
    XSync(dpy, False);
    if (auto e = take_error(dpy)) return "the X server cannot attach our shared memory: " + *e;
    dpy_ = dpy;
    // Once the server holds it, marking it removed means no crash can leak it.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    removed_ = true;
    return std::nullopt;
  }

  XShmSegmentInfo* info() { return &info_; }
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(info_.shmaddr); }

 private:
  Display* dpy_ = nullptr;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  bool removed_ = false;
};

class DamageHandle {
 public:
  DamageHandle(Display* dpy, Damage d) : dpy_(dpy), d_(d) {}
  DamageHandle(const DamageHandle&) = delete;
  DamageHandle& operator=(const DamageHandle&) = delete;
  ~DamageHandle() {
    if (d_ && !display_lost(dpy_)) XDamageDestroy(dpy_, d_);
  }
  Damage get() const { return d_; }

 private:
  Display* dpy_;
  Damage d_;
};

// A client-side region (Xlib's own banded rectangle list).
struct DestroyRegion {
  void operator()(Region r) const { XDestroyRegion(r); }
};
using RegionPtr = std::unique_ptr<std::remove_pointer_t<Region>, DestroyRegion>;

bool inside(Rect a, int32_t width, int32_t height) {
  return a.x >= 0 && a.y >= 0 && a.w > 0 && a.h > 0 && int64_t{a.x} + a.w <= width &&
         int64_t{a.y} + a.h <= height;
}

// The part of `r` inside [0, w) x [0, h).
Rect clip(Rect r, int32_t w, int32_t h) {
  int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  int32_t x1 = std::min(r.x + r.w, w), y1 = std::min(r.y + r.h, h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// `r` grown to whole 2x2 chroma blocks and cut to the (even) frame.
Rect even_block(Rect r, uint32_t fw, uint32_t fh) {
  int32_t x0 = r.x & ~1, y0 = r.y & ~1;
  int32_t x1 = std::min((r.x + r.w + 1) & ~1, static_cast<int32_t>(fw));
  int32_t y1 = std::min((r.y + r.h + 1) & ~1, static_cast<int32_t>(fh));
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// ---- BGRX -> NV12, BT.601 video range, integer math -----------------------
//
// The chroma of each 2x2 block comes from its rounded average colour. The
// scalar rows are the reference; the AVX2 rows compute the very same integers
// sixteen pixels at a time, since a full frame's conversion is most of its cost.

namespace {

// Rows s0 and s1 (BGRX) from pixel `from` to `n` (both even) into two luma
// rows and their chroma row.
void rows_scalar(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int32_t from,
                 int32_t n) {
  for (int32_t i = from; i < n; ++i) {
    int b = s0[4 * i], g = s0[4 * i + 1], rd = s0[4 * i + 2];
    y0[i] = uint8_t(((66 * rd + 129 * g + 25 * b + 128) >> 8) + 16);
    b = s1[4 * i], g = s1[4 * i + 1], rd = s1[4 * i + 2];
    y1[i] = uint8_t(((66 * rd + 129 * g + 25 * b + 128) >> 8) + 16);
  }
  for (int32_t i = from / 2; i < n / 2; ++i) {
    const uint8_t* a = s0 + 8 * i;
    const uint8_t* c = s1 + 8 * i;
    int b = (a[0] + a[4] + c[0] + c[4] + 2) >> 2;
    int g = (a[1] + a[5] + c[1] + c[5] + 2) >> 2;
    int rd = (a[2] + a[6] + c[2] + c[6] + 2) >> 2;
    // The +32768 offsets keep the sums positive so the shift is a plain divide.
    uv[2 * i] = uint8_t((-38 * rd - 74 * g + 112 * b + 32896) >> 8);
    uv[2 * i + 1] = uint8_t((112 * rd - 94 * g - 18 * b + 32896) >> 8);
  }
}

#define QORL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Luma: maddubs gives 25B + G and 66R per pixel; the other 128G (129 does not
// fit a signed byte) is G's byte shifted into place. The 16-bit sums stay
// below 65536 and are treated as unsigned. 16 pixels of one row (two
// registers) give 16 luma bytes.
QORL_AVX2 __m128i luma16(__m256i a, __m256i b) {
  const __m256i cy = _mm256_setr_epi8(25, 1, 66, 0, 25, 1, 66, 0, 25, 1, 66, 0, 25, 1, 66, 0, 25, 1, 66, 0, 25, 1,
                                      66, 0, 25, 1, 66, 0, 25, 1, 66, 0);
  const __m256i g128 = _mm256_set1_epi32(0x7f80);
  const __m256i round_y = _mm256_set1_epi16(128 + (16 << 8));  // rounding and the +16 offset
  const __m256i order_y = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i ma = _mm256_add_epi16(_mm256_maddubs_epi16(a, cy), _mm256_and_si256(_mm256_srli_epi16(a, 1), g128));
  const __m256i mb = _mm256_add_epi16(_mm256_maddubs_epi16(b, cy), _mm256_and_si256(_mm256_srli_epi16(b, 1), g128));
  // Pixels 0-3, 8-11 | 4-7, 12-15.
  __m256i h = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(ma, mb), round_y), 8);
  h = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(h, h), order_y);
  return _mm256_castsi256_si128(h);
}

// 8 pixels of two rows to the rounded mean B, G, R, X of their four blocks:
// neighbours' channels side by side, summed by maddubs with ones.
QORL_AVX2 __m256i means4(__m256i r0, __m256i r1) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                         7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i t0 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(r0, pairs), ones);
  const __m256i t1 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(r1, pairs), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(t0, t1), _mm256_set1_epi16(2)), 2);
}

// Four blocks' means to U0 U1 V0 V1 | U2 U3 V2 V3 as 32-bit values.
QORL_AVX2 __m256i chroma4(__m256i m) {
  const __m256i cu = _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i cv = _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  const __m256i uv32 = _mm256_hadd_epi32(_mm256_madd_epi16(m, cu), _mm256_madd_epi16(m, cv));
  return _mm256_srai_epi32(_mm256_add_epi32(uv32, _mm256_set1_epi32(32896)), 8);
}

// As rows_scalar, for the whole multiples of 16 pixels; returns how many it did.
__attribute__((target("avx2"))) int32_t rows_avx2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0,
                                                  uint8_t* y1, uint8_t* uv, int32_t n) {
  const __m128i order_uv = _mm_setr_epi8(0, 2, 1, 3, 8, 10, 9, 11, 4, 6, 5, 7, 12, 14, 13, 15);
  int32_t i = 0;
  // Two rows are read at once; asking for each a few lines ahead keeps the
  // memory busy while the arithmetic runs (a cold frame converts ~1.3x faster).
  constexpr size_t kAhead = 1024;
  for (; i + 16 <= n; i += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(s0 + 4 * size_t(i) + kAhead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s1 + 4 * size_t(i) + kAhead), _MM_HINT_T0);
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 4 * size_t(i)));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 4 * size_t(i) + 32));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 4 * size_t(i)));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 4 * size_t(i) + 32));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + i), luma16(a0, b0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + i), luma16(a1, b1));
    // U0 U1 V0 V1 U4 U5 V4 V5 | U2 U3 V2 V3 U6 U7 V6 V7, then interleaved.
    const __m256i p = _mm256_packs_epi32(chroma4(means4(a0, a1)), chroma4(means4(b0, b1)));
    const __m256i q = _mm256_permute4x64_epi64(_mm256_packus_epi16(p, p), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + i), _mm_shuffle_epi8(_mm256_castsi256_si128(q), order_uv));
  }
  return i;
}

const bool g_avx2 = __builtin_cpu_supports("avx2");

}  // namespace

namespace {

// Converts `r` of the frame from BGRX whose first row and pixel are r's own.
void convert(const uint8_t* origin, size_t stride, Rect r, Nv12Frame& out) {
  const size_t w = out.width;
  for (int32_t row = 0; row < r.h; row += 2) {
    const uint8_t* s0 = origin + size_t(row) * stride;
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = out.y.data() + size_t(r.y + row) * w + size_t(r.x);
    uint8_t* y1 = y0 + w;
    uint8_t* uv = out.uv.data() + size_t(r.y + row) / 2 * w + size_t(r.x);
    const int32_t done = g_avx2 ? rows_avx2(s0, s1, y0, y1, uv, r.w) : 0;
    rows_scalar(s0, s1, y0, y1, uv, done, r.w);
  }
}

}  // namespace

void bgrx_to_nv12(const uint8_t* bgrx, size_t stride, Rect r, Nv12Frame& out) {
  convert(bgrx + size_t(r.y) * stride + size_t(r.x) * 4, stride, r, out);
}

// ---- The grabber ---------------------------------------------------------------

struct Grabber::State {
  DisplayPtr dpy;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  Rect area;
  int32_t screen_w = 0, screen_h = 0;
  int damage_event_base = 0;
  // Declared after the display so they are released before it closes.
  // Room for one grab of the whole frame; each grab lands at its start.
  std::unique_ptr<ShmSegment> shm;  // null: grabs go through XGetImage
  std::unique_ptr<DamageHandle> damage;
  uint32_t frame_w = 0, frame_h = 0;  // the area rounded down to even
  bool bad_format = false;
  RegionPtr pending{XCreateRegion()};  // damage reported and not yet grabbed, root coordinates
  bool need_full = true;
  bool last_full = false;
  std::string fatal;  // set once the area can no longer be captured
};

Grabber::Grabber(std::unique_ptr<State> state) : s_(std::move(state)) {}
Grabber::~Grabber() = default;

int Grabber::fd() const { return ConnectionNumber(s_->dpy.get()); }
bool Grabber::uses_shm() const { return s_->shm != nullptr; }
bool Grabber::last_was_full() const { return s_->last_full; }

namespace {

bool is_bgrx(const XImage* img) {
  return img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
         img->blue_mask == 0xff && img->byte_order == LSBFirst;
}

std::string format_text(const XImage* img) {
  return fmt::format("unsupported pixel format: {} bpp, masks {:x}/{:x}/{:x}", img->bits_per_pixel,
                     img->red_mask, img->green_mask, img->blue_mask);
}

// Sets up shared memory for grabs of up to the whole frame; an error text
// when the server cannot share memory with us.
std::optional<std::string> setup_shm(Grabber::State& s) {
  Display* dpy = s.dpy.get();
  auto shm = std::make_unique<ShmSegment>();
  // A probe image of the whole frame, for its format and size.
  ImagePtr img(XShmCreateImage(dpy, s.visual, unsigned(s.depth), ZPixmap, nullptr, shm->info(), s.frame_w,
                               s.frame_h));
  if (!img) return "XShmCreateImage failed";
  if (!is_bgrx(img.get())) {
    s.bad_format = true;
    return format_text(img.get());
  }
  if (auto e = shm->create(dpy, size_t(img->bytes_per_line) * img->height)) return e;
  s.shm = std::move(shm);
  return std::nullopt;
}

}  // namespace

std::variant<std::unique_ptr<Grabber>, std::string> Grabber::open(const std::string& display_name,
                                                                  Rect area, bool use_shm) {
  install_handlers();
  auto s = std::make_unique<State>();
  Display* raw = XOpenDisplay(display_name.c_str());
  if (!raw) return fmt::format("cannot open X display \"{}\"", display_name);
  register_display(raw);
  s->dpy.reset(raw);
  Display* dpy = raw;

  // Each extension is probed once, here; DAMAGE and XFIXES are required.
  int damage_error = 0;
  if (!XDamageQueryExtension(dpy, &s->damage_event_base, &damage_error))
    return "the X server has no DAMAGE extension";
  int fixes_event = 0, fixes_error = 0;
  if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error))
    return "the X server has no XFIXES extension";
  int fixes_major = 5, fixes_minor = 0;
  XFixesQueryVersion(dpy, &fixes_major, &fixes_minor);
  if (fixes_major < 2) return "the X server's XFIXES is older than 2.0";
  // The server refuses DAMAGE requests from a client that has not agreed a version.
  int damage_major = 1, damage_minor = 1;
  XDamageQueryVersion(dpy, &damage_major, &damage_minor);

  const int screen = DefaultScreen(dpy);
  s->root = RootWindow(dpy, screen);
  s->visual = DefaultVisual(dpy, screen);
  s->depth = DefaultDepth(dpy, screen);
  Window root_ret = 0;
  int gx = 0, gy = 0;
  unsigned gw = 0, gh = 0, border = 0, depth = 0;
  // DisplayWidth can be stale after a mode change; ask the server.
  if (!XGetGeometry(dpy, s->root, &root_ret, &gx, &gy, &gw, &gh, &border, &depth))
    return "cannot read the root window's geometry";
  s->screen_w = int32_t(gw);
  s->screen_h = int32_t(gh);
  if (!inside(area, s->screen_w, s->screen_h))
    return fmt::format("capture area {}x{}+{}+{} is not inside the {}x{} screen", area.w, area.h, area.x,
                       area.y, gw, gh);
  s->area = area;

  s->frame_w = uint32_t(area.w) & ~1u;
  s->frame_h = uint32_t(area.h) & ~1u;
  if (s->frame_w == 0 || s->frame_h == 0)
    return fmt::format("capture area {}x{} is smaller than one 2x2 block", area.w, area.h);

  if (use_shm && !XShmQueryExtension(dpy)) {
    QLOG(warn, "qorl::x11", "the X server has no MIT-SHM extension; grabbing through XGetImage, at a higher cost");
    use_shm = false;
  }
  if (use_shm) {
    if (auto e = setup_shm(*s)) {
      // A format we cannot read is not helped by another transfer.
      if (s->bad_format) return *e;
      QLOG(warn, "qorl::x11", "{}; grabbing through XGetImage, at a higher cost", *e);
    }
  }

  // Each notice carries the rectangle newly damaged since our last subtract,
  // so no round trip is spent fetching the region: a small change costs one
  // request with a reply (the grab).
  s->damage = std::make_unique<DamageHandle>(dpy, XDamageCreate(dpy, s->root, XDamageReportDeltaRectangles));
  // Root ConfigureNotify tells us the screen or its monitors changed.
  XSelectInput(dpy, s->root, StructureNotifyMask);
  XSync(dpy, False);
  if (auto e = take_error(dpy)) return "cannot set up damage tracking: " + *e;

  auto g = std::unique_ptr<Grabber>(new Grabber(std::move(s)));
  g->frame_.width = g->s_->frame_w;
  g->frame_.height = g->s_->frame_h;
  g->frame_.y.assign(size_t(g->frame_.width) * g->frame_.height, 16);
  g->frame_.uv.assign(size_t(g->frame_.width) * g->frame_.height / 2, 128);
  QLOG(debug, "qorl::x11", "grabbing {}x{}+{}+{} of {}{}", area.w, area.h, area.x, area.y, display_name,
       g->uses_shm() ? "" : " without shared memory");
  return g;
}

std::variant<std::vector<Rect>, std::string> Grabber::next(std::chrono::milliseconds timeout, int wake_fd) {
  using Clock = std::chrono::steady_clock;
  State& s = *s_;
  Display* dpy = s.dpy.get();
  const auto deadline = Clock::now() + timeout;
  if (!s.fatal.empty()) return s.fatal;
  if (auto e = take_error(dpy)) return s.fatal = *e;
  s.last_full = false;

  // Fetches `box` (area coordinates, even-aligned, inside the frame) and
  // converts `blocks` (inside it) into the frame.
  auto grab = [&](Rect box, const std::vector<Rect>& blocks) -> std::optional<std::string> {
    const uint8_t* origin = nullptr;
    size_t stride = 0;
    OwnedImagePtr copied;
    if (s.shm) {
      ImagePtr img(XShmCreateImage(dpy, s.visual, unsigned(s.depth), ZPixmap, s.shm->info()->shmaddr,
                                   s.shm->info(), unsigned(box.w), unsigned(box.h)));
      if (!img) return "XShmCreateImage failed";
      const Bool ok = XShmGetImage(dpy, s.root, img.get(), s.area.x + box.x, s.area.y + box.y, AllPlanes);
      if (auto e = take_error(dpy)) return "grab failed: " + *e;
      if (!ok) return "grab failed";
      origin = s.shm->data();
      stride = size_t(img->bytes_per_line);
    } else {
      copied.reset(XGetImage(dpy, s.root, s.area.x + box.x, s.area.y + box.y, unsigned(box.w), unsigned(box.h),
                             AllPlanes, ZPixmap));
      if (auto e = take_error(dpy)) return "grab failed: " + *e;
      if (!copied) return "grab failed";
      if (!is_bgrx(copied.get())) return format_text(copied.get());
      origin = reinterpret_cast<const uint8_t*>(copied->data);
      stride = size_t(copied->bytes_per_line);
    }
    for (const Rect& b : blocks)
      convert(origin + size_t(b.y - box.y) * stride + size_t(b.x - box.x) * 4, stride, b, frame_);
    return std::nullopt;
  };

  // Reads the queued events into the pending damage and the screen size;
  // true when there was damage.
  auto read_events = [&] {
    bool damaged = false;
    // One read of the socket; what arrives meanwhile waits for the next pass.
    for (int n = XPending(dpy); n > 0; n = XEventsQueued(dpy, QueuedAlready)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == s.damage_event_base + XDamageNotify) {
        XRectangle a = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
        XUnionRectWithRegion(&a, s.pending.get(), s.pending.get());
        damaged = true;
      } else if (ev.type == ConfigureNotify && ev.xconfigure.window == s.root) {
        // Also sent when the monitors are rearranged on a screen of the same
        // size: the next grab is whole, and the stream looks at its monitor again.
        s.screen_w = ev.xconfigure.width;
        s.screen_h = ev.xconfigure.height;
        s.need_full = true;
      }
    }
    return damaged;
  };

  if (s.need_full) {
    // Everything reported up to the subtract is covered by this grab, which
    // the server serves after it; the round trip brings those notices in to
    // be dropped.
    XDamageSubtract(dpy, s.damage->get(), None, None);
    XSync(dpy, False);
    read_events();
    s.pending.reset(XCreateRegion());
    if (auto e = take_error(dpy)) return s.fatal = *e;
    if (!inside(s.area, s.screen_w, s.screen_h))
      return s.fatal = fmt::format("the capture area is no longer inside the {}x{} screen", s.screen_w,
                                   s.screen_h);
    const Rect whole{0, 0, int32_t(frame_.width), int32_t(frame_.height)};
    if (auto e = grab(whole, {whole})) return s.fatal = *e;
    s.need_full = false;
    s.last_full = true;
    return std::vector<Rect>{Rect{0, 0, s.area.w, s.area.h}};
  }

  // One drawing often reaches the server as bursts a fraction of a
  // millisecond apart (a terminal's glyph, then its cursor). A grab on the
  // first would take half of it, and the rest would make a second frame that
  // waits out the pacing; so damage is read for a moment longer, and one
  // grab takes the whole drawing.
  auto read_rest_of_burst = [&] {
    const auto settled = Clock::now() + kBurstWindow;
    for (auto left = settled - Clock::now(); left > Clock::duration::zero(); left = settled - Clock::now()) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait{0, static_cast<long>(ns)};
      const int rc = ppoll(&p, 1, &wait, nullptr);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0 || (p.revents & (POLLERR | POLLNVAL))) return;
      read_events();
    }
  };

  for (;;) {
    const bool damaged = read_events();
    if (damaged) read_rest_of_burst();
    if (auto e = take_error(dpy)) return s.fatal = *e;
    if (s.need_full) return next(std::chrono::milliseconds(0));

    if (damaged) {
      // No reply needed: damage after this point is reported afresh, and the
      // grab below is served after it, so nothing between is missed.
      XDamageSubtract(dpy, s.damage->get(), None, None);
      std::vector<Rect> rects;
      const REGION* reg = s.pending.get();
      for (long i = 0; i < reg->numRects; ++i) {
        const BOX& b = reg->rects[i];
        Rect r = clip(Rect{b.x1 - s.area.x, b.y1 - s.area.y, b.x2 - b.x1, b.y2 - b.y1}, s.area.w, s.area.h);
        if (r.w > 0) rects.push_back(r);
      }
      s.pending.reset(XCreateRegion());
      if (!rects.empty()) {
        // Whole 2x2 chroma blocks; one grab of the box around them all.
        std::vector<Rect> blocks;
        int32_t x0 = s.area.w, y0 = s.area.h, x1 = 0, y1 = 0;
        for (const Rect& r : rects) {
          const Rect b = even_block(r, frame_.width, frame_.height);
          if (b.w <= 0) continue;  // the odd last row or column of an odd area
          blocks.push_back(b);
          x0 = std::min(x0, b.x);
          y0 = std::min(y0, b.y);
          x1 = std::max(x1, b.x + b.w);
          y1 = std::max(y1, b.y + b.h);
        }
        if (!blocks.empty())
          if (auto e = grab(Rect{x0, y0, x1 - x0, y1 - y0}, blocks)) return s.fatal = *e;
        return rects;
      }
      // Damage elsewhere on the screen only: keep waiting.
    }

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::vector<Rect>{};
    pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int rc = poll(p, wake_fd >= 0 ? 2 : 1, int(std::min<int64_t>(left.count(), 60'000)));
    if (rc < 0 && errno != EINTR) return s.fatal = fmt::format("poll failed: {}", std::strerror(errno));
    if (rc > 0 && (p[0].revents & (POLLERR | POLLNVAL))) return s.fatal = "the X server connection was lost";
    if (rc > 0 && wake_fd >= 0 && p[1].revents) return std::vector<Rect>{};
    // POLLHUP or data: XPending reads it, and a closed connection reaches the
    // I/O error handler, which marks the slot lost.
  }
}

std::variant<CursorImage, std::string> Grabber::cursor() {
  State& s = *s_;
  Display* dpy = s.dpy.get();
  if (!s.fatal.empty()) return s.fatal;
  std::unique_ptr<XFixesCursorImage, Free<XFree>> ci(XFixesGetCursorImage(dpy));
  if (auto e = take_x_error(dpy)) {
    if (e->code == -1) s.fatal = e->text;
    return "reading the cursor failed: " + e->text;
  }
  if (!ci) return "reading the cursor failed";
  CursorImage out;
  out.x = ci->x - ci->xhot - s.area.x;
  out.y = ci->y - ci->yhot - s.area.y;
  out.width = ci->width;
  out.height = ci->height;
  out.serial = ci->cursor_serial;
  // Xlib hands each pixel over as an unsigned long; only the low 32 bits carry it.
  const size_t n = size_t(ci->width) * ci->height;
  out.argb.resize(n);
  for (size_t i = 0; i < n; ++i) out.argb[i] = uint32_t(ci->pixels[i]);
  return out;
}

}  // namespace qorl::platform::x11
