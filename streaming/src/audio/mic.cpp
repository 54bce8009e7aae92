#include "audio/mic.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>

#include "base/log.h"
#include "base/thread_name.h"

namespace qorl::mic {

namespace {

constexpr int kChannels = 1;

std::string notice_text(bool on) { return on ? R"({"t":"mic","on":true})" : R"({"t":"mic","on":false})"; }

// Undeliverable notices (no such client, or its session is closing) are
// simply lost: the viewer they were meant for is gone.
void notify(hub::Hub& hub, uint64_t id, bool on) {
  for (const auto& client : hub.clients_snapshot()) {
    if (client->id == id) {
      client->send(hub::Out::text(notice_text(on)));
      return;
    }
  }
}

}  // namespace

void reset_locked(Queue& q) {
  // A swap, not clear(): clear() keeps the deque's blocks allocated.
  std::deque<int16_t>().swap(q.samples);
  q.dropped = 0;
  q.underruns = 0;
  q.primed = false;
}

void push(Queue& q, std::span<const int16_t> samples) {
  std::lock_guard lock(q.mutex);
  q.samples.insert(q.samples.end(), samples.begin(), samples.end());
  if (q.samples.size() > kMaxSamples) {
    // The viewer sends faster than playback drains: keep latency bounded by
    // giving up the oldest audio.
    size_t extra = q.samples.size() - kMaxSamples;
    q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(extra));
    q.dropped += extra;
  }
}

void next_frame(Queue& q, std::span<int16_t> out) {
  std::lock_guard lock(q.mutex);
  if (!q.primed) {
    if (q.samples.size() < kPrimeSamples) {
      std::fill(out.begin(), out.end(), int16_t{0});
      return;
    }
    q.primed = true;
  }
  std::fill(out.begin(), out.end(), int16_t{0});
  size_t k = std::min(out.size(), q.samples.size());
  auto end = q.samples.begin() + static_cast<std::ptrdiff_t>(k);
  std::copy(q.samples.begin(), end, out.begin());
  q.samples.erase(q.samples.begin(), end);
  if (k < out.size()) {
    // Gather 40 ms again rather than play the next packet in crackling bits.
    q.primed = false;
    ++q.underruns;
  }
}

std::variant<DecoderPtr, int> open_decoder(int32_t rate, int channels) {
  int error = OPUS_OK;
  DecoderPtr decoder(opus_decoder_create(rate, channels, &error));
  if (error != OPUS_OK || !decoder) return error != OPUS_OK ? error : OPUS_ALLOC_FAIL;
  return decoder;
}

Relay::Relay(DecoderPtr decoder, std::shared_ptr<Queue> queue, std::shared_ptr<hub::Hub> hub)
    : decoder_(std::move(decoder)), buffer_(kMaxSamples), queue_(std::move(queue)), hub_(std::move(hub)) {}

std::variant<Relay, int> Relay::create(std::shared_ptr<Queue> queue, std::shared_ptr<hub::Hub> hub) {
  auto decoder = open_decoder(kSampleRate, kChannels);
  if (auto* error = std::get_if<int>(&decoder)) return *error;
  return Relay(std::move(std::get<DecoderPtr>(decoder)), std::move(queue), std::move(hub));
}

void Relay::handle(const MicMsg& msg, hub::Instant now) {
  switch (msg.kind) {
    case MicMsg::Kind::Start:
      start(msg.client, now);
      return;
    case MicMsg::Kind::Stop:
      stop(msg.client, now);
      return;
    case MicMsg::Kind::Opus:
      // A viewer that lost the microphone may still have packets in flight.
      if (holder_ == msg.client) opus(msg.bytes);
      return;
    case MicMsg::Kind::Pcm:
      if (holder_ == msg.client) pcm(msg.bytes);
      return;
  }
}

void Relay::start(uint64_t id, hub::Instant now) {
  if (holder_ && *holder_ != id) notify(*hub_, *holder_, false);
  {
    std::lock_guard lock(queue_->mutex);
    reset_locked(*queue_);
  }
  since_ = now;
  notify(*hub_, id, true);
  QLOG(info, "qorl::mic", "microphone on (client {})", id);
  holder_ = id;
}

void Relay::stop(uint64_t id, hub::Instant now) {
  if (holder_ != id) return;
  uint64_t dropped = 0;
  uint64_t underruns = 0;
  {
    std::lock_guard lock(queue_->mutex);
    dropped = queue_->dropped;
    underruns = queue_->underruns;
    reset_locked(*queue_);
  }
  double seconds = std::chrono::duration<double>(now - since_).count();
  // Fixed notation: fmt's bare "{:.1}" would keep one significant digit.
  QLOG(info, "qorl::mic", "microphone off (client {}, {:.1f} s, {} ms dropped, {} underruns)", id, seconds,
       dropped * 1000 / static_cast<uint64_t>(kSampleRate), underruns);
  holder_.reset();
}

void Relay::opus(std::span<const uint8_t> packet) {
  // libopus reads an empty packet as a lost one and conceals it with up to
  // 120 ms of made-up audio; a viewer sending nothing should add nothing.
  if (packet.empty() || packet.size() > static_cast<size_t>(std::numeric_limits<opus_int32>::max())) return;
  int n = opus_decode(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()), buffer_.data(),
                      static_cast<int>(buffer_.size()), 0);
  // Errors (and a packet longer than the buffer) drop just this packet.
  if (n <= 0) return;
  push(*queue_, std::span<const int16_t>(buffer_.data(), static_cast<size_t>(n)));
}

void Relay::pcm(std::span<const uint8_t> bytes) {
  size_t n = std::min(bytes.size() / 2, buffer_.size());
  for (size_t i = 0; i < n; ++i) {
    auto lo = static_cast<uint16_t>(bytes[2 * i]);
    auto hi = static_cast<uint16_t>(bytes[2 * i + 1]);
    buffer_[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  push(*queue_, std::span<const int16_t>(buffer_.data(), n));
}

void run(chan::Receiver<MicMsg> rx, std::shared_ptr<Queue> queue, std::shared_ptr<hub::Hub> hub) {
  auto relay = Relay::create(std::move(queue), std::move(hub));
  if (auto* error = std::get_if<int>(&relay)) {
    QLOG(err, "qorl::mic", "opus decoder init failed: {}", *error);
    return;
  }
  auto& r = std::get<Relay>(relay);
  // Each message (and the WebSocket buffer it views) is released as soon as
  // it has been handled.
  while (auto msg = rx.recv()) r.handle(*msg, hub::Clock::now());
}

Started start(std::string uid, std::shared_ptr<hub::Hub> hub, Playback play) {
  auto [tx, rx] = chan::unbounded<MicMsg>();
  auto queue = std::make_shared<Queue>();
  Started started{{}, {}, std::move(tx), queue};
  try {
    started.out = std::jthread([uid = std::move(uid), queue, play = std::move(play)] {
      rt::set_thread_name("mic-out");
      if (play) play(uid, queue);
    });
    started.relay = std::jthread([rx = std::move(rx), queue, hub = std::move(hub)]() mutable {
      rt::set_thread_name("mic");
      run(std::move(rx), std::move(queue), std::move(hub));
    });
  } catch (const std::system_error&) {
    // The terminate handler reports the exception still being handled.
    std::terminate();
  }
  return started;
}

MicSender spawn(std::string uid, std::shared_ptr<hub::Hub> hub, Playback play) {
  auto started = start(std::move(uid), std::move(hub), std::move(play));
  // Not joined: playback and the relay live as long as the process (the
  // server keeps a sender for good), which ends with _exit; nothing waits
  // for them. "mic-out" ends by itself once playback has started.
  started.out.detach();
  started.relay.detach();
  return std::move(started.sender);
}

}  // namespace qorl::mic
