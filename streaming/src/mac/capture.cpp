#include "mac/capture.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/env.h"
#include "base/log.h"
#include "base/wake_pipe.h"

namespace qorl::mac::capture {
namespace {

constexpr const char* kTarget = "qorl::mac::capture";
constexpr auto kFirstFrameWait = std::chrono::seconds(3);
constexpr auto kGeometryEvery = std::chrono::seconds(1);
constexpr uint32_t kBlock = 16;

// Clamps to 0..limit; NaN counts as 0.
uint32_t clamp_edge(double v, uint32_t limit) {
  if (!(v > 0)) return 0;
  if (v >= limit) return limit;
  return static_cast<uint32_t>(v);
}

// Owns the write end of the wake pipe for as long as the handler lives.
struct WakeWriter {
  int fd;
  explicit WakeWriter(int fd) : fd(fd) {}
  WakeWriter(const WakeWriter&) = delete;
  WakeWriter& operator=(const WakeWriter&) = delete;
  ~WakeWriter() { ::close(fd); }
};

std::pair<uint32_t, uint32_t> streamed_size_of(const platform::Rect& b) {
  return streamed_size(b.w, b.h, capture_scale());
}

}  // namespace

std::atomic<uint64_t> DAMAGE_EVENTS{0};

Frame::~Frame() {
  if (buffer_ && locked_) buffer_->unlock_read_only();
}

void Frame::lock() {
  if (!locked_) locked_ = buffer_->lock_read_only();
}

std::vector<Rect> frame_rects(const std::optional<std::vector<std::optional<platform::DirtyRect>>>& dirty,
                              uint32_t w, uint32_t h) {
  if (!dirty) return {Rect{0, 0, w, h}};
  std::vector<Rect> out;
  out.reserve(dirty->size());
  for (const auto& entry : *dirty) {
    if (!entry) continue;
    Rect r{clamp_edge(std::floor(entry->x), w), clamp_edge(std::floor(entry->y), h),
           clamp_edge(std::ceil(entry->x + entry->w), w), clamp_edge(std::ceil(entry->y + entry->h), h)};
    if (r.x1 > r.x0 && r.y1 > r.y0) out.push_back(r);
  }
  return out;
}

std::string rects_text(const std::vector<Rect>& rects) {
  std::string out = "[";
  for (size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = rects[i];
    out += fmt::format("{}({}, {}, {}, {})", i ? ", " : "", r.x0, r.y0, r.x1, r.y1);
  }
  return out + "]";
}

platform::SampleHandler sample_handler(std::shared_ptr<Incoming> incoming, int write_fd, uint32_t width,
                                       uint32_t height, bool debug) {
  auto writer = std::make_shared<WakeWriter>(write_fd);
  return [incoming = std::move(incoming), writer, width, height, debug](const platform::Sample& sample) {
    if (sample.type != platform::OutputType::Screen || !sample.valid || !sample.info) return;
    const platform::FrameInfo& info = *sample.info;
    if (!info.status || *info.status != 0) return;  // only complete frames
    if (!sample.pixels) return;

    std::vector<Rect> rects = frame_rects(info.dirty, width, height);
    if (debug && log::target(kTarget)->should_log(spdlog::level::info)) {
      QLOG(info, kTarget, "frame {}x{} dirty {}", sample.pixels->width(), sample.pixels->height(),
           rects_text(rects));
    }
    {
      // Unread frames are replaced; their rectangles are kept.
      std::lock_guard lock(incoming->mutex);
      incoming->frame.reset();
      incoming->frame.emplace(sample.pixels);
      incoming->rects.insert(incoming->rects.end(), rects.begin(), rects.end());
    }
    hub::wake_fd(writer->fd);  // a full pipe already wakes the reader
  };
}

std::variant<std::unique_ptr<Capturer>, std::string> Capturer::open(const Timing& timing) {
  uint32_t id = display();
  auto [w, h] = streamed_size_of(platform::display_bounds(id));
  platform::Rect bounds = platform::display_bounds(id);
  Geometry geometry{bounds, id, w};
  {
    std::lock_guard lock(GEOMETRY.mutex);
    GEOMETRY.value = geometry;
  }
  uint32_t fps;
  {
    std::lock_guard lock(SETTINGS.mutex);
    fps = SETTINGS.value.framerate;
  }

  auto incoming = std::make_shared<Incoming>();
  auto pipe = hub::wake_pipe();
  if (auto* err = std::get_if<int>(&pipe)) {
    const char* name = strerrorname_np(*err);
    return fmt::format("{}: {}", name ? name : "errno " + std::to_string(*err), std::strerror(*err));
  }
  auto [read_fd, write_fd] = std::get<std::pair<int, int>>(pipe);
  const bool debug = env::is_set("QORL_DEBUG_DAMAGE");

  auto started = stream::start(id, "capture", {platform::OutputType::Screen}, stream::video_config(w, h, fps),
                               sample_handler(incoming, write_fd, w, h, debug));
  if (auto* error = std::get_if<std::string>(&started)) {
    ::close(read_fd);
    return *error;
  }

  std::unique_ptr<Capturer> c(new Capturer());
  c->timing_ = timing;
  c->mb_cols = (w + kBlock - 1) / kBlock;
  c->mb_map.assign(c->mb_cols * ((h + kBlock - 1) / kBlock), 0);
  c->last_check = timing.now();
  c->incoming = std::move(incoming);
  c->geometry = geometry;
  c->fd = read_fd;
  c->width = w;
  c->height = h;
  c->stream.emplace(std::move(std::get<stream::Stream>(started)));

  // The handler makes the descriptor readable with each frame, so the wait
  // sleeps on it until the first one, or the deadline, comes.
  const auto deadline = timing.now() + kFirstFrameWait;
  while (!c->pending) {
    const auto now = timing.now();
    if (now >= deadline) {
      QLOG(warn, kTarget, "no frame from X11 yet");
      break;
    }
    timing.wait_readable(c->fd, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    c->pump();
  }
  c->promote();
  QLOG(info, kTarget, "capturing display {} with X11 at {}x{}", id, w, h);
  return c;
}

Capturer::~Capturer() {
  incoming.reset();
  if (fd >= 0) ::close(fd);
  current.reset();
  pending.reset();
  mb_map.clear();
  rects.clear();
  stream.reset();  // stops the capture, waiting at most 2 s
}

std::optional<PumpStatus> Capturer::ended() const {
  if (stream && stream->stopped()) return PumpStatus::Stopped;
  if (rebuild_) return PumpStatus::Rebuild;
  return std::nullopt;
}

PumpStatus Capturer::pump() {
  // The descriptor is emptied and the frame taken even once the build is
  // over: a wait on the descriptor must not find it readable for a frame
  // already there, and a screenshot still gets the newest frame.
  hub::drain_fd(fd);

  std::vector<Rect> taken;
  bool took_frame = false;
  {
    std::lock_guard lock(incoming->mutex);
    if (incoming->frame) {
      pending.reset();
      pending.emplace(std::move(*incoming->frame));
      incoming->frame.reset();
      took_frame = true;
    }
    taken.swap(incoming->rects);
  }

  const auto now = timing_.now();
  for (const Rect& r : taken) {
    DAMAGE_EVENTS.fetch_add(1, std::memory_order_relaxed);
    const uint64_t rows = mb_map.size() / std::max<uint64_t>(mb_cols, 1);
    const uint64_t c0 = r.x0 / kBlock, c1 = std::min<uint64_t>((r.x1 + kBlock - 1) / kBlock, mb_cols);
    const uint64_t r1 = std::min<uint64_t>((r.y1 + kBlock - 1) / kBlock, rows);
    for (uint64_t row = r.y0 / kBlock; row < r1 && c0 < c1; ++row) {
      std::fill(mb_map.begin() + row * mb_cols + c0, mb_map.begin() + row * mb_cols + c1, uint8_t{1});
    }
    band = band ? Band{std::min(band->y0, r.y0), std::max(band->y1, r.y1)} : Band{r.y0, r.y1};
    rects.push_back(r);
    dirty = true;
    if (!first_damage) first_damage = now;
  }

  const PumpStatus found = took_frame ? PumpStatus::Frame : PumpStatus::Idle;
  // A rebuild already due needs no second look (nor a second log line).
  if (rebuild_ || now - last_check < kGeometryEvery) return ended().value_or(found);
  last_check = now;
  platform::Rect b = platform::display_bounds(geometry.display);
  bool changed = b.w != geometry.bounds.w || b.h != geometry.bounds.h;
  if (!changed) {
    auto [w2, h2] = streamed_size_of(platform::display_bounds(geometry.display));
    changed = w2 != width || h2 != height;
  }
  if (changed) {
    QLOG(info, kTarget, "display changed; restarting capture");
    rebuild_ = true;
  } else if (b.x != geometry.bounds.x || b.y != geometry.bounds.y) {
    geometry.bounds = b;
    std::lock_guard lock(GEOMETRY.mutex);
    GEOMETRY.value = geometry;
  }
  return ended().value_or(found);
}

void Capturer::promote() {
  if (!pending) return;
  pending->lock();
  current.reset();
  current.emplace(std::move(*pending));
  pending.reset();
}

std::vector<uint8_t> Capturer::take_mb_map() {
  std::vector<uint8_t> map(mb_map.size(), 0);
  map.swap(mb_map);
  return map;
}

}  // namespace qorl::mac::capture
