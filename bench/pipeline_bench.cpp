// bench/pipeline_bench: the whole video pipeline at 1920x1080 on the
// scripted capture source, against the work it cannot avoid.
//   pipeline_bench [--quick]
// (--quick: shorter runs, and scrolling with 1 stripe only.)
//
// Each scenario builds the real pipeline (capture source, capture loop,
// encode thread, stripe threads, hub) and a viewer in the hub that
// acknowledges every frame from its own thread as soon as all of the frame's
// messages are queued to it, as a session on loopback would. Generated
// screen content is delivered at 30 fps: typing (one glyph a frame, a small
// dirty rectangle) or scrolling (the text moves three lines a frame, the
// whole text area dirty).
//
// Damage-to-receipt latency runs from the moment a frame is handed to the
// capture source until the viewer's queue holds every message of the first
// encoded frame that shows it. The capture source locks a buffer when the
// capture loop takes it, so each delivered frame is matched to the capture
// that took it or a newer one (frames replaced before they were taken are
// counted as coalesced), and captures to sequence numbers in order; each
// header's capture-to-send time cross-checks the match.
//
// The floor is the same frames converted (only the damaged band) and
// encoded by the same stripe encoders directly, back to back, in the same
// run. The target: p50 latency <= floor p50 + one frame interval.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log.h"
#include "hub/hub.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_stream.h"
#include "support/fake_display.h"
#include "support/media.h"
#include "video/capture_loop.h"
#include "video/convert.h"
#include "video/encode_loop.h"
#include "video/flow.h"
#include "video/stripes.h"
#include "video/video.h"
#include "video/video_config.h"

namespace {

using namespace qorl;
namespace fake = platform::fake;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using convert::I420;

constexpr uint32_t kW = 1920, kH = 1080;
constexpr double kFps = 30;
constexpr auto kInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kFps));
// Frames at the start of a run left out of every figure (one second): the
// rate controller's slow start, and the encoders' first predicted pictures
// after a keyframe, which cost many times what later ones do.
constexpr size_t kWarmup = 30;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(p * v.size())));
  return v[std::min(rank, v.size()) - 1];
}

// A fake capture buffer that remembers when the capture loop first locked
// it, i.e. took it as the picture to convert.
class StampedBuffer : public fake::Nv12Buffer {
 public:
  StampedBuffer(uint32_t w, uint32_t h) : fake::Nv12Buffer(w, h) {}
  bool lock_read_only() override {
    int64_t expected = 0;
    locked_at.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
    return fake::Nv12Buffer::lock_read_only();
  }
  std::optional<Instant> locked() const {
    const int64_t t = locked_at.load();
    if (t == 0) return std::nullopt;
    return Instant(Clock::duration(t));
  }
  std::atomic<int64_t> locked_at{0};
};

std::shared_ptr<StampedBuffer> to_nv12(const I420& f) {
  auto b = std::make_shared<StampedBuffer>(kW, kH);
  b->y = f.y;
  const uint32_t cw = I420::chroma_width(kW);
  for (uint32_t r = 0; r < kH / 2; ++r) {
    uint8_t* out = &b->uv[size_t{r} * kW];
    for (uint32_t x = 0; x < cw; ++x) {
      out[2 * x] = f.u[size_t{r} * cw + x];
      out[2 * x + 1] = f.v[size_t{r} * cw + x];
    }
  }
  return b;
}

struct Rect {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// The pixels that differ between two pictures, widened to whole chroma pairs.
Rect changed(const I420& a, const I420& b) {
  Rect r{kW, kH, 0, 0};
  auto note = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    r.x0 = std::min(r.x0, x0);
    r.y0 = std::min(r.y0, y0);
    r.x1 = std::max(r.x1, x1);
    r.y1 = std::max(r.y1, y1);
  };
  auto scan = [&](const std::vector<uint8_t>& p, const std::vector<uint8_t>& q, uint32_t w, uint32_t h,
                  uint32_t scale) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* pr = &p[size_t{y} * w];
      const uint8_t* qr = &q[size_t{y} * w];
      if (std::memcmp(pr, qr, w) == 0) continue;
      uint32_t first = 0, last = w - 1;
      while (pr[first] == qr[first]) ++first;
      while (pr[last] == qr[last]) --last;
      note(first * scale, y * scale, (last + 1) * scale, (y + 1) * scale);
    }
  };
  scan(a.y, b.y, kW, kH, 1);
  scan(a.u, b.u, I420::chroma_width(kW), I420::chroma_height(kH), 2);
  scan(a.v, b.v, I420::chroma_width(kW), I420::chroma_height(kH), 2);
  if (r.empty()) return Rect{};
  return Rect{r.x0 & ~1u, r.y0 & ~1u, std::min((r.x1 + 1) & ~1u, kW), std::min((r.y1 + 1) & ~1u, kH)};
}

// The screen before the run, then one picture per step with the rectangle
// the system would report for it.
struct Content {
  std::string name;
  std::vector<std::shared_ptr<StampedBuffer>> frames;
  std::vector<Rect> dirty;  // dirty[i] for frames[i]; dirty[0] unused
};

Content make_content(const std::string& name, bool scroll, size_t steps) {
  testsupport::Screen screen(kW, kH);
  Content c{name, {to_nv12(screen.frame())}, {Rect{0, 0, kW, kH}}};
  I420 previous = screen.frame();
  for (size_t i = 1; i <= steps; ++i) {
    screen.step(scroll ? 39 : 0);  // the script scrolls three lines on step 39 of 40, else types
    Rect r = changed(previous, screen.frame());
    if (r.empty()) {
      // A typed space changes no pixel, but the terminal still repaints the
      // cell beside the last one.
      const Rect& last = c.dirty.back();
      const uint32_t w = testsupport::Screen::kCellW;
      r = last.x1 + w <= kW ? Rect{last.x0 + w, last.y0, last.x1 + w, last.y1} : last;
    }
    c.dirty.push_back(r);
    c.frames.push_back(to_nv12(screen.frame()));
    previous = screen.frame();
  }
  return c;
}

platform::Sample sample_of(const Content& c, size_t i) {
  const Rect& r = c.dirty[i];
  return fake::screen_sample(c.frames[i], std::vector<std::optional<platform::DirtyRect>>{platform::DirtyRect{
                                              double(r.x0), double(r.y0), double(r.x1 - r.x0), double(r.y1 - r.y0)}});
}

// The macroblocks a rectangle touches, as the capture source marks them.
std::vector<uint8_t> mb_map_of(const Rect& r) {
  const uint32_t cols = (kW + 15) / 16, rows = (kH + 15) / 16;
  std::vector<uint8_t> map(size_t{cols} * rows, 0);
  for (uint32_t my = r.y0 / 16; my < std::min(rows, (r.y1 + 15) / 16); ++my) {
    for (uint32_t mx = r.x0 / 16; mx < std::min(cols, (r.x1 + 15) / 16); ++mx) map[size_t{my} * cols + mx] = 1;
  }
  return map;
}

// ---- the floor ----

struct Floor {
  std::vector<double> ms;  // per frame after the warm-up
  double bytes = 0;        // mean encoded bytes per frame after the warm-up
};

Floor measure_floor(const Content& c, const video::VideoConfig& cfg) {
  const auto layout = video::stripe_layout(kH, cfg.stripes);
  std::vector<video::Stripe> stripes;
  for (const auto& [y, h] : layout) {
    auto made = video::make_stripe(cfg, kW, y, h, layout.size());
    if (auto* e = std::get_if<std::string>(&made)) {
      std::fprintf(stderr, "stripe: %s\n", e->c_str());
      std::exit(1);
    }
    stripes.push_back(std::move(std::get<video::Stripe>(made)));
  }
  auto [tx, rx] = chan::unbounded<video::StripeAnswer>();
  video::StripeSet set(std::move(stripes), tx, false);
  const uint32_t kbps = video::stripe_kbps(static_cast<uint32_t>(video::kStartKbps), layout.size());
  I420 target(kW, kH);

  // Returns the encoded bytes.
  auto frame = [&](size_t i, bool key) -> size_t {
    const fake::Nv12Buffer& b = *c.frames[i];
    const convert::Nv12 source{b.y, kW, b.uv, kW, kW, kH};
    const Rect band = key ? Rect{0, 0, kW, kH} : c.dirty[i];
    if (convert::convert_nv12_band(source, target, band.y0, band.y1, cfg.convert_threads) !=
        convert::Result::converted) {
      std::abort();
    }
    auto map = key ? nullptr : std::make_shared<const std::vector<uint8_t>>(mb_map_of(band));
    size_t sent = 0;
    for (size_t s = 0; s < layout.size(); ++s) {
      const auto [y, h] = layout[s];
      if (!key && (band.y1 <= y || y + h <= band.y0)) continue;
      video::StripeJob job;
      job.frame = &target;
      job.pts = static_cast<int64_t>(i * 1000 / kFps);
      job.mb_map = map;
      job.mb_cols = (kW + 15) / 16;
      job.crf = cfg.crf;
      job.kbps = kbps;
      job.force_keyframe = key;
      if (set.send(s, std::move(job))) ++sent;
    }
    size_t bytes = 0;
    for (size_t k = 0; k < sent; ++k) {
      auto answer = rx.recv();
      if (!answer) std::abort();
      if (answer->encoded) bytes += answer->encoded->buffer.size();
    }
    return bytes;
  };

  Floor f;
  frame(0, true);
  size_t counted = 0;
  for (size_t i = 1; i < c.frames.size(); ++i) {
    const auto t0 = Clock::now();
    const size_t bytes = frame(i, false);
    const double t = ms(Clock::now() - t0);
    if (i <= kWarmup) continue;
    f.ms.push_back(t);
    f.bytes += double(bytes);
    ++counted;
  }
  f.bytes /= double(std::max<size_t>(counted, 1));
  return f;
}

// ---- the viewer ----

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// A video client of the hub. Its queue's notifier runs on the encode thread
// right after each push: it stamps the time and hands the message to the
// viewer's own thread, which counts each frame's messages and acknowledges
// the frame once all of them are in.
class Viewer {
 public:
  struct Received {
    uint32_t seq = 0;
    Instant at;            // when the last of its messages was queued
    uint32_t cts_100us = 0;
    size_t bytes = 0;
    bool refine = false;
  };

  explicit Viewer(const std::shared_ptr<hub::Hub>& hub) : hub_(hub), queue_(std::make_shared<hub::OutQueue>()) {
    queue_->set_notify([this] {
      auto items = queue_->take_all();
      const Instant now = Clock::now();
      {
        std::lock_guard lock(mutex_);
        for (auto& o : items) inbox_.emplace_back(now, std::move(o));
      }
      wake_.notify_one();
    });
    client_ = hub->add_client(queue_);
    client_->video = true;
    thread_ = std::thread([this] { run(); });
  }
  // Only after the pipeline that pushes to it is gone.
  ~Viewer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    queue_->close();
    hub_->remove_client(client_->id);
  }

  std::vector<Received> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

  // Waits until frames have stopped coming for `quiet` (after at least
  // `at_least` in all), at most `limit`.
  void settle(size_t at_least, Clock::duration quiet, Clock::duration limit) {
    const Instant end = Clock::now() + limit;
    size_t seen = count();
    Instant since = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const size_t n = count();
      if (n != seen) {
        seen = n;
        since = Clock::now();
      } else if (n >= at_least && Clock::now() - since >= quiet) {
        return;
      }
    }
  }

 private:
  void run() {
    std::optional<Received> partial;
    size_t parts = 0;
    for (;;) {
      std::deque<std::pair<Instant, hub::Out>> batch;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !inbox_.empty(); });
        if (stop_ && inbox_.empty()) return;
        batch.swap(inbox_);
      }
      for (auto& [at, out] : batch) {
        auto* bin = std::get_if<hub::Out::Bin>(&out.value);
        if (!bin || bin->bytes->size() < video::kHeaderBytes || (*bin->bytes)[0] != 1) continue;
        const uint8_t* h = bin->bytes->data();
        const uint32_t seq = be32(h + 2);
        if (!partial || partial->seq != seq) {
          partial = Received{seq, at, be32(h + 6), 0, (h[1] & 2) != 0};
          parts = 0;
        }
        partial->at = at;
        partial->bytes += bin->bytes->size();
        if (++parts < h[12]) continue;
        client_->on_ack(seq, Clock::now());
        std::lock_guard lock(mutex_);
        frames_.push_back(*partial);
        partial.reset();
      }
    }
  }

  std::shared_ptr<hub::Hub> hub_;
  std::shared_ptr<hub::OutQueue> queue_;
  hub::ClientPtr client_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Instant, hub::Out>> inbox_;
  std::vector<Received> frames_;
  bool stop_ = false;
  std::thread thread_;
};

// ---- the pipeline run ----

struct Run {
  std::vector<double> latency_ms;  // per delivered frame after the warm-up
  size_t delivered = 0, captured = 0, coalesced = 0, unmatched = 0, cts_mismatch = 0;
  double encoded_fps = 0;
  double bytes = 0;  // mean per captured frame after the warm-up
};

Run run_pipeline(const Content& c, const video::VideoConfig& cfg) {
  testsupport::use_one_fake_display(kW, kH);
  for (auto& f : c.frames) f->locked_at = 0;
  auto hub = hub::Hub::create();

  // The capture source waits for a first frame once its stream has started.
  std::thread first([&] {
    const Instant end = Clock::now() + std::chrono::seconds(5);
    while (!fake::deliver(fake::screen_sample(c.frames[0], std::nullopt)) && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto built = video::build(cfg, hub);
  first.join();
  if (auto* e = std::get_if<std::string>(&built)) {
    std::fprintf(stderr, "build: %s\n", e->c_str());
    std::exit(1);
  }
  auto& p = std::get<video::Pipeline>(built);

  Run run;
  std::vector<Instant> delivered(c.frames.size());
  std::vector<Viewer::Received> got;
  size_t before = 0;
  {
    Viewer viewer(hub);
    std::thread loop([&] {
      if (auto ended = video::capture_loop(*p.capturer, cfg, hub, std::move(p.job_tx), std::move(p.pool_rx))) {
        std::fprintf(stderr, "capture loop: %s\n", ended->c_str());
        std::exit(1);
      }
    });
    // The first keyframe and the paintover burst after it.
    viewer.settle(1, std::chrono::milliseconds(400), std::chrono::seconds(5));
    before = viewer.count();

    const Instant start = Clock::now() + std::chrono::milliseconds(5);
    for (size_t i = 1; i < c.frames.size(); ++i) {
      std::this_thread::sleep_until(start + (i - 1) * kInterval);
      delivered[i] = Clock::now();
      fake::deliver(sample_of(c, i));
    }
    viewer.settle(0, std::chrono::milliseconds(400), std::chrono::seconds(5));
    got = viewer.frames();

    hub->request_resize(kW, kH);
    hub->wake();
    loop.join();
    p.release();  // joins the encode thread before the viewer goes
  }

  // Captures in order, each with the first delivered frame it covers.
  struct Capture {
    size_t frame, first;
    Instant locked;
  };
  std::vector<Capture> captures;
  size_t first_uncovered = 1;
  for (size_t i = 1; i < c.frames.size(); ++i) {
    if (auto at = c.frames[i]->locked()) {
      captures.push_back({i, first_uncovered, *at});
      first_uncovered = i + 1;
    }
  }
  // The frames sent after the start are those captures in order, then the
  // paintovers once the typing stopped.
  std::vector<Viewer::Received> sent(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
  const size_t matched = std::min(captures.size(), sent.size());

  run.delivered = c.frames.size() - 1;
  run.captured = captures.size();
  run.coalesced = run.delivered - captures.size() - (c.frames.size() - first_uncovered);
  size_t counted = 0;
  for (size_t k = 0; k < matched; ++k) {
    const Capture& cap = captures[k];
    const Viewer::Received& r = sent[k];
    // The header's capture time is the capture source's first damage of
    // this capture: after the first frame it covers, before it locked. Read
    // back from the receipt it comes out later by the truncation and the
    // pushes, so only a shift of about a frame counts as a wrong match.
    const Instant damage = r.at - std::chrono::microseconds(100) * r.cts_100us;
    if (damage < delivered[cap.first] - std::chrono::microseconds(100) || damage > cap.locked + kInterval / 2) {
      ++run.cts_mismatch;
    }
    for (size_t j = cap.first; j <= cap.frame; ++j) {
      if (j > kWarmup) run.latency_ms.push_back(ms(r.at - delivered[j]));
    }
    if (cap.frame > kWarmup) {
      run.bytes += double(r.bytes);
      ++counted;
    }
  }
  for (size_t k = matched; k < captures.size(); ++k) run.unmatched += captures[k].frame - captures[k].first + 1;
  run.unmatched += c.frames.size() - first_uncovered;
  run.bytes /= double(std::max<size_t>(counted, 1));
  run.encoded_fps = double(captures.size()) / (double(run.delivered) / kFps);
  return run;
}

// ---- scenarios ----

struct Scenario {
  const Content* content;
  uint32_t stripes;
  uint32_t encoder_threads;
};

struct Figures {
  double bytes = 0, floor_bytes = 0;
};

Figures report(const Scenario& s) {
  video::VideoConfig cfg;
  cfg.stripes = s.stripes;
  cfg.encoder_threads = s.encoder_threads;
  const Floor floor = measure_floor(*s.content, cfg);
  const Run run = run_pipeline(*s.content, cfg);

  const double p50 = percentile(run.latency_ms, 0.5), p99 = percentile(run.latency_ms, 0.99);
  const double f50 = percentile(floor.ms, 0.5), f99 = percentile(floor.ms, 0.99);
  const double interval = ms(kInterval);
  std::printf(
      "pipeline %ux%u %s, %u stripe%s, %u encoder thread%s, %zu frames at %.0f fps after %zu of warm-up: "
      "damage-to-receipt p50 %.2f ms, p99 %.2f ms; floor (convert + encode) p50 %.2f ms, p99 %.2f ms; "
      "interval %.2f ms; p50 - floor %.2f ms = %.2f intervals; target p50 <= floor + interval: %s; "
      "%.1f encoded fps; %.0f bytes/frame (floor %.0f)",
      kW, kH, s.content->name.c_str(), s.stripes, s.stripes == 1 ? "" : "s", s.encoder_threads,
      s.encoder_threads == 1 ? "" : "s", run.delivered - kWarmup, kFps, kWarmup, p50, p99, f50, f99, interval, p50 - f50,
      (p50 - f50) / interval, p50 <= f50 + interval ? "met" : "MISSED", run.encoded_fps, run.bytes, floor.bytes);
  if (run.coalesced) std::printf("; %zu frames coalesced", run.coalesced);
  if (run.unmatched) std::printf("; %zu frames never received", run.unmatched);
  if (run.cts_mismatch) std::printf("; %zu captures DISAGREE with their header's capture time", run.cts_mismatch);
  std::printf("\n");
  std::fflush(stdout);
  return {run.bytes, floor.bytes};
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: pipeline_bench [--quick]\n");
      return 2;
    }
  }
  // Warnings only, unless QORL_LOG asks otherwise.
  log::Settings settings = log::settings_from_env();
  if (std::getenv("QORL_LOG") == nullptr) settings.filter = log::parse_filter("warn");
  log::install(settings);

  const size_t steps = kWarmup + (quick ? 45 : 180);
  {
    const Content typing = make_content("typing", false, steps);  // 3 MB a frame: gone before the next
    for (uint32_t stripes : {1u, 2u, 4u}) report({&typing, stripes, 1});
  }

  const Content scroll = make_content("scroll", true, steps);
  const Figures one = report({&scroll, 1, 1});
  if (!quick) {
    report({&scroll, 2, 1});
    report({&scroll, 4, 1});
  }
  const Figures four = report({&scroll, 1, 4});
  std::printf(
      "pipeline %ux%u scroll bytes/frame, 1 stripe: 4 encoder threads %.0f, 1 thread %.0f, ratio %.2f; "
      "floor (same frames, none coalesced) %.0f vs %.0f, ratio %.2f\n",
      kW, kH, four.bytes, one.bytes, four.bytes / one.bytes, four.floor_bytes, one.floor_bytes,
      four.floor_bytes / one.floor_bytes);
  return 0;
}
