// The whole video pipeline over the scripted capture source with real x264
// encoders: a viewer's Video messages, decoded stripe by stripe with
// Debian's ffmpeg, must show what the source delivered, in every stripe
// layout, after random damage and the paintover that follows it, for viewers
// that join late, under flow control, on a keyframe request and across
// rebuilds; builds that fail, or are torn down under a busy display, leave
// nothing behind.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fake/fake.h"
#include "platform/fake/fake_stream.h"
#include "support/fake_display.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/threads.h"
#include "video/capture_loop.h"
#include "video/flow.h"
#include "video/video.h"

namespace qorl::video {
namespace {

namespace fake = platform::fake;
using namespace std::chrono_literals;
using convert::I420;
using std::chrono::milliseconds;
using testsupport::frame_bytes;
using testsupport::mix;
using testsupport::psnr;
using testsupport::Screen;
using testsupport::sse_against;
using testsupport::TempDir;
using testsupport::thread_count;
using testsupport::write_file;

// Waits are generous: these machines are shared and may have two cores.
constexpr milliseconds kDeadline = 20s;
// With nothing changing on screen, this long without a frame counts as silence.
constexpr milliseconds kQuiet = 1s;
// For config_with: no paintover bursts at all (every frame then comes from
// a delivery). A long paintover delay would not do: the loop sleeps up to
// that delay when a wake-up races with its stop checks.
constexpr bool kNoPaintover = false;

constexpr uint32_t kW = 512, kH = 256;  // 16 stripes of 16 rows

// ---------------------------------------------------------------------------
// The source

// A pixel rectangle, x1 and y1 exclusive.
struct Box {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

std::shared_ptr<fake::Nv12Buffer> nv12_of(const I420& picture) {
  const uint32_t w = picture.width, h = picture.height(), cw = I420::chroma_width(w);
  auto b = std::make_shared<fake::Nv12Buffer>(w, h);
  b->y = picture.y;
  for (uint32_t r = 0; r < h / 2; ++r) {
    for (uint32_t c = 0; c < cw; ++c) {
      b->uv[size_t{r} * w + 2 * c] = picture.u[size_t{r} * cw + c];
      b->uv[size_t{r} * w + 2 * c + 1] = picture.v[size_t{r} * cw + c];
    }
  }
  return b;
}

// Hands `picture` to the running capture stream as a complete frame whose
// dirty entries are `boxes` (nullopt: no entry, the whole frame changed).
bool deliver(const I420& picture, std::optional<std::vector<Box>> boxes) {
  std::optional<std::vector<std::optional<platform::DirtyRect>>> dirty;
  if (boxes) {
    dirty.emplace();
    for (const Box& b : *boxes) {
      dirty->push_back(platform::DirtyRect{double(b.x0), double(b.y0), double(b.x1 - b.x0), double(b.y1 - b.y0)});
    }
  }
  return fake::deliver(fake::screen_sample(nv12_of(picture), std::move(dirty)));
}

// The smallest box holding every luma sample and every chroma pair (as its
// 2x2 luma pixels) that differs between two pictures.
std::optional<Box> changed_box(const I420& before, const I420& after) {
  const uint32_t w = after.width, h = after.height(), cw = I420::chroma_width(w);
  std::optional<Box> box;
  auto add = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    if (!box) box = Box{x0, y0, x1, y1};
    box = Box{std::min(box->x0, x0), std::min(box->y0, y0), std::max(box->x1, x1), std::max(box->y1, y1)};
  };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (before.y[size_t{y} * w + x] != after.y[size_t{y} * w + x]) add(x, y, x + 1, y + 1);
    }
  }
  for (uint32_t y = 0; y < I420::chroma_height(h); ++y) {
    for (uint32_t x = 0; x < cw; ++x) {
      const size_t i = size_t{y} * cw + x;
      if (before.u[i] != after.u[i] || before.v[i] != after.v[i]) {
        add(2 * x, 2 * y, std::min(2 * x + 2, w), std::min(2 * y + 2, h));
      }
    }
  }
  return box;
}

// Paints a box in one colour; chroma covers every pair the box touches.
void fill(I420& p, const Box& b, uint8_t y, uint8_t u, uint8_t v) {
  const uint32_t w = p.width, cw = I420::chroma_width(w);
  for (uint32_t r = b.y0; r < b.y1; ++r) std::fill_n(p.y.begin() + size_t{r} * w + b.x0, b.x1 - b.x0, y);
  for (uint32_t r = b.y0 / 2; r < (b.y1 + 1) / 2; ++r) {
    std::fill_n(p.u.begin() + size_t{r} * cw + b.x0 / 2, (b.x1 + 1) / 2 - b.x0 / 2, u);
    std::fill_n(p.v.begin() + size_t{r} * cw + b.x0 / 2, (b.x1 + 1) / 2 - b.x0 / 2, v);
  }
}

// Delivers a changing box inside `area` every few milliseconds on its own
// thread, so that there is always fresh damage there.
class Animator {
 public:
  Animator(I420 picture, Box area) : picture_(std::move(picture)), area_(area), thread_([this] { run(); }) {}
  ~Animator() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    for (uint64_t i = 1; !stop_; ++i) {
      const uint8_t shade = static_cast<uint8_t>(40 + (i * 37) % 180);
      fill(picture_, area_, shade, static_cast<uint8_t>(255 - shade), 128);
      deliver(picture_, std::vector<Box>{area_});
      std::this_thread::sleep_for(5ms);
    }
  }

  I420 picture_;
  const Box area_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The viewer

// One Video message as it arrived.
struct Message {
  uint8_t flags = 0;
  uint32_t seq = 0;
  uint32_t cts = 0;
  uint8_t index = 0, count = 0, messages = 0, reserved = 0;
  uint16_t top = 0;
  std::vector<uint8_t> access_unit;
};

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// All messages carrying one sequence number, in arrival order.
struct Frame {
  uint32_t seq = 0;
  std::vector<Message> stripes;

  bool refine() const {
    return std::all_of(stripes.begin(), stripes.end(), [](const Message& m) { return (m.flags & 2) != 0; });
  }
  bool any_refine() const {
    return std::any_of(stripes.begin(), stripes.end(), [](const Message& m) { return (m.flags & 2) != 0; });
  }
  // Every stripe of an n-stripe layout is here, each a keyframe.
  bool all_key(size_t n) const {
    return stripes.size() == n &&
           std::all_of(stripes.begin(), stripes.end(), [](const Message& m) { return (m.flags & 1) != 0; });
  }
};

// A client of the hub with video on, as a session would be: it takes what is
// queued to it and, while `acking` is on, acknowledges every complete frame
// and wakes the hub, as the session's acknowledgement handling does.
class Viewer {
  std::shared_ptr<hub::Hub> hub_;
  std::shared_ptr<hub::OutQueue> queue_;
  std::optional<Frame> partial_;  // messages of a frame still coming

 public:
  // `wants_key` off: a viewer that does not ask for a keyframe of its own.
  explicit Viewer(std::shared_ptr<hub::Hub> hub, bool wants_key = true)
      : hub_(std::move(hub)), queue_(std::make_shared<hub::OutQueue>()), client(hub_->add_client(queue_)) {
    client->want_key = wants_key;
    client->video = true;
    hub_->wake();
  }
  ~Viewer() { hub_->remove_client(client->id); }

  // Takes everything queued so far.
  void poll() {
    for (hub::Out& out : queue_->take_all()) {
      if (auto* text = std::get_if<hub::Out::Text>(&out.value)) {
        texts.push_back({frames.size(), text->json});
        continue;
      }
      const auto& bytes = *std::get<hub::Out::Bin>(out.value).bytes;
      if (bytes.size() <= 16 || bytes[0] != 1) {
        problems.push_back("not a Video message of " + std::to_string(bytes.size()) + " bytes");
        continue;
      }
      Message m{bytes[1], be32(&bytes[2]), be32(&bytes[6]), bytes[10], bytes[11], bytes[12], bytes[13],
                static_cast<uint16_t>(bytes[14] << 8 | bytes[15]),
                std::vector<uint8_t>(bytes.begin() + 16, bytes.end())};
      if (partial_ && partial_->seq != m.seq) {
        problems.push_back("frame " + std::to_string(partial_->seq) + " ended with " +
                           std::to_string(partial_->stripes.size()) + " of " +
                           std::to_string(partial_->stripes[0].messages) + " messages");
        partial_.reset();
      }
      if (!partial_) partial_ = Frame{m.seq, {}};
      partial_->stripes.push_back(std::move(m));
      if (partial_->stripes.size() == partial_->stripes[0].messages) {
        frames.push_back(std::move(*partial_));
        partial_.reset();
        if (acking) ack(frames.back().seq);
      }
    }
  }

  void ack(uint32_t seq) {
    client->on_ack(seq, hub::Clock::now());
    hub_->wake();
  }

  // Polls (this viewer and those in `also`) until `done` holds; false when
  // the deadline passed first.
  bool wait_until(const std::function<bool()>& done, milliseconds deadline = kDeadline) {
    const auto end = hub::Clock::now() + deadline;
    for (;;) {
      poll();
      for (Viewer* v : also) v->poll();
      if (done()) return true;
      if (hub::Clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  bool wait_frames(size_t n, milliseconds deadline = kDeadline) {
    return wait_until([&] { return frames.size() >= n; }, deadline);
  }
  // Keeps taking messages for `d`; the number of frames that came meanwhile.
  size_t frames_during(milliseconds d) {
    const size_t before = frames.size();
    wait_until([] { return false; }, d);
    return frames.size() - before;
  }
  // Polls until no frame has come for `quiet`.
  bool settle(milliseconds quiet = kQuiet) {
    size_t seen = frames.size();
    auto last = hub::Clock::now();
    return wait_until([&] {
      if (frames.size() != seen) {
        seen = frames.size();
        last = hub::Clock::now();
      }
      return hub::Clock::now() - last >= quiet;
    });
  }

  size_t inflight() { return client->inflight().size(); }

  struct Text {
    size_t frames_before;
    std::string json;
  };
  std::vector<Frame> frames;  // complete frames in arrival order
  std::vector<Text> texts;
  std::vector<std::string> problems;
  bool acking = true;
  std::vector<Viewer*> also;  // other viewers kept going while this one waits
  const hub::ClientPtr client;
};

// ---------------------------------------------------------------------------
// The pipeline

// One build on the fake display with the capture loop on its own thread,
// the way the supervisor runs it. The build waits for a first frame, so
// `first` is delivered as soon as the new stream has started.
class Running {
 public:
  Running(const VideoConfig& config, std::shared_ptr<hub::Hub> hub, const I420& first) : hub_(std::move(hub)) {
    std::atomic<bool> built{false};
    std::thread feeder([&] {
      while (!built && !deliver(first, std::nullopt)) std::this_thread::sleep_for(1ms);
    });
    auto made = build(config, hub_);
    built = true;
    feeder.join();
    if (auto* error = std::get_if<std::string>(&made)) {
      error_ = *error;
      return;
    }
    pipeline_ = std::move(std::get<Pipeline>(made));
    loop_ = std::thread([this, config] {
      result_ = capture_loop(*pipeline_.capturer, config, hub_, std::move(pipeline_.job_tx),
                             std::move(pipeline_.pool_rx));
      returned_ = true;
    });
  }
  ~Running() { stop(); }

  const std::optional<std::string>& error() const { return error_; }
  bool returned() const { return returned_; }
  // The loop's own result once it has returned.
  const std::optional<std::string>& result() const { return result_; }

  // Asks for a rebuild as a resize request does, waits for the loop to
  // return and tears the build down; the request is then taken back out of
  // the hub, as the supervisor would.
  void stop() {
    if (loop_.joinable()) {
      hub_->request_resize(1, 1);
      hub_->wake();
      loop_.join();
      hub_->take_resize_request();
    }
    pipeline_ = Pipeline();
  }

 private:
  std::shared_ptr<hub::Hub> hub_;
  Pipeline pipeline_;
  std::optional<std::string> error_;
  std::optional<std::string> result_;
  std::atomic<bool> returned_{false};
  std::thread loop_;
};

VideoConfig config_with(uint32_t stripes, bool paintover = true) {
  VideoConfig c;
  c.stripes = stripes;
  if (!paintover) c.paintover_burst = 0;
  return c;
}

// Checks every frame's header against the published layout: stripe count,
// top rows, message count, layout order, a zero reserved byte, and sequence
// numbers following on from `first_seq`.
void expect_headers(const std::vector<Frame>& frames, const std::vector<hub::Stripe>& layout, uint32_t first_seq) {
  for (size_t f = 0; f < frames.size(); ++f) {
    const Frame& frame = frames[f];
    SCOPED_TRACE(::testing::Message() << "frame " << f << " seq " << frame.seq);
    EXPECT_EQ(frame.seq, first_seq + f);
    ASSERT_FALSE(frame.stripes.empty());
    int last_index = -1;
    for (const Message& m : frame.stripes) {
      EXPECT_EQ(m.seq, frame.seq);
      EXPECT_EQ(m.count, layout.size());
      EXPECT_EQ(m.messages, frame.stripes.size());
      EXPECT_EQ(m.reserved, 0);
      EXPECT_EQ(m.flags & ~3, 0);
      EXPECT_GT(int(m.index), last_index) << "stripes in layout order";
      last_index = m.index;
      ASSERT_LT(m.index, layout.size());
      EXPECT_EQ(m.top, layout[m.index].top);
      EXPECT_EQ(m.flags & 2, frame.stripes[0].flags & 2) << "refine is a property of the frame";
    }
  }
}

// Each stripe's access units in arrival order, and for each the index of the
// frame it came with.
struct StripeStream {
  std::vector<std::vector<uint8_t>> units;
  std::vector<size_t> frame_of;
};
std::vector<StripeStream> stripe_streams(const std::vector<Frame>& frames, size_t stripes) {
  std::vector<StripeStream> out(stripes);
  for (size_t f = 0; f < frames.size(); ++f) {
    for (const Message& m : frames[f].stripes) {
      if (m.index >= stripes) continue;
      out[m.index].units.push_back(m.access_unit);
      out[m.index].frame_of.push_back(f);
    }
  }
  return out;
}

// Decodes every stripe's stream with one strict ffmpeg run (each must decode
// cleanly, one picture per access unit) and hands each picture, with its
// stripe and the frame it came with, to `check`.
using PictureCheck = std::function<void(size_t stripe, size_t frame, const std::vector<uint8_t>& picture)>;
void decode_stripes(const std::vector<Frame>& frames, const std::vector<hub::Stripe>& layout, uint32_t width,
                    const PictureCheck& check) {
  TempDir dir("video_pipeline_test");
  const auto streams = stripe_streams(frames, layout.size());
  std::vector<std::string> args = {testsupport::kFfmpeg, "-nostdin", "-v", "error", "-xerror"};
  for (size_t s = 0; s < layout.size(); ++s) {
    ASSERT_FALSE(streams[s].units.empty()) << "stripe " << s;
    const std::string path = dir.file("stripe" + std::to_string(s) + ".h264");
    write_file(path, streams[s].units);
    args.insert(args.end(), {"-i", path});
  }
  for (size_t s = 0; s < layout.size(); ++s) {
    args.insert(args.end(), {"-map", std::to_string(s) + ":v", "-fps_mode", "passthrough", "-f", "rawvideo",
                             "-pix_fmt", "yuv420p", dir.file("stripe" + std::to_string(s) + ".yuv")});
  }
  testsupport::RunOptions options;
  options.timeout = 60s;
  const auto decoded = testsupport::run(args, options);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.err, "");
  for (size_t s = 0; s < layout.size(); ++s) {
    SCOPED_TRACE(::testing::Message() << "stripe " << s);
    std::ifstream in(dir.file("stripe" + std::to_string(s) + ".yuv"), std::ios::binary);
    const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t size = frame_bytes(width, layout[s].height);
    ASSERT_EQ(raw.size(), size * streams[s].units.size()) << "one picture per access unit";
    for (size_t k = 0; k < streams[s].units.size(); ++k) {
      const auto at = raw.begin() + long(k * size);
      check(s, streams[s].frame_of[k], std::vector<uint8_t>(at, at + long(size)));
    }
  }
}

// What the viewer's screen holds after each frame: for every stripe, its
// latest decoded picture up to that frame.
using Picture = std::shared_ptr<const std::vector<uint8_t>>;
std::vector<std::vector<Picture>> screens_after(const std::vector<Frame>& frames,
                                                const std::vector<hub::Stripe>& layout, uint32_t width) {
  std::vector<std::vector<Picture>> screens(frames.size(), std::vector<Picture>(layout.size()));
  decode_stripes(frames, layout, width, [&](size_t s, size_t f, const std::vector<uint8_t>& picture) {
    screens[f][s] = std::make_shared<const std::vector<uint8_t>>(picture);
  });
  // Before a stripe's first picture the screen there is all zeros.
  for (size_t f = 0; f < frames.size(); ++f) {
    for (size_t s = 0; s < layout.size(); ++s) {
      if (screens[f][s]) continue;
      screens[f][s] = f > 0 ? screens[f - 1][s]
                            : std::make_shared<const std::vector<uint8_t>>(frame_bytes(width, layout[s].height), 0);
    }
  }
  return screens;
}

class VideoPipeline : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::use_one_fake_display(kW, kH); }

  std::shared_ptr<hub::Hub> hub_ = hub::Hub::create();
};

// ---------------------------------------------------------------------------
// What a viewer sees is what was on screen

// Typing and scrolling on a screen-like picture, one delivery at a time: every
// picture a stripe's stream decodes to is that stripe's rows of the picture
// delivered for its frame.
TEST_F(VideoPipeline, StripesDecodeToTheDeliveredPictures) {
  struct Case {
    uint32_t stripes;
    size_t want_stripes;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{4, 4}, Case{16, 16}}) {
    SCOPED_TRACE(::testing::Message() << c.stripes << " stripes");
    Screen screen(kW, kH);
    std::vector<I420> shown = {screen.frame()};
    VideoConfig config = config_with(c.stripes, kNoPaintover);  // one frame per delivery
    // Without paintover nothing sharpens a scroll: ultrafast intra-codes a
    // scrolled 16-row stripe at about 37 dB at the default CRF of 24.
    config.crf = 20;
    const auto& counters = hub_->counters;
    const uint64_t captured = counters.captured, encoded = counters.encoded, keyframes = counters.keyframes,
                   bytes = counters.bytes;
    Viewer viewer(hub_);
    Running run(config, hub_, screen.frame());
    ASSERT_FALSE(run.error()) << *run.error();
    const auto layout = hub_->stripes();
    ASSERT_EQ(layout.size(), c.want_stripes);

    // Frame k shows picture k: each delivery waits for the previous frame.
    constexpr int kPictures = 24;
    for (int k = 1; k <= kPictures; ++k) {
      ASSERT_TRUE(viewer.wait_frames(size_t(k))) << "frame for picture " << k - 1;
      const I420 before = screen.frame();
      screen.step(k % 6 == 5 ? 39 : k);  // mostly typing, a scroll every sixth
      shown.push_back(screen.frame());
      const auto box = changed_box(before, screen.frame());
      ASSERT_TRUE(box.has_value());
      ASSERT_TRUE(deliver(screen.frame(), std::vector<Box>{*box}));
    }
    ASSERT_TRUE(viewer.wait_frames(kPictures + 1));
    EXPECT_EQ(viewer.frames_during(200ms), 0u);
    run.stop();
    viewer.poll();

    EXPECT_TRUE(viewer.problems.empty()) << viewer.problems.front();
    ASSERT_EQ(viewer.frames.size(), size_t(kPictures + 1));
    expect_headers(viewer.frames, layout, 1);
    EXPECT_TRUE(viewer.frames[0].all_key(layout.size())) << "a new viewer starts with a keyframe";
    EXPECT_FALSE(viewer.frames[0].any_refine());
    // The statistics count what was sent: one capture per frame, every
    // message's bytes, and the frames that are keyframes in every stripe.
    uint64_t sent = 0;
    for (const Frame& f : viewer.frames) {
      for (const Message& m : f.stripes) sent += 16 + m.access_unit.size();
    }
    EXPECT_EQ(counters.captured - captured, viewer.frames.size());
    EXPECT_EQ(counters.encoded - encoded, viewer.frames.size());
    EXPECT_EQ(counters.bytes - bytes, sent);
    EXPECT_EQ(counters.keyframes - keyframes,
              size_t(std::count_if(viewer.frames.begin(), viewer.frames.end(),
                                   [&](const Frame& f) { return f.all_key(layout.size()); })));

    // The viewer's screen after each frame, all stripes together.
    const auto screens = screens_after(viewer.frames, layout, kW);
    ASSERT_EQ(screens.size(), shown.size());
    double worst = 99;
    for (size_t f = 0; f < screens.size(); ++f) {
      double sse = 0;
      for (size_t s = 0; s < layout.size(); ++s) {
        sse += sse_against(*screens[f][s], shown[f], layout[s].top, layout[s].height);
      }
      const double p = psnr(sse, double(frame_bytes(kW, kH)));
      worst = std::min(worst, p);
      EXPECT_GE(p, 38.0) << "frame " << f;
    }
    RecordProperty("worst_db_" + std::to_string(c.stripes) + "_stripes", std::to_string(worst));
  }
}

// The largest difference, in any luma or chroma sample, between a viewer's
// screen (one decoded picture per stripe) and a picture; and where it is.
std::pair<int, std::string> worst_difference(const std::vector<Picture>& screen, const I420& picture,
                                             const std::vector<hub::Stripe>& layout) {
  const uint32_t w = picture.width, cw = I420::chroma_width(w);
  int worst = 0;
  std::string where;
  auto compare = [&](int got, int want, const char* plane, uint32_t x, uint32_t y) {
    if (std::abs(got - want) <= worst) return;
    worst = std::abs(got - want);
    where = std::string(plane) + " (" + std::to_string(x) + ", " + std::to_string(y) + ")";
  };
  for (size_t s = 0; s < layout.size(); ++s) {
    const std::vector<uint8_t>& d = *screen[s];
    const uint32_t top = layout[s].top, rows = layout[s].height;
    size_t at = 0;
    for (uint32_t y = top; y < top + rows; ++y) {
      for (uint32_t x = 0; x < w; ++x) compare(d[at++], picture.y[size_t{y} * w + x], "Y", x, y);
    }
    for (const auto* plane : {&picture.u, &picture.v}) {
      for (uint32_t y = top / 2; y < (top + rows + 1) / 2; ++y) {
        for (uint32_t x = 0; x < cw; ++x) {
          compare(d[at++], (*plane)[size_t{y} * cw + x], plane == &picture.u ? "U" : "V", x, y);
        }
      }
    }
  }
  return {worst, where};
}

// Rectangles drawn at random into a persistent picture at an uneven pace, so
// the loop merges deliveries, the two frame buffers miss each other's rows
// and paintover bursts start and are cut short. Whenever the screen has been
// still for a while (the last drawing each time a thin bar with odd top and
// bottom rows), the viewer's screen equals the picture to within 4 in every
// sample.
TEST_F(VideoPipeline, AfterRandomDamageAStillScreenShowsThePicture) {
  for (uint32_t stripes : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << stripes << " stripes");
    I420 picture = Screen(kW, kH).frame();
    VideoConfig config = config_with(stripes);
    // At the default paintover CRF of 16 an odd text edge is off by 5.
    config.paintover_crf = 12;
    Viewer viewer(hub_);
    Running run(config, hub_, picture);
    ASSERT_FALSE(run.error()) << *run.error();
    const auto layout = hub_->stripes();

    uint64_t r = 20240601 + stripes;
    auto next = [&r](uint64_t n) { return (r = mix(r)) % n; };
    auto colour = [&](I420& p, const Box& b) {
      fill(p, b, uint8_t(16 + next(220)), uint8_t(16 + next(225)), uint8_t(16 + next(225)));
    };
    struct Still {
      size_t frames;  // frames received by then
      I420 picture;
      uint32_t target_kbps;  // for the failure message: the rate the loop then aimed at
    };
    std::vector<Still> stills;
    for (int step = 1; step <= 60; ++step) {
      std::vector<Box> boxes;
      for (uint64_t k = 0, n = 1 + next(3); k < n; ++k) {
        const uint32_t w = 1 + uint32_t(next(kW / 3)), h = 1 + uint32_t(next(kH / 3));
        const uint32_t x = uint32_t(next(kW - w + 1)), y = uint32_t(next(kH - h + 1));
        boxes.push_back(Box{x, y, x + w, y + h});
        colour(picture, boxes.back());
      }
      if (step % 15 == 0) {
        const uint32_t y = 1 + 2 * uint32_t(next(kH / 2 - 2)), x = uint32_t(next(kW - 64));
        boxes.push_back(Box{x, y, x + 64, y + 2});
        colour(picture, boxes.back());
      }
      ASSERT_TRUE(deliver(picture, boxes));
      if (step % 15 == 0) {
        ASSERT_TRUE(viewer.settle());
        stills.push_back({viewer.frames.size(), picture, hub_->target_kbps.load()});
        continue;
      }
      viewer.poll();
      // Mostly faster than the frame rate; now and then long enough for a paintover to start.
      std::this_thread::sleep_for(milliseconds(step % 7 == 6 ? 160 + next(60) : next(25)));
    }
    run.stop();
    viewer.poll();
    EXPECT_TRUE(viewer.problems.empty()) << viewer.problems.front();
    expect_headers(viewer.frames, layout, 1);

    const auto screens = screens_after(viewer.frames, layout, kW);
    for (const Still& still : stills) {
      ASSERT_GT(still.frames, 0u);
      EXPECT_TRUE(viewer.frames[still.frames - 1].refine()) << "a still screen ends on a paintover";
      const auto [worst, where] = worst_difference(screens[still.frames - 1], still.picture, layout);
      // What the last frames before the still were: r refine, k all key, d damage.
      std::string last;
      for (size_t f = still.frames - std::min<size_t>(still.frames, 8); f < still.frames; ++f) {
        last += viewer.frames[f].refine() ? 'r' : viewer.frames[f].all_key(layout.size()) ? 'k' : 'd';
      }
      EXPECT_LE(worst, 4) << "after frame " << still.frames << ", at " << where << "; the last frames " << last
                          << ", target " << still.target_kbps << " kbps";
    }
  }
}

// ---------------------------------------------------------------------------
// Who gets what

// A viewer that joins a running stream (damage in one stripe only, so
// ordinary frames carry one stripe) gets nothing until a frame in which every
// stripe is a keyframe, and from there on every frame; its streams decode.
// One that joins without asking for a keyframe waits, receiving nothing,
// until someone else asks for one.
TEST_F(VideoPipeline, ALateViewerStartsOnAWholeKeyframe) {
  Screen screen(kW, kH);
  Viewer first(hub_);
  Running run(config_with(4, kNoPaintover), hub_, screen.frame());
  ASSERT_FALSE(run.error()) << *run.error();
  const auto layout = hub_->stripes();
  ASSERT_EQ(layout.size(), 4u);
  std::optional<Animator> animator(std::in_place, screen.frame(), Box{200, 140, 232, 156});  // inside stripe 2
  ASSERT_TRUE(first.wait_frames(10));

  // Asking for a keyframe, as every new viewer does.
  const uint32_t seen = first.frames.back().seq;
  Viewer late(hub_);
  late.also = {&first};
  first.also = {&late};
  ASSERT_TRUE(late.wait_frames(6));
  ASSERT_TRUE(first.wait_until([&] { return first.frames.back().seq >= late.frames.back().seq; }));
  EXPECT_GT(late.frames[0].seq, seen);
  EXPECT_TRUE(late.frames[0].all_key(4));
  EXPECT_FALSE(late.frames[0].any_refine());
  EXPECT_FALSE(late.client->want_key);
  EXPECT_TRUE(late.client->synced);
  // The keyframe went to both, with one number.
  const auto in_first = std::find_if(first.frames.begin(), first.frames.end(),
                                     [&](const Frame& f) { return f.seq == late.frames[0].seq; });
  ASSERT_NE(in_first, first.frames.end());
  EXPECT_TRUE(in_first->all_key(4));

  // Not asking: ordinary frames pass it by until another viewer's keyframe.
  Viewer waiting(hub_, false);
  first.also = {&late, &waiting};
  const size_t before = first.frames.size();
  ASSERT_TRUE(first.wait_frames(before + 15));
  EXPECT_TRUE(waiting.frames.empty()) << "frame " << waiting.frames[0].seq << " reached an unsynced viewer";
  first.client->want_key = true;
  ASSERT_TRUE(first.wait_until([&] { return waiting.frames.size() >= 3; }));
  const auto asked = std::find_if(first.frames.begin() + long(before), first.frames.end(),
                                  [](const Frame& f) { return f.all_key(4); });
  ASSERT_NE(asked, first.frames.end());
  EXPECT_EQ(waiting.frames[0].seq, asked->seq);

  animator.reset();
  run.stop();
  for (Viewer* v : {&first, &late, &waiting}) {
    v->poll();
    EXPECT_TRUE(v->problems.empty()) << v->problems.front();
  }
  EXPECT_TRUE(late.texts.empty());
  EXPECT_TRUE(waiting.texts.empty());
  expect_headers(first.frames, layout, 1);
  expect_headers(late.frames, layout, late.frames[0].seq);
  expect_headers(waiting.frames, layout, waiting.frames[0].seq);
  // (Frames with a refine pass also carry the stripes being sharpened.)
  size_t ordinary = 0;
  for (const Frame& f : first.frames) {
    if (f.all_key(4) || f.any_refine()) continue;
    ++ordinary;
    EXPECT_EQ(f.stripes.size(), 1u) << "ordinary frames carry the damaged stripe only";
  }
  EXPECT_GE(ordinary, 25u);

  // What each late viewer has decodes on its own.
  for (const Viewer* v : {&late, &waiting}) {
    decode_stripes(v->frames, layout, kW, [](size_t, size_t, const std::vector<uint8_t>&) {});
  }
}

// A viewer that stops acknowledging holds the stream at its in-flight window
// while the loop counts blocked passes; four seconds on it is logged as
// stalled and resynchronised with a keyframe, and once it acknowledges again
// the frames flow as before.
TEST_F(VideoPipeline, AViewerThatStopsAcknowledgingIsHeldThenResynchronised) {
  testsupport::LogCapture log("qorl::video");
  Screen screen(kW, kH);
  VideoConfig config = config_with(2, kNoPaintover);
  config.framerate = 30;
  const size_t window = inflight_window(0, 1000.0 / config.framerate);
  ASSERT_EQ(window, 5u);

  Viewer viewer(hub_);
  viewer.acking = false;
  Running run(config, hub_, screen.frame());
  ASSERT_FALSE(run.error()) << *run.error();
  std::optional<Animator> animator(std::in_place, screen.frame(), Box{0, 100, 64, 116});

  // The window fills, then nothing more is sent while the blocked passes add up.
  ASSERT_TRUE(viewer.wait_frames(window));
  const uint64_t blocked = hub_->counters.flow_blocked;
  EXPECT_EQ(viewer.frames_during(500ms), 0u);
  EXPECT_EQ(viewer.frames.size(), window);
  EXPECT_EQ(viewer.inflight(), window);
  EXPECT_GT(hub_->counters.flow_blocked.load(), blocked + 10);

  // The next frame comes only with the resynchronisation: a whole keyframe.
  // (The pass that finds the stall still sends its ordinary frame, to
  // everyone but the unsynced viewer.)
  ASSERT_TRUE(viewer.wait_frames(window + 1));
  const uint32_t resync = viewer.frames[window].seq;
  EXPECT_GT(resync, window);
  EXPECT_TRUE(viewer.frames[window].all_key(2));
  {
    const std::vector<hub::Inflight> inflight = viewer.client->inflight();
    ASSERT_FALSE(inflight.empty());
    EXPECT_EQ(inflight.front().seq, resync) << "the stalled frames were forgotten";
  }
  EXPECT_TRUE(viewer.client->synced);

  // Acknowledging again: the stream goes on, never again up to the window.
  viewer.acking = true;
  viewer.ack(viewer.frames.back().seq);
  size_t most = 0;
  ASSERT_TRUE(viewer.wait_until([&] {
    most = std::max(most, viewer.inflight());
    return viewer.frames.size() >= window + 21;
  }));
  EXPECT_LT(most, window);
  animator.reset();
  run.stop();
  viewer.poll();
  const std::vector<Frame> held(viewer.frames.begin(), viewer.frames.begin() + long(window));
  const std::vector<Frame> resumed(viewer.frames.begin() + long(window), viewer.frames.end());
  expect_headers(held, hub_->stripes(), 1);
  expect_headers(resumed, hub_->stripes(), resync);
  EXPECT_TRUE(viewer.problems.empty()) << viewer.problems.front();

  // Read once the loop has gone: the capture thread writes these lines.
  std::vector<std::string> stalls;
  for (const auto& [level, line] : log.sink->lines) {
    if (line.find("stalled") != std::string::npos) {
      EXPECT_EQ(level, spdlog::level::warn);
      stalls.push_back(line);
    }
  }
  ASSERT_EQ(stalls.size(), 1u);
  unsigned long long id = 0, frames = 0, ms = 0;
  ASSERT_EQ(std::sscanf(stalls[0].c_str(), "client %llu stalled (%llu frames, %llu ms); resyncing", &id, &frames, &ms),
            3)
      << stalls[0];
  EXPECT_EQ(stalls[0], "client " + std::to_string(viewer.client->id) + " stalled (" + std::to_string(window) +
                           " frames, " + std::to_string(ms) + " ms); resyncing");
  EXPECT_GT(ms, 4000u);
}

// ---------------------------------------------------------------------------
// A still screen

// When the screen goes still, exactly one paintover burst follows (refine
// bit on every message of each of its frames) and then silence: both after
// the first keyframe and after a run of damage, for the default burst and a
// burst of one.
TEST_F(VideoPipeline, StillnessBringsExactlyOnePaintoverBurst) {
  for (uint32_t burst : {3u, 1u}) {
    SCOPED_TRACE(::testing::Message() << "burst of " << burst);
    Screen screen(kW, kH);
    VideoConfig config = config_with(4);
    config.paintover_burst = burst;
    const uint64_t paintovers = hub_->counters.paintovers;
    Viewer viewer(hub_);
    Running run(config, hub_, screen.frame());
    ASSERT_FALSE(run.error()) << *run.error();
    const auto layout = hub_->stripes();

    // After the first keyframe.
    ASSERT_TRUE(viewer.settle());
    ASSERT_EQ(viewer.frames.size(), 1 + burst);
    EXPECT_TRUE(viewer.frames[0].all_key(4));
    EXPECT_FALSE(viewer.frames[0].any_refine());
    for (size_t i = 1; i <= burst; ++i) EXPECT_TRUE(viewer.frames[i].refine()) << "frame " << i;

    // After a short run of typing.
    const size_t before = viewer.frames.size();
    for (int k = 0; k < 5; ++k) {
      const I420 was = screen.frame();
      screen.step(k);
      const auto box = changed_box(was, screen.frame());
      ASSERT_TRUE(box.has_value());
      ASSERT_TRUE(deliver(screen.frame(), std::vector<Box>{*box}));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(viewer.settle());
    run.stop();
    viewer.poll();
    const size_t got = viewer.frames.size() - before;
    ASSERT_GT(got, burst);
    for (size_t i = before; i < viewer.frames.size() - burst; ++i) {
      EXPECT_FALSE(viewer.frames[i].any_refine()) << "damage frame " << i;
    }
    for (size_t i = viewer.frames.size() - burst; i < viewer.frames.size(); ++i) {
      EXPECT_TRUE(viewer.frames[i].refine()) << "paintover frame " << i;
    }
    EXPECT_EQ(hub_->counters.paintovers - paintovers, 2 * burst);
    expect_headers(viewer.frames, layout, 1);
    EXPECT_TRUE(viewer.problems.empty()) << viewer.problems.front();
  }
}

// A keyframe request on a still screen gets exactly one frame, a keyframe in
// every stripe and no refine, and nothing after it.
TEST_F(VideoPipeline, AKeyframeRequestOnAStillScreenGetsOneFrame) {
  Screen screen(kW, kH);
  Viewer viewer(hub_);
  Viewer other(hub_);
  viewer.also = {&other};
  Running run(config_with(4), hub_, screen.frame());
  ASSERT_FALSE(run.error()) << *run.error();
  ASSERT_TRUE(viewer.settle());
  other.poll();
  const size_t before = viewer.frames.size(), other_before = other.frames.size();
  const uint64_t keyframes = hub_->counters.keyframes;

  viewer.client->want_key = true;
  hub_->wake();
  ASSERT_TRUE(viewer.wait_frames(before + 1));
  EXPECT_EQ(viewer.frames_during(kQuiet), 0u);
  run.stop();
  viewer.poll();
  other.poll();

  ASSERT_EQ(viewer.frames.size(), before + 1);
  const Frame& key = viewer.frames.back();
  EXPECT_TRUE(key.all_key(4));
  EXPECT_FALSE(key.any_refine());
  EXPECT_EQ(key.seq, viewer.frames[before - 1].seq + 1);
  EXPECT_FALSE(viewer.client->want_key);
  EXPECT_EQ(hub_->counters.keyframes - keyframes, 1u);
  // Everyone shares the frame.
  ASSERT_EQ(other.frames.size(), other_before + 1);
  EXPECT_EQ(other.frames.back().seq, key.seq);
}

// ---------------------------------------------------------------------------
// A new display size

// The display changes size, or the system stops the capture stream, under a
// running stream: the loop returns on its own, the next build (as the
// supervisor makes it) greets every viewer with a new hello carrying the size
// and layout, and what follows decodes at that size.
TEST_F(VideoPipeline, ARebuildGreetsEveryViewerAgain) {
  struct Case {
    const char* what;
    uint32_t width, height;  // of the display afterwards
    bool stream_stops;
  };
  for (const Case& c : {Case{"a new display size", 320, 192, false}, Case{"a stopped stream", kW, kH, true}}) {
    SCOPED_TRACE(c.what);
    fake::set_bounds(1, platform::Rect{0, 0, double(kW), double(kH)});
    Screen before(kW, kH);
    Viewer viewer(hub_);
    std::optional<Running> run(std::in_place, config_with(4), hub_, before.frame());
    ASSERT_FALSE(run->error()) << *run->error();
    ASSERT_TRUE(viewer.wait_frames(1));

    if (c.stream_stops) {
      fake::stop_stream("the display was disconnected");
    } else {
      fake::set_bounds(1, platform::Rect{0, 0, double(c.width), double(c.height)});
    }
    ASSERT_TRUE(viewer.wait_until([&] { return run->returned(); })) << "the loop did not notice";
    EXPECT_FALSE(run->result()) << *run->result();
    run.reset();
    viewer.poll();
    const size_t frames_before = viewer.frames.size();

    Screen after(c.width, c.height);
    run.emplace(config_with(4, kNoPaintover), hub_, after.frame());
    ASSERT_FALSE(run->error()) << *run->error();
    EXPECT_EQ(hub_->width.load(), c.width);
    EXPECT_EQ(hub_->height.load(), c.height);
    const auto layout = hub_->stripes();
    ASSERT_EQ(layout.size(), 4u);

    // Some typing.
    std::vector<I420> shown = {after.frame()};
    for (int k = 1; k <= 6; ++k) {
      ASSERT_TRUE(viewer.wait_frames(frames_before + size_t(k)));
      const I420 was = after.frame();
      after.step(k);
      shown.push_back(after.frame());
      ASSERT_TRUE(deliver(after.frame(), std::vector<Box>{*changed_box(was, after.frame())}));
    }
    ASSERT_TRUE(viewer.wait_frames(frames_before + 7));
    run.reset();
    viewer.poll();

    // One hello from each build.
    ASSERT_EQ(viewer.texts.size(), 2u);
    EXPECT_EQ(viewer.texts[0].frames_before, 0u);
    EXPECT_EQ(viewer.texts[1].frames_before, frames_before);
    const auto hello = nlohmann::json::parse(viewer.texts[1].json);
    EXPECT_EQ(hello["t"], "hello");
    EXPECT_EQ(hello["w"], c.width);
    EXPECT_EQ(hello["h"], c.height);
    auto stripes = nlohmann::json::array();
    for (const auto& s : layout) stripes.push_back({s.top, s.height});
    EXPECT_EQ(hello["stripes"], stripes);

    const std::vector<Frame> since(viewer.frames.begin() + long(frames_before), viewer.frames.end());
    ASSERT_EQ(since.size(), 7u) << "one frame per picture";
    expect_headers(since, layout, 1);  // a new encode thread counts from 1 again
    EXPECT_TRUE(since[0].all_key(4));
    decode_stripes(since, layout, c.width, [&](size_t s, size_t f, const std::vector<uint8_t>& picture) {
      EXPECT_GE(psnr(sse_against(picture, shown[f], layout[s].top, layout[s].height), double(picture.size())), 38.0)
          << "stripe " << s << " of frame " << f;
    });
  }
}

// ---------------------------------------------------------------------------
// A build that cannot finish

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the listing's own
}

// Uses up every descriptor the process may open, for one scope.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, open_descriptors() + 64);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) held_.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : held_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

// A build that cannot be completed says why and leaves nothing running: no
// capture stream, no descriptor, no thread.
TEST_F(VideoPipeline, AFailedBuildSaysWhyAndLeavesNothingBehind) {
  enum class Fault { StreamRefused, BadPreset, NoDescriptors };
  struct Case {
    Fault fault;
    std::string want;
  };
  const Case cases[] = {
      {Fault::StreamRefused, "starting capture: the display went away"},
      {Fault::BadPreset, "bad x264 preset nonesuch"},
      {Fault::NoDescriptors, "EMFILE: Too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fake::reset_streams();
    VideoConfig config = config_with(4);
    if (c.fault == Fault::StreamRefused) fake::set_start_answer(fake::StartAnswer::Error, "the display went away");
    if (c.fault == Fault::BadPreset) config.preset = "nonesuch";
    const size_t descriptors = open_descriptors(), threads = thread_count();
    std::variant<Pipeline, std::string> made;
    {
      std::optional<NoDescriptorsLeft> exhausted;
      if (c.fault == Fault::NoDescriptors) exhausted.emplace();
      std::atomic<bool> built{false};
      const I420 first(kW, kH);
      std::thread feeder([&] {
        while (!built && !deliver(first, std::nullopt)) std::this_thread::sleep_for(1ms);
      });
      made = build(config, hub_);
      built = true;
      feeder.join();
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_EQ(std::get<std::string>(made), c.want);
    EXPECT_FALSE(fake::stream_info().has_value()) << "the capture stream was left running";
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(thread_count(), threads);
  }
}

// Builds torn down while the display keeps delivering frames. The capture
// source closes its readiness pipe before the stream has stopped, so a late
// frame's wake-up can meet a closed pipe: the process ignores SIGPIPE (as
// qorl::run sets it up), and such a write just fails.
TEST_F(VideoPipeline, TearingDownWhileFramesArriveIsSafe) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);

  const platform::Sample sample =
      fake::screen_sample(nv12_of(I420(kW, kH)), std::vector<std::optional<platform::DirtyRect>>{});
  const size_t descriptors = open_descriptors();
  std::atomic<bool> stop{false};
  std::thread display([&] {
    while (!stop) fake::deliver(sample);
  });
  for (int i = 0; i < 30; ++i) {
    auto made = build(config_with(1), hub_);
    ASSERT_TRUE(std::holds_alternative<Pipeline>(made)) << std::get<std::string>(made);
  }
  stop = true;
  display.join();
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(fake::stream_info().has_value());
  EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
}  // namespace qorl::video
