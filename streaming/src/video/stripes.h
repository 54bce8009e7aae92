// The stripe encoder threads. Each horizontal stripe of the screen is its own
// H.264 stream with its own x264 encoder and its own thread, "enc-{index}".
// The encode thread sends a stripe a StripeJob whenever that stripe has to be
// encoded; the stripe thread encodes its rows of the frame and answers with
// its index and the access unit (behind 16 bytes kept free for the message
// header), or with nothing.
//
// Around each encode the thread steers its encoder: CRF and VBV are
// reconfigured when they change, keyframes get a large VBV allowance,
// ordinary frames get a CRF lowered by a learnt offset while the bits spent
// per changed macroblock stay low, unchanged macroblocks are passed to x264
// as constant, and with adaptive threads the encoder moves between one thread
// and several as the measured encode time demands.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "video/convert.h"
#include "video/encoder.h"
#include "video/video_config.h"

namespace qorl::video {

// One stripe: its rows, its encoder and its thread limits. Built with the
// pipeline, then moved into its stripe thread, which alone uses it.
struct Stripe {
  encoder::EncoderConfig config;
  uint64_t y = 0;  // first pixel row, a multiple of 16
  uint64_t h = 0;  // rows
  encoder::Encoder encoder;
  uint32_t max_threads = 1;  // thread count the stripe may switch to under load
  uint32_t last_kbps = 0;    // bitrate of the last ordinary reconfiguration; 0 forces one
  float last_crf = -1.0f;    // CRF of the last ordinary reconfiguration
};

// Thread counts of every stripe's encoder, with T = encoder_threads shared
// by n stripes: fixed at max(T / n, 1) without adaptive threads; with them,
// one thread at first and max(T / n, 1) under load.
struct StripeThreads {
  uint32_t open = 1;  // the encoder opens with this many
  uint32_t max = 1;   // Stripe.max_threads
  bool operator==(const StripeThreads&) const = default;
};
StripeThreads stripe_threads(const VideoConfig& config, size_t stripe_count);

// Opens the encoder of the stripe of rows y .. y + h - 1 of a picture
// `width` wide, one of `stripe_count`. Fails with the encoder's error text.
std::variant<Stripe, std::string> make_stripe(const VideoConfig& config, uint32_t width, uint64_t y,
                                              uint64_t h, size_t stripe_count);

// One work item from the encode thread.
struct StripeJob {
  // The whole converted frame, read-only. Not owned: the encode thread keeps
  // it alive, unchanged, until every stripe it sent it to has answered.
  const convert::I420* frame = nullptr;
  int64_t pts = 0;  // milliseconds
  // One byte per 16x16 macroblock of the whole frame, row by row; non-zero =
  // changed or to be refined. None: everything counts as changed.
  std::shared_ptr<const std::vector<uint8_t>> mb_map;
  size_t mb_cols = 0;  // macroblocks per map row, ceil(width / 16)
  float crf = 24;
  uint32_t kbps = 0;  // this stripe's bitrate, never 0
  bool force_keyframe = false;
  bool refine = false;  // refine or paintover pass
};

// Size of the header the encode thread writes in front of an access unit.
inline constexpr size_t kHeaderBytes = 16;

// An encoded stripe: kHeaderBytes zero bytes, then the access unit.
struct EncodedStripe {
  bool keyframe = false;
  std::vector<uint8_t> buffer;
};

// The answer to one job: nothing when the encode failed or produced no bytes.
struct StripeAnswer {
  size_t index = 0;
  std::optional<EncodedStripe> encoded;
};

// VBV of a keyframe: four times the bitrate, at least 16000 kbit/s, with a
// buffer of whole frames' worth (floor(max / fps) x 8, at least 1).
struct Vbv {
  uint32_t max_kbps = 0;
  uint32_t buffer = 0;
  bool operator==(const Vbv&) const = default;
};
Vbv keyframe_vbv(uint32_t kbps, uint32_t fps);

// Whether an ordinary or refine frame reconfigures: after a keyframe or a
// reopen (last_kbps 0), on any change of the CRF used, or when the bitrate
// moved by more than 4 %.
bool needs_reconfig(uint32_t last_kbps, float last_crf, float crf_used, uint32_t kbps);

// The CRF offset of an ordinary frame: the learnt estimate limited to
// 0..12 while the content is simple (complexity under log2(40)), else 0;
// the offset in use only moves, to a whole number, when that differs by 1
// or more.
float next_crf_offset(float estimate, float offset, float complexity);

// The learnt estimate after a non-keyframe picture came out with `qp` and
// average effective CRF `crf_avg` when `crf_used` was asked for.
float next_crf_estimate(float estimate, float qp, float crf_avg, float crf_used);

// Moves a stripe's encoder between one thread and several. Given the time,
// so it is tested without a clock.
struct ThreadSteer {
  using Clock = std::chrono::steady_clock;

  double interval_ms = 1000.0 / 60;
  uint32_t threads = 1;  // the encoder's current count
  uint32_t slow_frames = 0;
  std::optional<Clock::time_point> fast_since;
  double encode_ms_ewma = 0;
  // Decaying sums of the one-thread timing regression, encode ms against
  // changed macroblocks.
  double fit_weight = 0, fit_x = 0, fit_y = 0, fit_xx = 0, fit_xy = 0;
  double predicted_ms_ewma = 0;

  explicit ThreadSteer(uint32_t fps = 60);
  // Records one encode of `ms` with `changed` macroblocks; the thread count
  // to reopen with when the encoder should change.
  std::optional<uint32_t> observe(double ms, uint64_t changed, Clock::time_point now, uint32_t max_threads);
  // The encoder now runs `count` threads.
  void reopened(uint32_t count);
};

// What a stripe thread learns about its content, kept for its lifetime.
struct CrfLearning {
  float estimate = 0;    // by how much ordinary frames could lower the CRF
  float offset = 0;      // the whole-number offset in use
  float complexity = 0;  // smoothed quantiser distance + log2 bits per changed macroblock
  uint64_t last_bits = 0;
  float last_job_crf = 0;
  uint64_t last_changed = 0;
  uint64_t last_total = 0;
};

// One stripe's encoding, the body of its thread, callable without one.
class StripeWorker {
 public:
  StripeWorker(Stripe stripe, size_t index, bool debug);

  // Encodes the stripe's rows of the job's frame.
  std::optional<EncodedStripe> encode(const StripeJob& job);
  // Replaces the encoder by one opened with `threads` threads. False (and
  // nothing changes) when the new one cannot be opened.
  bool reopen(uint32_t threads);

  size_t index() const { return index_; }
  Stripe& stripe() { return stripe_; }
  const Stripe& stripe() const { return stripe_; }
  const ThreadSteer& steer() const { return steer_; }
  const CrfLearning& learning() const { return learn_; }
  CrfLearning& learning() { return learn_; }
  // Reconfigurations made so far.
  uint64_t reconfigurations() const { return reconfigurations_; }
  // Keyframes that reopened the encoder with their allowance so far.
  uint64_t keyframe_reopens() const { return keyframe_reopens_; }

  // A keyframe reopens the encoder at most this often; others in between
  // reconfigure, as ordinary frames do.
  static constexpr std::chrono::milliseconds kKeyframeReopenEvery{1000};

 private:
  float prepare(const StripeJob& job);
  void reconfigure();
  // Opens a new encoder from `config` in place of the current one; false
  // (and nothing changes) when it cannot be opened.
  bool replace_encoder(const encoder::EncoderConfig& config);
  // The encoder's thread count now (the steering may have changed it).
  uint32_t current_threads() const;
  std::optional<ThreadSteer::Clock::time_point> last_keyframe_reopen_;
  uint64_t keyframe_reopens_ = 0;

  Stripe stripe_;
  size_t index_;
  bool debug_;
  ThreadSteer steer_;
  CrfLearning learn_;
  uint64_t reconfigurations_ = 0;
  std::vector<uint8_t> hints_;
  // x264's output lands here, reused from picture to picture; what goes out
  // is an exact-size copy, since it may wait in the queues of viewers that
  // read slowly or not at all (a 64 KiB reservation per message made a
  // 600-frame backlog of small pictures cost 38 MiB).
  std::vector<uint8_t> out_;
};

// The stripe threads of one pipeline build, started together and ended
// together: dropping the set closes every job channel and joins every thread
// (each first finishes the jobs already queued to it, so the frames they
// point at must still be alive), so a torn-down pipeline leaves no thread
// behind. Each thread also ends on its own when its answer can no
// longer be delivered.
class StripeSet {
 public:
  // Starts thread "enc-{i}" for stripes[i]. Answers go to `results`.
  // A thread that cannot be started aborts the process.
  StripeSet(std::vector<Stripe> stripes, const chan::Sender<StripeAnswer>& results, bool debug) noexcept;
  ~StripeSet();
  StripeSet(const StripeSet&) = delete;
  StripeSet& operator=(const StripeSet&) = delete;

  size_t size() const { return workers_.size(); }
  // Queues a job for stripe `index`; false when that thread has ended.
  bool send(size_t index, StripeJob job);

 private:
  struct Worker {
    chan::Sender<StripeJob> jobs;  // closing it is the thread's stop request
    std::jthread thread;
  };
  std::vector<Worker> workers_;
};

}  // namespace qorl::video
