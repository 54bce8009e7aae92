#include "video/capture_loop.h"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/sat.h"
#include "base/wake_pipe.h"
#include "video/convert.h"
#include "video/flow.h"
#include "video/refine.h"

namespace qorl::video {
namespace {

using Clock = hub::Clock;
using Instant = hub::Instant;
using mac::capture::Band;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr const char* kTarget = "qorl::video";
constexpr int kIdleWaitMs = 500;
constexpr int kGateWaitMs = 100;
constexpr int kBlockedWaitMs = 4;
constexpr milliseconds kBufferWait{50};
// A long coalescing wait is slept in slices so that the stop checks at the
// top of the loop still come round promptly.
constexpr milliseconds kCoalesceSlice{100};

// Rows first..end (exclusive).
struct Rows {
  uint32_t first = 0, end = 0;
};

Rows join(const Rows& a, const Rows& b) { return {std::min(a.first, b.first), std::max(a.end, b.end)}; }
Rows join(const std::optional<Rows>& a, const Rows& b) { return a ? join(*a, b) : b; }

uint64_t micros_between(Instant from, Instant to) {
  return to > from ? static_cast<uint64_t>(duration_cast<microseconds>(to - from).count()) : 0;
}

// Whether a pump's finding ends this build.
bool ends_build(mac::capture::PumpStatus status) {
  switch (status) {
    case mac::capture::PumpStatus::Rebuild:
      // The display's size or the streamed size changed: this build's
      // buffers, stripes and encoders no longer fit.
      return true;
    case mac::capture::PumpStatus::Stopped:
      // The system stopped the stream: no frame will come until a new
      // capture source is built.
      return true;
    case mac::capture::PumpStatus::Frame:
    case mac::capture::PumpStatus::Idle:
      break;
  }
  return false;
}

uint8_t clamp_byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

enum class Outcome { Next, Restart, EncoderGone };

class Loop {
 public:
  Loop(mac::capture::Capturer& cap, VideoConfig config, std::shared_ptr<hub::Hub> hub, chan::Sender<Job> jobs,
       chan::Receiver<PoolItem> pool)
      : cap_(cap),
        cfg_(std::move(config)),
        hub_(std::move(hub)),
        jobs_(std::move(jobs)),
        pool_(std::move(pool)),
        interval_(nanoseconds(1'000'000'000 / std::max<uint32_t>(cfg_.framerate, 1))),
        interval_ms_(1000.0 / std::max<uint32_t>(cfg_.framerate, 1)),
        pacing_min_(duration_cast<nanoseconds>(std::chrono::duration<double>(0.85 / std::max<uint32_t>(cfg_.framerate, 1)))),
        paintover_delay_(paintover_delay(cfg_.paintover_delay_ms)),
        width_(cap.width),
        height_(cap.height),
        debug_marker_(env::is_set("QORL_DEBUG_MARKER")),
        refiner_(cap.width, cap.height, Clock::now()) {
    const Instant start = Clock::now();
    slots_[0].emplace(width_, height_);
    slots_[1].emplace(width_, height_);
    missed_[0] = missed_[1] = Rows{0, height_};
    pacing_ref_ = start - interval_;
    last_damage_ = start;
    rate_reset(rate_, cfg_, *hub_, start);
  }

  std::optional<std::string> run() {
    for (;;) {
      switch (iterate()) {
        case Outcome::Next:
          break;
        case Outcome::Restart:
          return std::nullopt;
        case Outcome::EncoderGone:
          return std::string("encoder gone");
      }
    }
  }

 private:
  // A display switch or a resize waits in the hub.
  bool request_waiting() { return hub_->pending_display_switch() || hub_->pending_resize(); }

  void note_rects() {
    if (cap_.rects.empty()) return;
    hub_->activity.note(cap_.rects);
    cap_.rects.clear();
  }

  // False when the extra pump finds that this build is over: the waiters
  // taken are then dropped unanswered (their callers get 503), since the
  // newest frame may already have the new size and would give a blank picture.
  bool answer_screenshots() {
    std::vector<hub::SnapshotSender> waiters = hub_->take_snapshot_waiters();
    if (waiters.empty()) return true;
    if (ends_build(cap_.pump())) return false;
    cap_.promote();
    auto snap = std::make_shared<record::Snapshot>();
    snap->width = width_;
    snap->height = height_;
    if (current_fits()) {
      const auto& b = cap_.current->buffer();
      snap->pixels = nv12_to_bgra(b.plane(0), b.bytes_per_row(0), b.plane(1), b.bytes_per_row(1), width_, height_);
    } else {
      snap->pixels.assign(size_t{width_} * 4 * height_, 0);
    }
    note_rects();
    snap->seq = hub_->activity.seq();
    std::shared_ptr<const record::Snapshot> shared = std::move(snap);
    for (const auto& w : waiters) w.send(shared);  // a waiter that left is skipped
    return true;
  }

  bool current_fits() const {
    return cap_.current && cap_.current->buffer().width() == width_ && cap_.current->buffer().height() == height_;
  }

  void take_returned_buffers() {
    while (auto item = pool_.try_recv()) put_back(std::move(*item));
  }
  void put_back(PoolItem item) {
    if (item.first < slots_.size()) slots_[item.first] = std::move(item.second);
  }

  void clear_want_key(const std::vector<hub::ClientPtr>& clients) {
    for (const auto& c : clients) c->want_key.store(false);
  }

  void convert_rows(convert::I420& target, Rows rows) {
    if (!current_fits()) return;
    const auto& b = cap_.current->buffer();
    const uint32_t end = std::min(rows.end, b.height());
    if (rows.first >= end) return;
    convert::Nv12 source;
    source.y = {b.plane(0), b.bytes_per_row(0) * b.height()};
    source.y_stride = b.bytes_per_row(0);
    source.uv = {b.plane(1), b.bytes_per_row(1) * ((b.height() + 1) / 2)};
    source.uv_stride = b.bytes_per_row(1);
    source.width = b.width();
    source.height = b.height();
    auto result = convert::convert_nv12_band(source, target, rows.first, end, cfg_.convert_threads);
    if (result != convert::Result::converted) {
      QLOG(debug, kTarget, "conversion skipped: {}", convert::describe(result));
    }
  }

  Outcome iterate();

  mac::capture::Capturer& cap_;
  VideoConfig cfg_;
  std::shared_ptr<hub::Hub> hub_;
  chan::Sender<Job> jobs_;
  chan::Receiver<PoolItem> pool_;

  const nanoseconds interval_;
  const double interval_ms_;
  const nanoseconds pacing_min_;
  const nanoseconds paintover_delay_;
  const uint32_t width_, height_;
  const bool debug_marker_;

  std::array<std::optional<convert::I420>, 2> slots_;
  std::array<std::optional<Rows>, 2> missed_;
  size_t current_ = 0;
  Refiner refiner_;
  RateState rate_;

  Instant pacing_ref_;
  Instant last_damage_;
  uint32_t paintover_left_ = 0;
  bool full_refresh_ = true;
  bool had_viewers_ = false;
};

Outcome Loop::iterate() {
  const int cap_fd = cap_.fd;
  const int wake_fd = hub_->wake_fd();

  // A display switch or resize waiting in the hub ends this build: hand back
  // to the supervisor, which takes the request from the hub itself.
  if (request_waiting()) return Outcome::Restart;
  if (ends_build(cap_.pump())) return Outcome::Restart;
  note_rects();
  hub::drain_fd(wake_fd);
  if (!answer_screenshots()) return Outcome::Restart;
  take_returned_buffers();

  // Nobody wants video: encode nothing, but keep noting activity and
  // answering screenshots (done above), and sleep until damage or a wake-up.
  std::vector<hub::ClientPtr> clients = hub::Hub::video_clients(hub_->clients_snapshot());
  if (clients.empty()) {
    if (had_viewers_) rate_reset(rate_, cfg_, *hub_, Clock::now());
    hub::wait_any(cap_fd, wake_fd, kIdleWaitMs);
    had_viewers_ = false;
    return Outcome::Next;
  }

  rate_pass(rate_, clients, *hub_, Clock::now());
  const bool want_key =
      std::any_of(clients.begin(), clients.end(), [](const hub::ClientPtr& c) { return c->want_key.load(); });

  // The first viewer after none has no picture yet: both buffers miss every
  // row and the next frame is converted and encoded whole.
  if (!had_viewers_) {
    cap_.promote();
    missed_[0] = missed_[1] = Rows{0, height_};
    cap_.dirty = true;
    full_refresh_ = true;
  }

  // Nothing to do: no keyframe wanted, no damage and no paintover due yet.
  // Sleep until damage, a wake-up or the paintover delay runs out.
  Instant now = Clock::now();
  const bool paintover_due = paintover_left_ > 0 && now - last_damage_ >= paintover_delay_;
  if (!want_key && !cap_.dirty && !paintover_due) {
    const int timeout = paintover_left_ > 0 ? paintover_wait_ms(paintover_delay_, now - last_damage_) : kGateWaitMs;
    hub::wait_any(cap_fd, wake_fd, timeout);
    return Outcome::Next;
  }

  // Too soon after the last frame for the frame rate: wait out the rest of
  // the interval. Only hub wake-ups end this wait early; new damage waits.
  if (now - pacing_ref_ < pacing_min_) {
    const auto remainder = duration_cast<microseconds>(pacing_min_ - (now - pacing_ref_));
    hub::wait_any(wake_fd, -1, static_cast<int>((remainder.count() + 999) / 1000));
    return Outcome::Next;
  }

  // Damage is younger than the coalescing window: let more of it gather so
  // one frame carries it all.
  // Compared in microseconds: the flag saturates at the longest microsecond
  // duration, which nanoseconds cannot hold.
  if (cap_.first_damage && duration_cast<microseconds>(now - *cap_.first_damage) < cfg_.coalesce) {
    const auto remainder = cfg_.coalesce - duration_cast<microseconds>(now - *cap_.first_damage);
    std::this_thread::sleep_for(std::min<nanoseconds>(remainder, kCoalesceSlice));
    return Outcome::Next;
  }

  // A viewer's window is full, or its oldest unacknowledged frame is older
  // than its round trip plus 120 ms: send nothing until acknowledgements
  // arrive (a wanted keyframe goes out regardless).
  if (!want_key && flow_check(clients, interval_ms_, now) == Flow::Blocked) {
    hub_->counters.flow_blocked += 1;
    hub::wait_any(cap_fd, wake_fd, kBlockedWaitMs);
    return Outcome::Next;
  }

  // Both buffers are with the encode thread: wait briefly for one to come
  // back, else try again on the next pass.
  if (!slots_[current_]) {
    if (auto item = pool_.recv(kBufferWait)) put_back(std::move(*item));
    if (!slots_[current_]) return Outcome::Next;
  }

  // Take the frame's damage: what changed since the last frame, for the
  // refiner and the band to convert.
  const Instant captured = Clock::now();
  const std::optional<Instant> first_damage = cap_.first_damage;
  hub_->counters.damage_wait_us_total += first_damage ? micros_between(*first_damage, captured) : 0;

  const bool whole_frame = full_refresh_;
  std::vector<uint8_t> damage = cap_.take_mb_map();
  if (whole_frame) {
    refiner_.mark_all(captured);
  } else {
    refiner_.mark_changed(damage, captured);
  }

  std::optional<Band> band;
  if (cap_.dirty) {
    cap_.dirty = false;
    cap_.first_damage.reset();
    std::optional<Band> taken = cap_.band;
    cap_.band.reset();
    if (taken) {
      band = even_band(*taken, height_);
      cap_.promote();
    }
  }

  const Instant convert_start = Clock::now();
  if (debug_marker_) {
    QLOG(info, kTarget, "cap dt {:.1f} ms band {} grab {} us",
         std::chrono::duration<double, std::milli>(captured - pacing_ref_).count(), band_text(band),
         micros_between(captured, convert_start));
  }

  // Nothing to send: the buffer stays, the pacing reference stays.
  if (!want_key && !paintover_due && !band) {
    had_viewers_ = true;
    full_refresh_ = false;
    return Outcome::Next;
  }

  // A paintover pass re-encodes what the refiner still has pending; with
  // nothing pending the burst is over.
  std::optional<PendingMap> paintover;
  if (paintover_due && !want_key && !band) {
    paintover = refiner_.pending_map();
    if (paintover->empty()) {
      paintover_left_ = 0;
      had_viewers_ = true;
      full_refresh_ = false;
      return Outcome::Next;
    }
  }

  // Convert the changed rows plus what this buffer missed while the other
  // one was in use; the other buffer now misses the changed rows.
  convert::I420 frame = std::move(*slots_[current_]);
  slots_[current_].reset();
  const size_t other = 1 - current_;
  std::optional<Rows> rows;
  if (band) {
    const Rows b{band->y0, band->y1};
    rows = join(missed_[current_], b);
    missed_[other] = join(missed_[other], b);
  } else {
    rows = missed_[current_];
  }
  missed_[current_].reset();
  if (rows) convert_rows(frame, *rows);
  const Instant convert_end = Clock::now();

  auto& counters = hub_->counters;
  counters.grab_us_total += micros_between(captured, convert_start);
  counters.convert_us_total += micros_between(convert_start, convert_end);
  counters.captured += 1;

  // What kind of job this is: a keyframe, a damaged band (with a refine
  // pass when one is due) or a paintover.
  Job job;
  job.captured_at = first_damage.value_or(captured);
  job.slot = current_;
  job.marker = -1;
  if (want_key) {
    job.force_keyframe = true;
    if (band) {
      last_damage_ = convert_end;
      paintover_left_ = cfg_.paintover_burst;
      job.band = band;
    } else if (paintover_due) {
      counters.paintovers += 1;
      paintover_left_ -= 1;
      job.refine = true;
      job.clear_pending = paintover_left_ == 0;
    }
    clear_want_key(clients);
    refiner_.mark_all(convert_end);
    if (job.clear_pending) refiner_.clear_pending();
  } else if (band) {
    last_damage_ = convert_end;
    paintover_left_ = cfg_.paintover_burst;
    job.band = band;
    if (auto refine = refiner_.refine_pass(convert_end)) {
      counters.refines += 1;
      std::vector<uint8_t> map = whole_frame ? std::vector<uint8_t>(refine->map.size(), 1) : std::move(damage);
      map.resize(refine->map.size(), 0);
      for (size_t i = 0; i < map.size(); ++i) map[i] |= refine->map[i];
      job.mb_map = std::make_shared<const std::vector<uint8_t>>(std::move(map));
      job.band = Band{std::min(band->y0, refine->y0), std::max(band->y1, refine->y1)};
      job.refine = true;
    } else if (!whole_frame) {
      job.mb_map = std::make_shared<const std::vector<uint8_t>>(std::move(damage));
    }
  } else {
    counters.paintovers += 1;
    paintover_left_ -= 1;
    job.mb_map = std::make_shared<const std::vector<uint8_t>>(paintover->map);
    job.band = Band{paintover->first_mb_row * 16, paintover->end_mb_row * 16};
    job.refine = true;
    job.clear_pending = paintover_left_ == 0;
    if (job.clear_pending) refiner_.clear_pending();
  }
  job.frame = std::move(frame);

  // Hand the job to the encode thread and convert into the other buffer
  // next time.
  pacing_ref_ = captured;
  if (!jobs_.send(std::move(job))) return Outcome::EncoderGone;
  current_ = other;
  had_viewers_ = true;
  full_refresh_ = false;
  return Outcome::Next;
}

}  // namespace

std::vector<uint8_t> nv12_to_bgra(const uint8_t* y, size_t y_stride, const uint8_t* uv, size_t uv_stride,
                                  uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(size_t{width} * 4 * height);
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* yr = y + r * y_stride;
    const uint8_t* cr = uv + (r / 2) * uv_stride;
    uint8_t* o = out.data() + size_t{r} * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const int c = 298 * (yr[x] - 16) + 128;
      const int d = cr[x & ~1u] - 128;
      const int e = cr[(x & ~1u) + 1] - 128;
      o[0] = clamp_byte((c + 516 * d) >> 8);
      o[1] = clamp_byte((c - 100 * d - 208 * e) >> 8);
      o[2] = clamp_byte((c + 409 * e) >> 8);
      o[3] = 255;
      o += 4;
    }
  }
  return out;
}

Band even_band(Band band, uint32_t height) {
  const uint64_t end = (uint64_t{band.y1} + 1) & ~uint64_t{1};
  return Band{band.y0 & ~1u, static_cast<uint32_t>(std::min<uint64_t>(end, height))};
}

std::string band_text(const std::optional<Band>& band) {
  return band ? fmt::format("Some({})", *band) : std::string("None");
}

nanoseconds paintover_delay(uint64_t ms) {
  // Through a double, so a delay past the clock's range saturates instead of
  // wrapping round to a negative one (due after every frame).
  return nanoseconds(sat_cast<int64_t>(static_cast<double>(ms) * 1e6));
}

int paintover_wait_ms(nanoseconds delay, nanoseconds since_damage) {
  const int64_t rest = std::max<int64_t>(duration_cast<milliseconds>(delay).count() -
                                             duration_cast<milliseconds>(since_damage).count(),
                                         0);
  return static_cast<int>(std::min<int64_t>(rest, std::numeric_limits<int>::max() - 1) + 1);
}

std::optional<std::string> capture_loop(mac::capture::Capturer& capturer, VideoConfig config,
                                        std::shared_ptr<hub::Hub> hub, chan::Sender<Job> jobs,
                                        chan::Receiver<PoolItem> pool) {
  Loop loop(capturer, std::move(config), std::move(hub), std::move(jobs), std::move(pool));
  return loop.run();
}

}  // namespace qorl::video
