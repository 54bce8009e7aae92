#include "video/stripes.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread_name.h"

namespace qorl::video {

namespace {

// x264 keeps rates and sizes in plain ints; a larger request means as much as
// x264 can take, never a wrapped negative value (which x264 would ignore).
int to_int(uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, INT32_MAX)); }

uint32_t to_u32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

// Below this complexity (log2 of 40 bits per changed macroblock at the
// requested CRF) content is simple enough to afford a lower CRF.
const float kSimpleContent = static_cast<float>(std::log2(40.0));

uint64_t thread_cpu_us() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

std::span<const uint8_t> tail(const std::vector<uint8_t>& plane, size_t offset) {
  if (offset >= plane.size()) return {};
  return std::span<const uint8_t>(plane).subspan(offset);
}

}  // namespace

StripeThreads stripe_threads(const VideoConfig& config, size_t stripe_count) {
  const uint64_t n = std::max<uint64_t>(stripe_count, 1);
  const uint32_t share = std::max<uint32_t>(static_cast<uint32_t>(config.encoder_threads / n), 1);
  // Adaptive threads start on one thread: most frames of a desktop touch a
  // few macroblocks, where extra slices only cost.
  if (config.adaptive_threads) return {1, share};
  return {share, 1};
}

std::variant<Stripe, std::string> make_stripe(const VideoConfig& config, uint32_t width, uint64_t y,
                                              uint64_t h, size_t stripe_count) {
  const StripeThreads threads = stripe_threads(config, stripe_count);
  encoder::EncoderConfig ec;
  ec.preset = config.preset;
  ec.width = width;
  ec.height = to_u32(h);
  ec.fps = config.framerate;
  ec.threads = threads.open;
  ec.crf = config.crf;
  ec.max_kbps = config.max_kbps;
  auto opened = encoder::Encoder::open(ec);
  if (auto* err = std::get_if<std::string>(&opened)) return std::move(*err);
  return Stripe{std::move(ec), y, h, std::move(std::get<encoder::Encoder>(opened)), threads.max, 0, -1.0f};
}

Vbv keyframe_vbv(uint32_t kbps, uint32_t fps) {
  // A keyframe costs many times an ordinary frame; a tight VBV would starve
  // it into mush that the following frames then have to repair.
  const uint64_t max = std::max<uint64_t>(std::min<uint64_t>(4 * uint64_t{kbps}, UINT32_MAX), 16000);
  const uint64_t buffer = std::max<uint64_t>(max / std::max<uint32_t>(fps, 1) * 8, 1);
  return {to_u32(max), to_u32(buffer)};
}

bool needs_reconfig(uint32_t last_kbps, float last_crf, float crf_used, uint32_t kbps) {
  if (last_kbps == 0 || crf_used != last_crf) return true;
  // Small bitrate wobbles are not worth a reconfiguration.
  return std::fabs(double(kbps) - double(last_kbps)) > 0.04 * double(last_kbps);
}

float next_crf_offset(float estimate, float offset, float complexity) {
  const float candidate = complexity < kSimpleContent ? std::fmin(std::fmax(estimate, 0.0f), 12.0f) : 0.0f;
  // Whole steps only, and only when the estimate has moved a full step, so
  // the CRF (and with it a reconfiguration) does not flutter frame to frame.
  if (std::fabs(candidate - offset) >= 1.0f) return std::round(candidate);
  return offset;
}

float next_crf_estimate(float estimate, float qp, float crf_avg, float crf_used) {
  // The picture's QP, which x264 rounds, bounds by how much the effective
  // CRF ran below the one asked for.
  const float lo = qp - 0.5f - crf_avg;
  const float hi = qp + 0.5f - crf_used;
  if (hi - lo < 1.25f) return (lo + hi) / 2;
  return std::fmin(std::fmax(estimate, lo), hi);  // fmax/fmin ignore a NaN bound
}

ThreadSteer::ThreadSteer(uint32_t fps) : interval_ms(1000.0 / std::max<uint32_t>(fps, 1)) {}

std::optional<uint32_t> ThreadSteer::observe(double ms, uint64_t changed, Clock::time_point now,
                                             uint32_t max_threads) {
  const double x = static_cast<double>(changed);
  encode_ms_ewma = 0.8 * encode_ms_ewma + 0.2 * ms;
  if (threads == 1) {
    // Only one-thread encodes teach the regression: it predicts what one
    // thread would cost while several are running.
    fit_weight = 0.995 * fit_weight + 1;
    fit_x = 0.995 * fit_x + x;
    fit_y = 0.995 * fit_y + ms;
    fit_xx = 0.995 * fit_xx + x * x;
    fit_xy = 0.995 * fit_xy + ms * x;
    slow_frames = encode_ms_ewma > 0.65 * interval_ms ? slow_frames + 1 : 0;
    if (slow_frames >= 20) {
      predicted_ms_ewma = encode_ms_ewma;
      return max_threads;
    }
    return std::nullopt;
  }

  double p = ms;
  if (fit_weight >= 30) {
    const double det = fit_weight * fit_xx - fit_x * fit_x;
    if (det <= 2.220446049250313e-16 * fit_weight * fit_weight) {
      p = fit_y / fit_weight;  // every sample had the same x: the mean is all we know
    } else {
      const double b = (fit_weight * fit_xy - fit_x * fit_y) / det;
      const double a = (fit_y - fit_x * b) / fit_weight;
      p = a + b * x;
    }
  }
  predicted_ms_ewma = 0.8 * predicted_ms_ewma + 0.2 * p;
  if (predicted_ms_ewma < 0.5 * interval_ms) {
    if (!fast_since) fast_since = now;
    if (now - *fast_since >= std::chrono::seconds(2)) return 1u;
  } else {
    fast_since.reset();
  }
  return std::nullopt;
}

void ThreadSteer::reopened(uint32_t count) {
  threads = count;
  slow_frames = 0;
  fast_since.reset();
}

StripeWorker::StripeWorker(Stripe stripe, size_t index, bool debug)
    : stripe_(std::move(stripe)), index_(index), debug_(debug), steer_(stripe_.config.fps) {}

void StripeWorker::reconfigure() {
  // x264 applies what it accepts; there is nothing better to do on refusal.
  (void)stripe_.encoder.reconfigure();
  ++reconfigurations_;
}

// Sets quality and bitrate for the job; gives the CRF used.
float StripeWorker::prepare(const StripeJob& job) {
  x264_param_t& p = stripe_.encoder.param;
  const uint32_t fps = stripe_.config.fps;
  if (job.force_keyframe) {
    const Vbv vbv = keyframe_vbv(job.kbps, fps);
    // x264 fills its buffer only up to the size it was opened with, so a
    // reconfiguration alone leaves a keyframe starved (QP in the high 30s,
    // then dozens of frames repairing it). Opening the encoder with the
    // allowance gives the keyframe the whole of it; reopening costs about an
    // encode, so at most once a second, however often keyframes are asked for.
    const auto now = ThreadSteer::Clock::now();
    if (!last_keyframe_reopen_ || now - *last_keyframe_reopen_ >= kKeyframeReopenEvery) {
      encoder::EncoderConfig config = stripe_.config;
      config.threads = current_threads();
      config.crf = job.crf;
      config.open_vbv_max_kbps = vbv.max_kbps;
      config.open_vbv_buffer = vbv.buffer;
      if (replace_encoder(config)) {
        last_keyframe_reopen_ = now;
        ++keyframe_reopens_;
        return job.crf;
      }
    }
    p.rc.f_rf_constant = job.crf;
    p.rc.i_vbv_max_bitrate = to_int(vbv.max_kbps);
    p.rc.i_vbv_buffer_size = to_int(vbv.buffer);
    reconfigure();
    stripe_.last_kbps = 0;  // the next frame puts the ordinary VBV back
    return job.crf;
  }

  float crf_used = job.crf;
  if (!job.refine) {
    learn_.offset = next_crf_offset(learn_.estimate, learn_.offset, learn_.complexity);
    crf_used = std::fmax(job.crf - learn_.offset, 0.0f);
  }
  if (needs_reconfig(stripe_.last_kbps, stripe_.last_crf, crf_used, job.kbps)) {
    p.rc.f_rf_constant = crf_used;
    if (job.kbps != 0) {
      p.rc.i_vbv_max_bitrate = to_int(job.kbps);
      p.rc.i_vbv_buffer_size = to_int(encoder::vbv_buffer(job.kbps, fps));
    }
    reconfigure();
    stripe_.last_crf = crf_used;
    stripe_.last_kbps = job.kbps;
  }
  return crf_used;
}

uint32_t StripeWorker::current_threads() const {
  return stripe_.max_threads > 1 ? steer_.threads : stripe_.config.threads;
}

bool StripeWorker::replace_encoder(const encoder::EncoderConfig& config) {
  auto opened = encoder::Encoder::open(config);
  if (auto* err = std::get_if<std::string>(&opened)) {
    QLOG(err, "qorl::video", "encoder reopen failed: {}", *err);
    return false;
  }
  stripe_.encoder = std::move(std::get<encoder::Encoder>(opened));  // closes the old one
  // The next ordinary frame reconfigures to its own quality and VBV.
  stripe_.last_kbps = 0;
  return true;
}

bool StripeWorker::reopen(uint32_t threads) {
  encoder::EncoderConfig config = stripe_.config;
  config.threads = threads;
  if (!replace_encoder(config)) return false;
  QLOG(info, "qorl::video", "stripe {}: encoder now {} thread(s) (encode {:.1f} ms)", index_, threads,
       steer_.encode_ms_ewma);
  steer_.reopened(threads);
  // What was learnt belongs to the old encoder's stream.
  learn_.offset = 0;
  learn_.complexity = 0;
  learn_.estimate = 0;
  return true;
}

std::optional<EncodedStripe> StripeWorker::encode(const StripeJob& job) {
  const float crf_used = prepare(job);

  // The stripe's rows of the whole frame; strides are the plane widths.
  encoder::Planes planes;
  if (job.frame != nullptr) {
    const convert::I420& f = *job.frame;
    const size_t cw = convert::I420::chroma_width(f.width);
    planes.y = tail(f.y, stripe_.y * f.width);
    planes.u = tail(f.u, stripe_.y / 2 * cw);
    planes.v = tail(f.v, stripe_.y / 2 * cw);
    planes.y_stride = f.width;
    planes.uv_stride = cw;
  }

  std::vector<uint8_t>& buffer = out_;
  buffer.reserve(65536);
  buffer.assign(kHeaderBytes, 0);

  // x264 may skip what the map says did not change, so the encode costs what
  // the damage covers.
  const uint64_t mb_rows = (stripe_.h + 15) / 16;
  const uint64_t total = mb_rows * job.mb_cols;
  uint64_t changed = total;
  std::optional<std::span<uint8_t>> hints;
  const uint64_t first = stripe_.y / 16 * job.mb_cols;
  // The map always covers the frame; one that did not cover this stripe
  // would only cost hints, never a read past its end.
  if (job.mb_map && job.mb_map->size() >= first + total) {
    hints_.resize(total);
    changed = 0;
    for (uint64_t i = 0; i < total; ++i) {
      const bool touched = (*job.mb_map)[first + i] != 0;
      hints_[i] = touched ? 0 : X264_MBINFO_CONSTANT;
      changed += touched;
    }
    hints = std::span<uint8_t>(hints_);
  }

  const auto start = ThreadSteer::Clock::now();
  auto result = stripe_.encoder.encode(planes, job.pts, job.force_keyframe, hints, buffer);
  const auto now = ThreadSteer::Clock::now();

  if (debug_) {
    QLOG(info, "qorl::video", "stripe y{} encode {} us wall, thread cpu total {} us, {} bytes", stripe_.y,
         std::chrono::duration_cast<std::chrono::microseconds>(now - start).count(), thread_cpu_us(),
         buffer.size());
  }

  if (stripe_.max_threads > 1) {
    const double ms = std::chrono::duration<double, std::milli>(now - start).count();
    if (auto count = steer_.observe(ms, changed, now, stripe_.max_threads)) reopen(*count);
  }

  if (auto* err = std::get_if<std::string>(&result)) {
    QLOG(err, "qorl::video", "{}", *err);
    return std::nullopt;
  }
  const encoder::EncodeInfo& info = std::get<encoder::EncodeInfo>(result);

  const bool ordinary = !job.force_keyframe && !job.refine;
  if (ordinary) {
    learn_.last_bits = (buffer.size() - kHeaderBytes) * 8;
    learn_.last_job_crf = job.crf;
    learn_.last_changed = changed;
    learn_.last_total = total;
  }
  if (!info.keyframe && info.qp) {
    learn_.estimate = next_crf_estimate(learn_.estimate, *info.qp, info.crf_avg, crf_used);
    // Tiny changes say little about the content: a lone cursor blink costs
    // its headers whatever the CRF.
    if (ordinary && learn_.last_changed * 16 >= learn_.last_total) {
      const float c = (*info.qp - learn_.last_job_crf) / 6.0f +
                      std::log2(static_cast<float>(std::max<uint64_t>(learn_.last_bits, 1)) /
                                static_cast<float>(std::max<uint64_t>(learn_.last_changed, 1)));
      learn_.complexity = 0.7f * learn_.complexity + 0.3f * c;
    }
  }

  if (buffer.size() <= kHeaderBytes) return std::nullopt;
  return EncodedStripe{info.keyframe, std::vector<uint8_t>(buffer.begin(), buffer.end())};
}

namespace {

void stripe_thread(StripeWorker worker, chan::Receiver<StripeJob> jobs, chan::Sender<StripeAnswer> results) {
  rt::set_thread_name(fmt::format("enc-{}", worker.index()));
  while (auto job = jobs.recv()) {
    StripeAnswer answer{worker.index(), worker.encode(*job)};
    // Nobody left to answer to: the encode thread has gone.
    if (!results.send(std::move(answer))) break;
  }
  // The worker, and with it the x264 encoder, goes with the thread.
}

}  // namespace

StripeSet::StripeSet(std::vector<Stripe> stripes, const chan::Sender<StripeAnswer>& results, bool debug) noexcept {
  workers_.reserve(stripes.size());
  for (size_t i = 0; i < stripes.size(); ++i) {
    auto [tx, rx] = chan::unbounded<StripeJob>();
    Worker w;
    w.jobs = std::move(tx);
    // noexcept: a thread that cannot be started ends the process.
    w.thread = std::jthread(stripe_thread, StripeWorker(std::move(stripes[i]), i, debug), std::move(rx), results);
    workers_.push_back(std::move(w));
  }
}

StripeSet::~StripeSet() {
  // Close every channel first so all threads wind down together, then wait.
  for (auto& w : workers_) w.jobs = chan::Sender<StripeJob>();
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

bool StripeSet::send(size_t index, StripeJob job) {
  if (index >= workers_.size()) return false;
  return workers_[index].jobs.send(std::move(job));
}

}  // namespace qorl::video
