// Capture streams on X: a delivery thread with an X connection of its own
// runs the damage-driven grabber and hands its frames to the stream's handler
// as NV12 samples from a small pool of buffers.
//
// The pool is what keeps a quiet desktop cheap: each buffer remembers the band
// of rows that changed since it was last filled, so a reused buffer gets only
// those rows copied (or scaled) from the grabber's frame, never the whole
// picture. Buffers the consumer still holds are never written.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include "base/log.h"
#include "base/thread_name.h"
#include "platform/platform.h"
#include "platform/x11/errors.h"
#include "platform/x11/grabber.h"
#include "platform/x11/stream_end.h"

// Xlib's macros (None, Bool, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace qorl::platform {

// What get_shareable_display found: the monitor and the server it is on.
struct ShareableDisplay {
  DisplayId id = 0;
  x11::Rect area;            // the monitor, root coordinates
  std::string display_name;  // the X display it was listed on
};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr const char* kLog = "qorl::x11";

// ---- Rows ----------------------------------------------------------------------

// Rows [y0, y1) of a frame; empty when y1 <= y0.
struct Band {
  int32_t y0 = 0, y1 = 0;
  bool empty() const { return y1 <= y0; }
};

Band unite(Band a, Band b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.y0, b.y0), std::max(a.y1, b.y1)};
}

// ---- Pooled buffers ------------------------------------------------------------

class PoolBuffer final : public PixelBuffer {
 public:
  PoolBuffer(uint32_t w, uint32_t h)
      : stale{0, int32_t(h)}, w_(w), h_(h), y_(size_t(w) * h, 16), uv_(size_t(w) * h / 2, 128) {}

  uint32_t width() const override { return w_; }
  uint32_t height() const override { return h_; }
  // The pixels never move and are written only while no sample holds them.
  bool lock_read_only() override { return true; }
  void unlock_read_only() override {}
  const uint8_t* plane(int index) const override {
    return index == 0 ? y_.data() : index == 1 ? uv_.data() : nullptr;
  }
  size_t bytes_per_row(int index) const override { return index == 0 || index == 1 ? w_ : 0; }

  uint8_t* y() { return y_.data(); }
  uint8_t* uv() { return uv_.data(); }

  // Set while a delivered sample (or a copy of its pointer) is alive.
  std::atomic<bool> held{false};
  // Rows that differ from the newest frame. Delivery thread only.
  Band stale;

 private:
  uint32_t w_, h_;
  std::vector<uint8_t> y_, uv_;
};

// At least four buffers, growing up to the stream's queue depth only while
// every one is held. Shared with the samples out there, so a buffer the
// consumer releases after the stream is gone still has somewhere to return.
class Pool {
 public:
  Pool(uint32_t w, uint32_t h, size_t capacity) : w_(w), h_(h), capacity_(capacity) {}

  // The free buffer with the fewest stale rows, else a new one while below
  // capacity; null when every buffer is held.
  PoolBuffer* take() {
    PoolBuffer* best = nullptr;
    for (auto& b : buffers_) {
      if (b->held.load(std::memory_order_acquire)) continue;
      if (!best || b->stale.y1 - b->stale.y0 < best->stale.y1 - best->stale.y0) best = b.get();
    }
    if (best || buffers_.size() >= capacity_) return best;
    buffers_.push_back(std::make_unique<PoolBuffer>(w_, h_));
    return buffers_.back().get();
  }

  // Rows `b` of the frame changed: every buffer but `except` must refresh them.
  void changed(Band b, const PoolBuffer* except) {
    for (auto& buf : buffers_)
      if (buf.get() != except) buf->stale = unite(buf->stale, b);
  }

  static std::shared_ptr<PixelBuffer> lend(const std::shared_ptr<Pool>& pool, PoolBuffer* b) {
    b->held.store(true, std::memory_order_relaxed);
    return std::shared_ptr<PixelBuffer>(b, [pool](PixelBuffer* p) {
      static_cast<PoolBuffer*>(p)->held.store(false, std::memory_order_release);
    });
  }

  size_t size() const { return buffers_.size(); }

 private:
  uint32_t w_, h_;
  size_t capacity_;
  std::vector<std::unique_ptr<PoolBuffer>> buffers_;
};

// ---- From the grabber's frame to a stream-sized one -------------------------------

// Rows are scaled in fixed tiles of output rows, each from its own band of
// source rows, so a row comes out the same whichever damage asked for it and
// a small change rescales one or two tiles instead of the frame.
constexpr int32_t kTileRows = 32;

class Scaler {
 public:
  // The grabber frame is src_w x src_h; the stream is dst_w x dst_h.
  Scaler(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h)
      : sw_(int32_t(src_w)), sh_(int32_t(src_h)), dw_(int32_t(dst_w)), dh_(int32_t(dst_h)) {}

  bool scaled() const { return sw_ != dw_ || sh_ != dh_; }
  double fx() const { return double(dw_) / sw_; }
  double fy() const { return double(dh_) / sh_; }

  // The stream rows to refresh when source rows `b` changed.
  Band rows_for_source(Band b) const {
    b = {std::max(b.y0, 0), std::min(b.y1, sh_)};
    if (b.empty()) return {};
    if (!scaled()) return even(b);
    Band out;
    for (int32_t k = 0; k * kTileRows < dh_; ++k) {
      const Band t = tile(k);
      const Band s = source_of(t);
      if (s.y0 < b.y1 && b.y0 < s.y1) out = unite(out, t);
    }
    return out;
  }

  // The stream rows a stream-space band touches, grown to what fill() writes.
  Band rows_for_stream(Band b) const {
    b = even({std::max(b.y0, 0), std::min(b.y1, dh_)});
    if (b.empty() || !scaled()) return b;
    return {b.y0 / kTileRows * kTileRows, std::min(dh_, (b.y1 + kTileRows - 1) / kTileRows * kTileRows)};
  }

  // Writes stream rows `b` (as grown by rows_for_stream) of `out` from `in`.
  void fill(const x11::Nv12Frame& in, PoolBuffer& out, Band b) const {
    b = rows_for_stream(b);
    if (b.empty()) return;
    if (!scaled()) {
      std::memcpy(out.y() + size_t(b.y0) * dw_, in.y.data() + size_t(b.y0) * sw_, size_t(b.y1 - b.y0) * dw_);
      std::memcpy(out.uv() + size_t(b.y0 / 2) * dw_, in.uv.data() + size_t(b.y0 / 2) * sw_,
                  size_t(b.y1 - b.y0) / 2 * dw_);
      return;
    }
    for (int32_t k = b.y0 / kTileRows; k * kTileRows < b.y1; ++k) {
      const Band t = tile(k);
      const Band s = source_of(t);
      libyuv::ScalePlane(in.y.data() + size_t(s.y0) * sw_, sw_, sw_, s.y1 - s.y0, out.y() + size_t(t.y0) * dw_, dw_,
                         dw_, t.y1 - t.y0, libyuv::kFilterBox);
      // libyuv's interleaved-chroma scaler drifts (a flat 140 comes out 138
      // at ratios like 44:32 rows), so the chroma is scaled as two planes
      // with the same box filter as the luma.
      const int sc = sw_ / 2, dc = dw_ / 2, sr = (s.y1 - s.y0) / 2, dr = (t.y1 - t.y0) / 2;
      src_u_.resize(size_t(sc) * sr);
      src_v_.resize(size_t(sc) * sr);
      dst_u_.resize(size_t(dc) * dr);
      dst_v_.resize(size_t(dc) * dr);
      libyuv::SplitUVPlane(in.uv.data() + size_t(s.y0 / 2) * sw_, sw_, src_u_.data(), sc, src_v_.data(), sc, sc, sr);
      libyuv::ScalePlane(src_u_.data(), sc, sc, sr, dst_u_.data(), dc, dc, dr, libyuv::kFilterBox);
      libyuv::ScalePlane(src_v_.data(), sc, sc, sr, dst_v_.data(), dc, dc, dr, libyuv::kFilterBox);
      libyuv::MergeUVPlane(dst_u_.data(), dc, dst_v_.data(), dc, out.uv() + size_t(t.y0 / 2) * dw_, dw_, dc, dr);
    }
  }

 private:
  static Band even(Band b) { return {b.y0 & ~1, (b.y1 + 1) & ~1}; }

  Band tile(int32_t k) const { return {k * kTileRows, std::min(dh_, (k + 1) * kTileRows)}; }

  // The source rows tile `t` is scaled from: its share of the frame, on
  // even rows for the chroma, and at least one chroma row.
  Band source_of(Band t) const {
    auto at = [&](int32_t d) { return d >= dh_ ? sh_ : int32_t(int64_t(d) * sh_ / dh_) & ~1; };
    Band s{at(t.y0), at(t.y1)};
    s.y0 = std::min(s.y0, sh_ - 2);
    s.y1 = std::max(s.y1, s.y0 + 2);
    return s;
  }

  int32_t sw_, sh_, dw_, dh_;
  // Chroma planes of one tile, kept between calls.
  mutable std::vector<uint8_t> src_u_, src_v_, dst_u_, dst_v_;
};

// ---- The pointer, drawn into delivered buffers -------------------------------------

// Blends premultiplied ARGB onto NV12 (BT.601 video range). Each output pixel
// takes the cursor pixel its centre falls on, so a scaled stream gets a
// scaled pointer. The luma/chroma of a premultiplied colour is the plain
// conversion without its offsets, plus the offsets weighted by alpha.
void draw_cursor(const x11::CursorImage& c, const Scaler& sc, uint32_t w, uint32_t h, PoolBuffer& out) {
  const double fx = sc.fx(), fy = sc.fy();
  const int32_t x0 = std::max(0, int32_t(std::floor(c.x * fx)));
  const int32_t y0 = std::max(0, int32_t(std::floor(c.y * fy))) & ~1;
  const int32_t x1 = std::min(int32_t(w), int32_t(std::ceil((c.x + int32_t(c.width)) * fx)));
  const int32_t y1 = std::min(int32_t(h), int32_t(std::ceil((c.y + int32_t(c.height)) * fy)));
  if (x1 <= x0 || y1 <= y0) return;
  // The cursor pixel under output pixel (x, y), or 0 (transparent).
  auto at = [&](int32_t x, int32_t y) -> uint32_t {
    const int32_t u = int32_t(std::floor((x + 0.5) / fx)) - c.x;
    const int32_t v = int32_t(std::floor((y + 0.5) / fy)) - c.y;
    if (u < 0 || v < 0 || u >= int32_t(c.width) || v >= int32_t(c.height)) return 0;
    return c.argb[size_t(v) * c.width + size_t(u)];
  };
  for (int32_t y = y0; y < y1; y += 2) {
    for (int32_t x = x0 & ~1; x < x1; x += 2) {
      double su = 0, sv = 0, alpha = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const int32_t px = x + dx, py = y + dy;
          if (px >= int32_t(w) || py >= int32_t(h)) continue;
          const uint32_t p = at(px, py);
          const double a = double(p >> 24) / 255.0;
          const double r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
          uint8_t& luma = out.y()[size_t(py) * w + size_t(px)];
          luma = uint8_t(std::lround(std::clamp(
              (66 * r + 129 * g + 25 * b) / 256.0 + 16 * a + (1 - a) * luma, 0.0, 255.0)));
          su += (-38 * r - 74 * g + 112 * b) / 256.0;
          sv += (112 * r - 94 * g - 18 * b) / 256.0;
          alpha += a;
        }
      if (alpha == 0) continue;
      uint8_t* uv = out.uv() + size_t(y / 2) * w + size_t(x);
      const double keep = 1 - alpha / 4;
      uv[0] = uint8_t(std::lround(std::clamp(su / 4 + 128 * alpha / 4 + keep * uv[0], 0.0, 255.0)));
      uv[1] = uint8_t(std::lround(std::clamp(sv / 4 + 128 * alpha / 4 + keep * uv[1], 0.0, 255.0)));
    }
  }
}

// ---- The stream ---------------------------------------------------------------------

// An eventfd, closed with its owner.
class WakeFd {
 public:
  WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    const uint64_t one = 1;
    // A failed write leaves the counter non-zero anyway: it only wakes.
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// What the Stream and its delivery thread share; the thread keeps it alive
// after a Stream that gave up waiting is gone.
struct Control : x11::StreamEnd {
  WakeFd wake;
};

struct Job {
  ShareableDisplay display;
  std::string label;
  VideoConfig config;
  std::shared_ptr<SampleHandler> handler;
  std::function<void(std::string)> on_stopped;
  std::function<void(std::optional<std::string>)> started;
  std::shared_ptr<Control> control;
};

// The delivery loop, run on the stream's own thread.
class Delivery {
 public:
  Delivery(Job& job, std::stop_token stop)
      : job_(job), stop_(std::move(stop)), period_(std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(1.0 / job.config.fps))) {}

  void run() {
    if (auto e = open(job_.display.area)) {
      job_.started(std::move(*e));
      return;
    }
    if (stop_.stop_requested()) {
      job_.started("the stream was stopped while starting");
      return;
    }
    job_.started(std::nullopt);
    const milliseconds idle_wait = job_.config.shows_cursor
                                       ? std::max(milliseconds(1), std::chrono::ceil<milliseconds>(period_))
                                       : milliseconds(1000);
    while (!stop_.stop_requested()) {
      const bool have = full_ || !rects_.empty();
      const auto now = Clock::now();
      // Paced: wait out the frame interval on the wake descriptor alone, while
      // the server keeps adding up damage for the next fetch.
      if (have && now < next_allowed_) {
        wait_wake(std::chrono::ceil<milliseconds>(next_allowed_ - now));
        continue;
      }
      auto got = grabber_->next(have ? milliseconds(0) : idle_wait, job_.control->wake.fd());
      if (auto* e = std::get_if<std::string>(&got)) {
        if (stop_.stop_requested()) return;
        if (!recover(*e)) return;
        continue;
      }
      const auto& rects = std::get<std::vector<x11::Rect>>(got);
      if (!rects.empty() && grabber_->last_was_full()) {
        if (!fresh_) {
          // The screen's geometry changed: the monitor may be elsewhere now.
          const x11::Rect before = area_;
          if (!follow_monitor()) return;
          if (!(area_ == before)) continue;  // a new grabber: its first grab comes next
        }
        fresh_ = false;
        full_ = true;
        rects_.clear();
      } else {
        add(rects);
      }
      // The pointer moves without damage, so it is looked at on every pass.
      if (job_.config.shows_cursor) poll_cursor();
      if ((full_ || !rects_.empty()) && Clock::now() >= next_allowed_) deliver();
    }
  }

 private:
  // Opens a grabber on `area`; an error text when it cannot.
  std::optional<std::string> open(x11::Rect area) {
    auto g = x11::Grabber::open(job_.display.display_name, area);
    if (auto* e = std::get_if<std::string>(&g)) return *e;
    grabber_ = std::move(std::get<std::unique_ptr<x11::Grabber>>(g));
    area_ = area;
    const auto& f = grabber_->frame();
    scaler_ = Scaler(f.width, f.height, job_.config.width, job_.config.height);
    if (!pool_)
      pool_ = std::make_shared<Pool>(job_.config.width, job_.config.height,
                                     std::max<size_t>(4, job_.config.queue_depth));
    fresh_ = true;
    full_ = false;
    rects_.clear();
    have_cursor_ = false;
    return std::nullopt;
  }

  void wait_wake(milliseconds ms) {
    pollfd p{job_.control->wake.fd(), POLLIN, 0};
    poll(&p, 1, int(std::max<int64_t>(ms.count(), 0)));
  }

  void add(const std::vector<x11::Rect>& rects) {
    for (const x11::Rect& r : rects) {
      // The same place damaged again while paced (a blinking caret) is listed once.
      const bool known = std::any_of(rects_.begin(), rects_.end(), [&](const x11::Rect& k) {
        return k.x <= r.x && k.y <= r.y && k.x + k.w >= r.x + r.w && k.y + k.h >= r.y + r.h;
      });
      if (!known) rects_.push_back(r);
    }
    // A flood of scattered rectangles: past this many, one box is cheaper to handle.
    if (rects_.size() > 512) {
      x11::Rect box = rects_.front();
      for (const auto& r : rects_) {
        const int32_t x1 = std::max(box.x + box.w, r.x + r.w), y1 = std::max(box.y + box.h, r.y + r.h);
        box.x = std::min(box.x, r.x);
        box.y = std::min(box.y, r.y);
        box.w = x1 - box.x;
        box.h = y1 - box.y;
      }
      rects_.assign(1, box);
    }
  }

  // After a geometry change, captures the monitor where it now is. False
  // (and the stream stopped) when it is gone or cannot be captured again.
  bool follow_monitor() {
    const Rect b = display_bounds(job_.display.id);
    const x11::Rect now{int32_t(b.x), int32_t(b.y), int32_t(b.w), int32_t(b.h)};
    if (now.w <= 0 || now.h <= 0) {
      fail(fmt::format("display {} is not available for capture", job_.display.id));
      return false;
    }
    if (now == area_) return true;
    QLOG(info, kLog, "display {} is now {}x{}+{}+{}; following it", job_.display.id, now.w, now.h, now.x, now.y);
    if (auto e = open(now)) {
      fail(*e);
      return false;
    }
    return true;
  }

  // A grabber error: the monitor may have moved off its old area, in which
  // case it is captured where it is now; anything else stops the stream.
  bool recover(const std::string& error) {
    const Rect b = display_bounds(job_.display.id);
    const x11::Rect now{int32_t(b.x), int32_t(b.y), int32_t(b.w), int32_t(b.h)};
    if (now.w > 0 && now.h > 0 && !(now == area_) && !open(now)) {
      QLOG(info, kLog, "display {} is now {}x{}+{}+{}; following it", job_.display.id, now.w, now.h, now.x, now.y);
      return true;
    }
    fail(error);
    return false;
  }

  void fail(const std::string& why) {
    if (stop_.stop_requested()) return;
    QLOG(warn, kLog, "capture of display {} stopped: {}", job_.display.id, why);
    if (job_.on_stopped) job_.on_stopped(why);
  }

  // Reads the pointer; its old and new places become damage when it moved or
  // changed.
  void poll_cursor() {
    auto got = grabber_->cursor();
    if (auto* e = std::get_if<std::string>(&got)) {
      // A lost connection shows up in the next grab; anything else only
      // costs this look at the pointer.
      QLOG(debug, kLog, "{}", *e);
      return;
    }
    auto& c = std::get<x11::CursorImage>(got);
    if (have_cursor_ && c.x == cursor_.x && c.y == cursor_.y && c.serial == cursor_.serial) return;
    const auto& f = grabber_->frame();
    auto place = [&](const x11::CursorImage& ci) {
      return x11::Rect{ci.x, ci.y, int32_t(ci.width), int32_t(ci.height)};
    };
    std::vector<x11::Rect> moved;
    for (const x11::Rect& r : {have_cursor_ ? place(cursor_) : x11::Rect{}, place(c)}) {
      const int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
      const int32_t x1 = std::min(r.x + r.w, int32_t(f.width)), y1 = std::min(r.y + r.h, int32_t(f.height));
      if (x1 > x0 && y1 > y0) moved.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    add(moved);
    cursor_ = std::move(c);
    have_cursor_ = true;
  }

  // The stream rows of the cursor as drawn.
  Band cursor_rows() const {
    if (!have_cursor_ || !job_.config.shows_cursor) return {};
    const double fy = scaler_.fy();
    return {int32_t(std::floor(cursor_.y * fy)), int32_t(std::ceil((cursor_.y + int32_t(cursor_.height)) * fy))};
  }

  void deliver() {
    const VideoConfig& cfg = job_.config;
    PoolBuffer* buf = pool_->take();
    if (!buf) {
      // Every buffer is with the consumer: this frame waits, damage and all.
      QLOG(debug, kLog, "all {} buffers held; frame deferred", pool_->size());
      next_allowed_ = Clock::now() + period_;
      return;
    }
    const auto& frame = grabber_->frame();
    Band changed;
    std::optional<std::vector<std::optional<DirtyRect>>> dirty;
    if (full_) {
      changed = {0, int32_t(cfg.height)};
    } else {
      dirty.emplace();
      Band src;
      const double fx = scaler_.fx(), fy = scaler_.fy();
      // Scaling filters read neighbouring pixels: a scaled rectangle is grown
      // by one stream pixel so it covers every pixel the change reached.
      const double pad = scaler_.scaled() ? 1 : 0;
      for (const x11::Rect& r : rects_) {
        const int32_t x1 = std::min(r.x + r.w, int32_t(frame.width)), y1 = std::min(r.y + r.h, int32_t(frame.height));
        if (x1 <= r.x || y1 <= r.y) continue;
        src = unite(src, {r.y, y1});
        const double dx0 = std::max(0.0, r.x * fx - pad), dy0 = std::max(0.0, r.y * fy - pad);
        const double dx1 = std::min(double(cfg.width), x1 * fx + pad);
        const double dy1 = std::min(double(cfg.height), y1 * fy + pad);
        dirty->push_back(DirtyRect{dx0, dy0, dx1 - dx0, dy1 - dy0});
      }
      changed = scaler_.rows_for_source(src);
    }
    scaler_.fill(frame, *buf, unite(buf->stale, changed));
    pool_->changed(scaler_.rows_for_stream(changed), buf);
    buf->stale = {};
    if (cfg.shows_cursor && have_cursor_) {
      draw_cursor(cursor_, scaler_, cfg.width, cfg.height, *buf);
      buf->stale = cursor_rows();
    }
    full_ = false;
    rects_.clear();
    // No two frames closer than the interval: the next one may come a whole
    // interval after this one, also when the desktop was quiet before it.
    next_allowed_ = Clock::now() + period_;
    Sample s;
    s.type = OutputType::Screen;
    s.valid = true;
    s.info = FrameInfo{0, std::move(dirty)};
    s.pixels = Pool::lend(pool_, buf);
    (*job_.handler)(s);
  }

  Job& job_;
  std::stop_token stop_;
  Clock::duration period_;
  std::unique_ptr<x11::Grabber> grabber_;
  x11::Rect area_;
  Scaler scaler_{2, 2, 2, 2};
  std::shared_ptr<Pool> pool_;
  bool fresh_ = true;             // the grabber's next full grab is its first
  bool full_ = false;             // the next delivery is a whole frame
  std::vector<x11::Rect> rects_;  // damage not yet delivered, area coordinates
  Clock::time_point next_allowed_{};
  bool have_cursor_ = false;
  x11::CursorImage cursor_;       // as last drawn, area coordinates
};

void run_delivery(std::stop_token stop, Job job) {
  // The thread takes the queue's label, such as "qorl.capture".
  rt::set_thread_name(job.label);
  {
    Delivery d(job, stop);
    d.run();
  }
  job.control->finish();
}

class X11Stream final : public Stream {
 public:
  X11Stream(Job job, bool screen) : job_(std::move(job)), screen_(screen) {}

  ~X11Stream() override {
    if (!thread_.joinable()) return;
    // Stop: request it, wake the thread from its poll, and join it.
    request_end();
    // The thread notices within a few milliseconds unless the handler is
    // busy. A busy handler is the owner's code and may be waiting for the
    // very thread that drops this stream, so a join could never return:
    // then, as the platform promises, the stream is released without
    // waiting and the thread finishes on its own, holding what it uses
    // (the handler, the pool, the control block), and is not joined.
    if (job_.control->wait(milliseconds(50)))
      thread_.join();
    else
      thread_.detach();
  }

  void start(std::function<void(std::optional<std::string>)> done) override {
    if (!done) done = [](std::optional<std::string>) {};
    if (started_) {
      done("the stream was already started");
      return;
    }
    started_ = true;
    if (!screen_) {
      // Nothing to capture: the stream runs, empty.
      std::lock_guard lock(job_.control->mu);
      job_.control->ended = true;
    } else {
      Job job = job_;
      job.started = std::move(done);
      thread_ = std::jthread(run_delivery, std::move(job));
      return;
    }
    done(std::nullopt);
  }

  void stop(std::function<void()> done) override {
    if (!done) done = [] {};
    request_end();
    if (started_ && job_.control->call_at_end(done)) return;
    done();
  }

 private:
  void request_end() {
    if (thread_.joinable()) thread_.request_stop();
    job_.control->wake.signal();
  }

  Job job_;
  bool screen_;
  bool started_ = false;
  std::jthread thread_;
};

}  // namespace

void get_shareable_display(DisplayId id, std::function<void(Result<std::shared_ptr<ShareableDisplay>>)> done) {
  const char* env = std::getenv("DISPLAY");
  std::string name = env ? env : "";
  // Not joined: one lookup, after which the thread ends by itself. The
  // caller keeps its own time limit and may stop waiting (done then comes
  // late, to nobody); joining here would turn that limit into a wait on
  // the X server.
  std::thread([id, name = std::move(name), done = std::move(done)] {
    rt::set_thread_name("displays");
    const auto ids = active_displays();
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      const Rect b = display_bounds(id);
      if (b.w > 0 && b.h > 0) {
        done(std::make_shared<ShareableDisplay>(
            ShareableDisplay{id, x11::Rect{int32_t(b.x), int32_t(b.y), int32_t(b.w), int32_t(b.h)}, name}));
        return;
      }
    }
    done(fmt::format("display {} is not available for capture", id));
  }).detach();
}

Result<std::unique_ptr<Stream>> create_stream(std::shared_ptr<ShareableDisplay> display,
                                              const std::string& queue_label, const VideoConfig& config,
                                              const std::vector<OutputType>& types,
                                              std::shared_ptr<SampleHandler> handler,
                                              std::function<void(std::string)> on_stopped) {
  // The caller says what was being done; these texts say why it failed.
  const std::string prefix;
  if (!display) return prefix + "no display";
  if (!handler || !*handler) return prefix + "no sample handler";
  bool screen = false;
  for (OutputType t : types) {
    if (t == OutputType::Screen)
      screen = true;
    else
      return prefix + fmt::format("output type {} is not captured on X11 (only the screen is)", int(t));
  }
  if (screen) {
    if (config.width == 0 || config.height == 0 || config.width % 2 || config.height % 2)
      return prefix + fmt::format("the video size {}x{} is not a positive even size", config.width, config.height);
    if (config.fps == 0) return prefix + "the frame rate is 0";
  }
  Job job{*display, queue_label, config, std::move(handler), std::move(on_stopped), nullptr,
          std::make_shared<Control>()};
  if (job.control->wake.fd() < 0) return prefix + fmt::format("eventfd failed: {}", std::strerror(errno));
  return std::unique_ptr<Stream>(new X11Stream(std::move(job), screen));
}

bool has_system_cursor() {
  x11::install_handlers();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  x11::register_display(dpy);
  int event = 0, error = 0;
  const bool present = XFixesQueryExtension(dpy, &event, &error);
  x11::close_display(dpy);
  return present;
}

}  // namespace qorl::platform
