#include "platform/x11/grabber.h"
#include "platform/x11/errors.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "c_handle.h"
#include "log.h"

// Xlib's macros (None, Bool, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace qorl::platform::x11 {
namespace {

// ---- Owning types ------------------------------------------------------------

struct CloseDisplay {
  void operator()(Display* dpy) const {
    XCloseDisplay(dpy);
    unregister_display(dpy);
  }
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

class RegionHandle {
 public:
  RegionHandle(Display* dpy, XserverRegion r) : dpy_(dpy), r_(r) {}
  RegionHandle(const RegionHandle&) = delete;
  RegionHandle& operator=(const RegionHandle&) = delete;
  ~RegionHandle() {
    if (r_ && !display_lost(dpy_)) XFixesDestroyRegion(dpy_, r_);
  }
  XserverRegion get() const { return r_; }

 private:
  Display* dpy_;
  XserverRegion r_;
};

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
// Plain loops over bytes with int arithmetic, which gcc turns into SIMD; the
// chroma of each 2x2 block comes from its rounded average colour.

void bgrx_to_nv12(const uint8_t* bgrx, size_t stride, Rect r, Nv12Frame& out) {
  const size_t w = out.width;
  for (int32_t row = r.y; row < r.y + r.h; row += 2) {
    const uint8_t* s0 = bgrx + row * stride + size_t(r.x) * 4;
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = out.y.data() + row * w + r.x;
    uint8_t* y1 = y0 + w;
    uint8_t* uv = out.uv.data() + (row / 2) * w + r.x;
    for (int32_t i = 0; i < r.w; ++i) {
      int b = s0[4 * i], g = s0[4 * i + 1], rd = s0[4 * i + 2];
      y0[i] = uint8_t(((66 * rd + 129 * g + 25 * b + 128) >> 8) + 16);
      b = s1[4 * i], g = s1[4 * i + 1], rd = s1[4 * i + 2];
      y1[i] = uint8_t(((66 * rd + 129 * g + 25 * b + 128) >> 8) + 16);
    }
    for (int32_t i = 0; i < r.w / 2; ++i) {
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
}

// ---- The grabber ---------------------------------------------------------------

struct Grabber::State {
  DisplayPtr dpy;
  Window root = 0;
  Rect area;
  int32_t screen_w = 0, screen_h = 0;
  int damage_event_base = 0;
  // Declared after the display so they are released before it closes.
  ShmSegment shm;
  ImagePtr image;  // the whole area, over `shm`
  std::unique_ptr<DamageHandle> damage;
  std::unique_ptr<RegionHandle> region;
  bool need_full = true;
  std::string fatal;  // set once the area can no longer be captured
};

Grabber::Grabber(std::unique_ptr<State> state) : s_(std::move(state)) {}
Grabber::~Grabber() = default;

int Grabber::fd() const { return ConnectionNumber(s_->dpy.get()); }

std::variant<std::unique_ptr<Grabber>, std::string> Grabber::open(const std::string& display_name,
                                                                  Rect area) {
  install_handlers();
  auto s = std::make_unique<State>();
  Display* raw = XOpenDisplay(display_name.c_str());
  if (!raw) return fmt::format("cannot open X display \"{}\"", display_name);
  register_display(raw);
  s->dpy.reset(raw);
  Display* dpy = raw;

  // Each extension is probed once, here; all three are required.
  if (!XShmQueryExtension(dpy)) return "the X server has no MIT-SHM extension";
  int damage_error = 0;
  if (!XDamageQueryExtension(dpy, &s->damage_event_base, &damage_error))
    return "the X server has no DAMAGE extension";
  int fixes_event = 0, fixes_error = 0;
  if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error))
    return "the X server has no XFIXES extension";
  int fixes_major = 5, fixes_minor = 0;
  XFixesQueryVersion(dpy, &fixes_major, &fixes_minor);
  if (fixes_major < 2) return "the X server's XFIXES is older than 2.0 (no regions)";
  // The server refuses DAMAGE requests from a client that has not agreed a version.
  int damage_major = 1, damage_minor = 1;
  XDamageQueryVersion(dpy, &damage_major, &damage_minor);

  const int screen = DefaultScreen(dpy);
  s->root = RootWindow(dpy, screen);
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

  Visual* visual = DefaultVisual(dpy, screen);
  s->image.reset(XShmCreateImage(dpy, visual, DefaultDepth(dpy, screen), ZPixmap, nullptr,
                                 s->shm.info(), unsigned(area.w), unsigned(area.h)));
  if (!s->image) return "XShmCreateImage failed";
  XImage* img = s->image.get();
  if (img->bits_per_pixel != 32 || img->red_mask != 0xff0000 || img->green_mask != 0xff00 ||
      img->blue_mask != 0xff || img->byte_order != LSBFirst)
    return fmt::format("unsupported pixel format: {} bpp, masks {:x}/{:x}/{:x}", img->bits_per_pixel,
                       img->red_mask, img->green_mask, img->blue_mask);
  if (auto e = s->shm.create(dpy, size_t(img->bytes_per_line) * img->height)) return *e;
  img->data = s->shm.info()->shmaddr;

  s->damage = std::make_unique<DamageHandle>(dpy, XDamageCreate(dpy, s->root, XDamageReportNonEmpty));
  s->region = std::make_unique<RegionHandle>(dpy, XFixesCreateRegion(dpy, nullptr, 0));
  // Root ConfigureNotify tells us the screen's size changed.
  XSelectInput(dpy, s->root, StructureNotifyMask);
  XSync(dpy, False);
  if (auto e = take_error(dpy)) return "cannot set up damage tracking: " + *e;

  auto g = std::unique_ptr<Grabber>(new Grabber(std::move(s)));
  g->frame_.width = uint32_t(area.w) & ~1u;
  g->frame_.height = uint32_t(area.h) & ~1u;
  g->frame_.y.assign(size_t(g->frame_.width) * g->frame_.height, 16);
  g->frame_.uv.assign(size_t(g->frame_.width) * g->frame_.height / 2, 128);
  QLOG(debug, "qorl::x11", "grabbing {}x{}+{}+{} of {}", area.w, area.h, area.x, area.y, display_name);
  return g;
}

std::variant<std::vector<Rect>, std::string> Grabber::next(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  State& s = *s_;
  Display* dpy = s.dpy.get();
  const auto deadline = Clock::now() + timeout;
  if (!s.fatal.empty()) return s.fatal;
  if (auto e = take_error(dpy)) return s.fatal = *e;

  // Fetches the rows [y0, y1) of the area into the shared image.
  auto grab_rows = [&](int32_t y0, int32_t y1) -> std::optional<std::string> {
    XImage* full = s.image.get();
    ImagePtr band(XShmCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)),
                                  unsigned(full->depth), ZPixmap,
                                  full->data + size_t(y0) * full->bytes_per_line, s.shm.info(),
                                  unsigned(s.area.w), unsigned(y1 - y0)));
    if (!band) return "XShmCreateImage failed";
    // XShmGetImage sends the offset of band->data inside the segment.
    const Bool ok = XShmGetImage(dpy, s.root, band.get(), s.area.x, s.area.y + y0, AllPlanes);
    if (auto e = take_error(dpy)) return "grab failed: " + *e;
    if (!ok) return "grab failed";
    return std::nullopt;
  };

  if (s.need_full) {
    // Damage up to now is covered by this grab.
    XDamageSubtract(dpy, s.damage->get(), None, None);
    if (auto e = grab_rows(0, s.area.h)) return s.fatal = *e;
    bgrx_to_nv12(s.shm.data(), size_t(s.image->bytes_per_line),
                 Rect{0, 0, int32_t(frame_.width), int32_t(frame_.height)}, frame_);
    s.need_full = false;
    return std::vector<Rect>{Rect{0, 0, s.area.w, s.area.h}};
  }

  for (;;) {
    bool damaged = false;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == s.damage_event_base + XDamageNotify) {
        damaged = true;
      } else if (ev.type == ConfigureNotify && ev.xconfigure.window == s.root) {
        if (ev.xconfigure.width != s.screen_w || ev.xconfigure.height != s.screen_h) {
          s.screen_w = ev.xconfigure.width;
          s.screen_h = ev.xconfigure.height;
          s.need_full = true;
        }
      }
    }
    if (auto e = take_error(dpy)) return s.fatal = *e;
    if (s.need_full) {
      if (!inside(s.area, s.screen_w, s.screen_h))
        return s.fatal = fmt::format("the capture area is no longer inside the {}x{} screen", s.screen_w,
                                     s.screen_h);
      return next(std::chrono::milliseconds(0));
    }

    if (damaged) {
      XDamageSubtract(dpy, s.damage->get(), None, s.region->get());
      int n = 0;
      XRectangle* xr = XFixesFetchRegion(dpy, s.region->get(), &n);
      std::unique_ptr<XRectangle, Free<XFree>> owned(xr);
      if (auto e = take_error(dpy)) return s.fatal = *e;
      std::vector<Rect> rects;
      for (int i = 0; xr && i < n; ++i) {
        Rect r = clip(Rect{xr[i].x - s.area.x, xr[i].y - s.area.y, xr[i].width, xr[i].height}, s.area.w,
                      s.area.h);
        if (r.w > 0) rects.push_back(r);
      }
      if (!rects.empty()) {
        int32_t y0 = s.area.h, y1 = 0;
        for (const Rect& r : rects) {
          y0 = std::min(y0, r.y);
          y1 = std::max(y1, r.y + r.h);
        }
        // Whole chroma rows: the band starts on an even row and covers its pair.
        y0 &= ~1;
        y1 = std::min((y1 + 1) & ~1, s.area.h);
        if (auto e = grab_rows(y0, y1)) return s.fatal = *e;
        for (const Rect& r : rects) {
          Rect b = even_block(r, frame_.width, frame_.height);
          if (b.w > 0) bgrx_to_nv12(s.shm.data(), size_t(s.image->bytes_per_line), b, frame_);
        }
        return rects;
      }
      // Damage elsewhere on the screen only: keep waiting.
    }

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::vector<Rect>{};
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    const int rc = poll(&p, 1, int(std::min<int64_t>(left.count(), 60'000)));
    if (rc < 0 && errno != EINTR) return s.fatal = fmt::format("poll failed: {}", std::strerror(errno));
    if (rc > 0 && (p.revents & (POLLERR | POLLNVAL))) return s.fatal = "the X server connection was lost";
    // POLLHUP or data: XPending reads it, and a closed connection reaches the
    // I/O error handler, which marks the slot lost.
  }
}

}  // namespace qorl::platform::x11
