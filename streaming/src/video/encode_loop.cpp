#include "video/encode_loop.h"

#include <limits>

#include "base/env.h"

namespace qorl::video {
namespace {

uint64_t micros(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count() / 1000);
}

}  // namespace

void write_header(const VideoHeader& h, uint8_t* out) {
  out[0] = 1;
  out[1] = static_cast<uint8_t>((h.keyframe ? 1 : 0) | (h.refine ? 2 : 0));
  out[2] = static_cast<uint8_t>(h.seq >> 24);
  out[3] = static_cast<uint8_t>(h.seq >> 16);
  out[4] = static_cast<uint8_t>(h.seq >> 8);
  out[5] = static_cast<uint8_t>(h.seq);
  out[6] = static_cast<uint8_t>(h.cts_100us >> 24);
  out[7] = static_cast<uint8_t>(h.cts_100us >> 16);
  out[8] = static_cast<uint8_t>(h.cts_100us >> 8);
  out[9] = static_cast<uint8_t>(h.cts_100us);
  out[10] = h.index;
  out[11] = h.count;
  out[12] = h.messages;
  out[13] = 0;
  out[14] = static_cast<uint8_t>(h.top >> 8);
  out[15] = static_cast<uint8_t>(h.top);
}

uint32_t stripe_kbps(uint32_t target_kbps, size_t stripes) {
  const uint64_t t = target_kbps, n = std::max<size_t>(stripes, 1);
  const uint64_t kbps = std::max(2 * t / n, t / n + 1);
  return static_cast<uint32_t>(std::min<uint64_t>(kbps, std::numeric_limits<uint32_t>::max()));
}

uint32_t cts_units(std::chrono::nanoseconds elapsed) {
  const uint64_t units = micros(elapsed) / 100;
  return static_cast<uint32_t>(std::min<uint64_t>(units, std::numeric_limits<uint32_t>::max()));
}

EncodeDispatcher::EncodeDispatcher(std::vector<Stripe> stripes, std::shared_ptr<hub::Hub> hub, float crf,
                                   float paintover_crf, chan::Sender<PoolItem> pool)
    : hub_(std::move(hub)), crf_(crf), paintover_crf_(paintover_crf), pool_(std::move(pool)),
      start_(hub::Clock::now()) {
  const bool debug = env::is_set("QORL_DEBUG_STRIPES");
  for (const Stripe& s : stripes) layout_.push_back({s.y, s.h});
  pending_.assign(layout_.size(), false);
  auto [tx, rx] = chan::unbounded<StripeAnswer>();
  results_rx_ = std::move(rx);
  workers_ = std::make_unique<StripeSet>(std::move(stripes), tx, debug);
}

bool EncodeDispatcher::converged(const EncodedStripe& picture) {
  return !picture.keyframe && picture.buffer.size() <= kHeaderBytes + kEmptyPictureBytes;
}

bool EncodeDispatcher::overlaps(const Layout& s, const std::optional<mac::capture::Band>& band) const {
  return band && s.y < band->y1 && band->y0 < s.y + s.h;
}

void EncodeDispatcher::handle(Job job) {
  const auto received = hub::Clock::now();
  const size_t n = layout_.size();
  std::vector<bool> dirty(n, false);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    dirty[i] = job.force_keyframe || (job.refine && pending_[i]) || overlaps(layout_[i], job.band);
    any = any || dirty[i];
  }
  if (!any) {
    pool_.send({job.slot, std::move(job.frame)});
    return;
  }

  const uint32_t kbps = stripe_kbps(hub_->target_kbps.load(), n);
  const float crf = job.refine ? paintover_crf_ : crf_;
  const int64_t pts =
      job.captured_at > start_
          ? std::chrono::duration_cast<std::chrono::milliseconds>(job.captured_at - start_).count()
          : 0;
  const size_t mb_cols = (job.frame.width + 15) / 16;

  size_t sent = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!dirty[i]) continue;
    StripeJob sj;
    sj.frame = &job.frame;
    sj.pts = pts;
    sj.mb_map = job.mb_map;
    sj.mb_cols = mb_cols;
    sj.crf = crf;
    sj.kbps = job.refine ? static_cast<uint32_t>(std::min<uint64_t>(uint64_t{kbps} * 2, UINT32_MAX)) : kbps;
    sj.force_keyframe = job.force_keyframe;
    sj.refine = job.refine;
    if (workers_->send(i, std::move(sj))) ++sent;
  }
  std::vector<std::optional<EncodedStripe>> answers(n);
  for (size_t k = 0; k < sent; ++k) {
    auto answer = results_rx_.recv();
    if (!answer) break;
    if (answer->index < n) answers[answer->index] = std::move(answer->encoded);
  }
  // The stripe threads read the frame until they answered.
  pool_.send({job.slot, std::move(job.frame)});

  if (job.clear_pending) pending_.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (overlaps(layout_[i], job.band)) {
      pending_[i] = true;
    } else if (job.refine && !job.force_keyframe && answers[i] && converged(*answers[i])) {
      // Refined without damage of its own and nothing left to improve: the
      // stripe stays as it is until something touches it again.
      pending_[i] = false;
    }
  }

  std::vector<std::pair<size_t, EncodedStripe>> messages;
  for (size_t i = 0; i < n; ++i) {
    if (answers[i]) messages.emplace_back(i, std::move(*answers[i]));
  }
  if (messages.empty()) return;

  const uint64_t encode_us = micros(hub::Clock::now() - received);
  bool all_key = messages.size() == n;
  uint64_t bytes = 0;
  for (const auto& [i, m] : messages) {
    all_key = all_key && m.keyframe;
    bytes += m.buffer.size();
  }
  auto& counters = hub_->counters;
  counters.encode_us_total += encode_us;
  counters.encoded += 1;
  counters.bytes += bytes;
  if (all_key) counters.keyframes += 1;

  ++seq_;  // wraps
  const uint32_t cts = cts_units(hub::Clock::now() - job.captured_at);
  std::vector<hub::Bytes> buffers;
  buffers.reserve(messages.size());
  for (auto& [i, m] : messages) {
    VideoHeader h;
    h.keyframe = m.keyframe;
    h.refine = job.refine;
    h.seq = seq_;
    h.cts_100us = cts;
    h.index = static_cast<uint8_t>(i);
    h.count = static_cast<uint8_t>(n);
    h.messages = static_cast<uint8_t>(messages.size());
    h.top = static_cast<uint16_t>(layout_[i].y);
    write_header(h, m.buffer.data());
    buffers.push_back(std::make_shared<const std::vector<uint8_t>>(std::move(m.buffer)));
  }

  hub_->send_video(buffers, hub::Inflight{hub::Clock::now(), bytes, seq_}, all_key);
  counters.send_lat_us_total += micros(hub::Clock::now() - job.captured_at);
}

void encode_loop(chan::Receiver<Job> jobs, chan::Sender<PoolItem> pool, std::vector<Stripe> stripes,
                 std::shared_ptr<hub::Hub> hub, float crf, float paintover_crf) {
  EncodeDispatcher dispatcher(std::move(stripes), std::move(hub), crf, paintover_crf, std::move(pool));
  while (auto job = jobs.recv()) dispatcher.handle(std::move(*job));
}

}  // namespace qorl::video
