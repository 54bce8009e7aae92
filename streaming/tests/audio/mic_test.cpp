#include "audio/mic.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/threads.h"

namespace qorl::mic {
namespace {

using namespace std::chrono_literals;
using Kind = MicMsg::Kind;
using Lines = std::vector<std::string>;
using testsupport::thread_names;

constexpr size_t kFrame = 960;  // 20 ms, what playback asks for

MicMsg msg(Kind kind, uint64_t client, std::vector<uint8_t> bytes = {}) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return MicMsg{kind, client, owner, std::span<const uint8_t>(owner->data(), owner->size())};
}

std::vector<uint8_t> le_bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out;
  for (int16_t s : samples) {
    auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<uint8_t>(u & 0xff));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * std::numbers::pi * 1000.0 * i / kSampleRate)));
  }
  return out;
}

// The browser's side: 20 ms mono frames through the real libopus encoder.
std::vector<std::vector<uint8_t>> encode(const std::vector<int16_t>& pcm) {
  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, Free<opus_encoder_destroy>> enc(
      opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_AUDIO, &error));
  EXPECT_EQ(error, OPUS_OK);
  if (!enc) return {};
  opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(64000));
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 0; at + kFrame <= pcm.size(); at += kFrame) {
    std::vector<uint8_t> packet(4000);
    int n = opus_encode(enc.get(), pcm.data() + at, static_cast<int>(kFrame), packet.data(),
                        static_cast<opus_int32>(packet.size()));
    EXPECT_GT(n, 0);
    packets.emplace_back(packet.begin(), packet.begin() + std::max(n, 0));
  }
  return packets;
}

double correlation(std::span<const int16_t> a, std::span<const int16_t> b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The best correlation of `out` against `src` delayed by a lag in [lo, hi],
// with the lag found.
std::pair<double, size_t> best_alignment(std::span<const int16_t> out, std::span<const int16_t> src, size_t lo,
                                         size_t hi, size_t len) {
  std::pair<double, size_t> best{-1.0, 0};
  for (size_t lag = lo; lag <= hi; ++lag) {
    double c = correlation(out.subspan(lag, len), src.subspan(0, len));
    if (c > best.first) best = {c, lag};
  }
  return best;
}

double rms(std::span<const int16_t> s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return s.empty() ? 0.0 : std::sqrt(sum / s.size());
}

size_t queued(Queue& q) {
  std::lock_guard lock(q.mutex);
  return q.samples.size();
}

// A client's out queue that records the JSON texts it receives and lets a
// test wait for them.
struct Inbox {
  std::shared_ptr<hub::OutQueue> tx = std::make_shared<hub::OutQueue>();
  std::mutex mutex;
  std::condition_variable pushed;
  Lines texts;

  Inbox() {
    tx->set_notify([this] {
      std::lock_guard lock(mutex);
      for (auto& out : tx->take_all()) {
        if (auto* t = std::get_if<hub::Out::Text>(&out.value)) texts.push_back(t->json);
      }
      pushed.notify_all();
    });
  }
  Lines wait_for(size_t n) {
    std::unique_lock lock(mutex);
    // A safety net against a hang, not a timing requirement.
    pushed.wait_for(lock, 30s, [&] { return texts.size() >= n; });
    return texts;
  }
  Lines received() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

const std::string kOn = R"({"t":"mic","on":true})";
const std::string kOff = R"({"t":"mic","on":false})";

struct Fixture {
  testsupport::LogCapture log{"qorl::mic"};
  std::shared_ptr<hub::Hub> hub = hub::Hub::create();
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  Relay relay = make_relay();
  hub::Instant t0 = hub::Clock::now();

  Relay make_relay() {
    auto r = Relay::create(queue, hub);
    if (std::holds_alternative<int>(r)) throw std::runtime_error("decoder");
    return std::move(std::get<Relay>(r));
  }
  // Registers a client with exactly this id.
  hub::ClientPtr client(uint64_t id, Inbox& inbox) {
    hub->next_id = id;
    return hub->add_client(inbox.tx);
  }
  void handle(MicMsg m, std::chrono::milliseconds at = 0ms) { relay.handle(m, t0 + at); }
  Lines lines() {
    Lines out;
    for (auto& [level, text] : log.sink->lines) out.push_back(text);
    return out;
  }
};

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// --- the jitter queue --------------------------------------------------------

struct FrameCase {
  const char* name;
  size_t queued;
  bool primed;
  size_t length;
  size_t taken;
  bool primed_after;
  uint64_t underruns;
};

TEST(NextFrame, PrimingAndUnderruns) {
  const FrameCase cases[] = {
      {"one short of priming gives silence", 1919, false, 960, 0, false, 0},
      {"exactly primed takes a frame", 1920, false, 960, 960, true, 0},
      {"primed with exactly one frame", 960, true, 960, 960, true, 0},
      {"primed and empty underruns", 0, true, 960, 0, false, 1},
      {"primed and short pads with zeros", 500, true, 960, 500, false, 1},
      {"unprimed and empty waits quietly", 0, false, 960, 0, false, 0},
      {"full queue takes from the front", 5760, false, 960, 960, true, 0},
      {"short slice never underruns when enough", 1920, false, 10, 10, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    std::vector<int16_t> in(c.queued);
    std::iota(in.begin(), in.end(), int16_t{1});
    push(q, in);
    q.primed = c.primed;
    std::vector<int16_t> out(c.length, int16_t{-7});
    next_frame(q, out);
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], i < c.taken ? static_cast<int16_t>(i + 1) : 0) << "sample " << i;
    }
    EXPECT_EQ(q.samples.size(), c.queued - c.taken);
    if (!q.samples.empty()) {
      EXPECT_EQ(q.samples.front(), static_cast<int16_t>(c.taken + 1));
    }
    EXPECT_EQ(q.primed, c.primed_after);
    EXPECT_EQ(q.underruns, c.underruns);
    EXPECT_EQ(q.dropped, 0u);
  }
}

TEST(NextFrame, PlaybackStartsFortyMsBehindAndWaitsAgainAfterAnUnderrun) {
  Queue q;
  std::vector<int16_t> out(kFrame);
  auto step = [&] {
    next_frame(q, out);
    return std::count(out.begin(), out.end(), int16_t{0}) == static_cast<long>(out.size());
  };
  push(q, std::vector<int16_t>(1919, 5));
  EXPECT_TRUE(step());
  EXPECT_EQ(q.samples.size(), 1919u);
  push(q, std::vector<int16_t>(1, 5));
  EXPECT_FALSE(step());
  EXPECT_EQ(q.samples.size(), 960u);
  EXPECT_FALSE(step());
  EXPECT_EQ(q.underruns, 0u);
  EXPECT_TRUE(step());
  EXPECT_EQ(q.underruns, 1u);
  EXPECT_FALSE(q.primed);
  // Unprimed again: a single frame is not enough to resume.
  push(q, std::vector<int16_t>(960, 5));
  EXPECT_TRUE(step());
  EXPECT_EQ(q.samples.size(), 960u);
  EXPECT_EQ(q.underruns, 1u);
}

struct PushCase {
  size_t queued;
  size_t pushed;
  size_t length;
  uint64_t dropped;
};

TEST(Push, KeepsTheNewest120Ms) {
  const PushCase cases[] = {
      {5280, 960, 5760, 480}, {0, 5760, 5760, 0}, {5760, 1, 5760, 1}, {100, 6000, 5760, 340}, {0, 11520, 5760, 5760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.queued << " + " << c.pushed);
    Queue q;
    std::vector<int16_t> all(c.queued + c.pushed);
    std::iota(all.begin(), all.end(), int16_t{1});
    push(q, std::span<const int16_t>(all).first(c.queued));
    push(q, std::span<const int16_t>(all).subspan(c.queued));
    EXPECT_EQ(q.samples.size(), c.length);
    EXPECT_EQ(q.dropped, c.dropped);
    EXPECT_EQ(q.samples.front(), static_cast<int16_t>(c.dropped + 1));
    EXPECT_EQ(q.samples.back(), static_cast<int16_t>(all.size()));
  }
}

TEST(Queue, ResetEmptiesAndClearsEverything) {
  Queue q;
  push(q, std::vector<int16_t>(7000, 1));
  q.primed = true;
  q.underruns = 3;
  reset_locked(q);
  EXPECT_TRUE(q.samples.empty());
  EXPECT_EQ(q.dropped, 0u);
  EXPECT_EQ(q.underruns, 0u);
  EXPECT_FALSE(q.primed);
}

// --- decoding --------------------------------------------------------------

TEST(Decoder, OpensAt48kMonoAndReportsLibopusErrors) {
  EXPECT_TRUE(std::holds_alternative<DecoderPtr>(open_decoder(kSampleRate, 1)));
  auto bad = open_decoder(44100, 1);
  ASSERT_TRUE(std::holds_alternative<int>(bad));
  EXPECT_EQ(std::get<int>(bad), OPUS_BAD_ARG);
}

TEST(Relay, ToneInterleavedWithPlaybackComesOutAfterPriming) {
  Fixture f;
  auto src = tone(50 * kFrame);
  auto packets = encode(src);
  ASSERT_EQ(packets.size(), 50u);
  f.handle(msg(Kind::Start, 1));
  std::vector<int16_t> out;
  std::vector<int16_t> frame(kFrame);
  for (const auto& p : packets) {
    f.handle(msg(Kind::Opus, 1, p));
    next_frame(*f.queue, frame);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  // The first 20 ms gathered toward the 40 ms of priming: silence.
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + kFrame, [](int16_t s) { return s == 0; }));
  EXPECT_EQ(f.queue->underruns, 0u);
  EXPECT_EQ(f.queue->dropped, 0u);
  // Priming (960) plus the codec's own delay, well inside this range.
  auto [corr, lag] = best_alignment(out, src, kFrame, 2 * kFrame, out.size() - 2 * kFrame);
  EXPECT_GE(corr, 0.95) << "lag " << lag;
  double ratio = rms(std::span<const int16_t>(out).subspan(2 * kFrame)) / rms(src);
  EXPECT_GT(ratio, 0.7);
  EXPECT_LT(ratio, 1.3);
}

struct PcmCase {
  size_t bytes;
  size_t samples;
};

TEST(Relay, PcmTakesWholeLittleEndianSamplesUpTo120Ms) {
  const PcmCase cases[] = {{0, 0},         {1, 0},         {2, 1},         {1921, 960},
                           {11520, 5760}, {11521, 5760}, {20000, 5760}, {1 << 20, 5760}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Fixture f;
    f.handle(msg(Kind::Start, 1));
    f.handle(msg(Kind::Pcm, 1, std::vector<uint8_t>(c.bytes, 0x01)));
    EXPECT_EQ(queued(*f.queue), c.samples);
    EXPECT_EQ(f.queue->dropped, 0u);
  }
  Fixture f;
  f.handle(msg(Kind::Start, 1));
  f.handle(msg(Kind::Pcm, 1, le_bytes({0x1234, -1, -32768, 32767})));
  EXPECT_EQ(f.queue->samples, (std::deque<int16_t>{0x1234, -1, -32768, 32767}));
}

struct BadPacket {
  const char* name;
  std::vector<uint8_t> bytes;
};

TEST(Relay, BadOpusPacketsAreDroppedAndDecodingGoesOn) {
  std::vector<uint8_t> huge(100000, 0x00);  // a single-frame packet can't exceed 1275 bytes
  std::vector<uint8_t> too_long = {0xFB, 0x07, 0x00, 0x00, 0x00};  // seven 20 ms frames: 140 ms
  const BadPacket cases[] = {
      {"empty", {}},
      {"garbage", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"huge", huge},
      {"longer than 120 ms", too_long},
      {"zero frames", {0x03, 0x00}},
  };
  auto good = encode(tone(2 * kFrame));
  ASSERT_EQ(good.size(), 2u);
  Fixture f;
  f.handle(msg(Kind::Start, 1));
  f.handle(msg(Kind::Opus, 1, good[0]));
  size_t expected = kFrame;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.handle(msg(Kind::Opus, 1, c.bytes));
    EXPECT_EQ(queued(*f.queue), expected);
    f.handle(msg(Kind::Opus, 1, good[1]));
    expected += kFrame;
    EXPECT_EQ(queued(*f.queue), std::min(expected, kMaxSamples));
  }
  EXPECT_EQ(f.relay.holder(), 1u);
  // Nothing about a dropped packet is logged beyond the "on" line.
  EXPECT_EQ(f.lines(), Lines{"microphone on (client 1)"});
}

// --- holders, notices and log lines ----------------------------------------

TEST(Relay, ANewStartTakesTheMicrophoneOver) {
  Fixture f;
  Inbox in3, in5;
  f.client(3, in3);
  f.client(5, in5);
  f.handle(msg(Kind::Start, 3));
  f.handle(msg(Kind::Pcm, 3, std::vector<uint8_t>(400, 1)));
  EXPECT_EQ(queued(*f.queue), 200u);
  EXPECT_EQ(in3.received(), Lines{kOn});

  f.handle(msg(Kind::Start, 5));
  EXPECT_EQ(in3.received(), (Lines{kOn, kOff}));
  EXPECT_EQ(in5.received(), Lines{kOn});
  EXPECT_EQ(f.lines(), (Lines{"microphone on (client 3)", "microphone on (client 5)"}));
  EXPECT_EQ(f.relay.holder(), 5u);
  EXPECT_EQ(queued(*f.queue), 0u);  // the new holder starts from an empty queue

  // The old holder's packets still in flight are ignored, and so is its Stop.
  f.handle(msg(Kind::Pcm, 3, std::vector<uint8_t>(400, 1)));
  f.handle(msg(Kind::Opus, 3, encode(tone(kFrame)).at(0)));
  f.handle(msg(Kind::Stop, 3));
  EXPECT_EQ(queued(*f.queue), 0u);
  EXPECT_EQ(f.relay.holder(), 5u);
  f.handle(msg(Kind::Pcm, 5, std::vector<uint8_t>(400, 1)));
  EXPECT_EQ(queued(*f.queue), 200u);

  // A repeated Start from the holder resets the queue and confirms, with no "off".
  f.queue->primed = true;
  f.handle(msg(Kind::Start, 5));
  EXPECT_EQ(in5.received(), (Lines{kOn, kOn}));
  EXPECT_EQ(in3.received(), (Lines{kOn, kOff}));
  EXPECT_EQ(queued(*f.queue), 0u);
  EXPECT_FALSE(f.queue->primed);
  EXPECT_EQ(f.lines().size(), 3u);
}

TEST(Relay, MessagesFromNonHoldersChangeNothing) {
  Fixture f;
  Inbox in1;
  f.client(1, in1);
  // Before anyone holds it: packets and a Stop are ignored, nothing logged.
  f.handle(msg(Kind::Pcm, 1, std::vector<uint8_t>(400, 1)));
  f.handle(msg(Kind::Opus, 1, encode(tone(kFrame)).at(0)));
  f.handle(msg(Kind::Stop, 1));
  EXPECT_EQ(queued(*f.queue), 0u);
  EXPECT_FALSE(f.relay.holder());
  EXPECT_TRUE(f.lines().empty());
  EXPECT_TRUE(in1.received().empty());

  f.handle(msg(Kind::Start, 1));
  f.handle(msg(Kind::Pcm, 1, std::vector<uint8_t>(400, 1)));
  f.handle(msg(Kind::Stop, 2));
  EXPECT_EQ(queued(*f.queue), 200u);
  EXPECT_EQ(f.relay.holder(), 1u);
  EXPECT_EQ(f.lines(), Lines{"microphone on (client 1)"});

  // After the holder's Stop: no notice, and its late packets are ignored.
  f.handle(msg(Kind::Stop, 1));
  f.handle(msg(Kind::Pcm, 1, std::vector<uint8_t>(400, 1)));
  EXPECT_EQ(queued(*f.queue), 0u);
  EXPECT_FALSE(f.relay.holder());
  EXPECT_EQ(in1.received(), Lines{kOn});
  EXPECT_EQ(f.lines().size(), 2u);
}

TEST(Relay, NoticesToMissingOrClosedClientsAreDropped) {
  Fixture f;
  Inbox gone;
  f.client(4, gone);
  gone.tx->close();
  f.handle(msg(Kind::Start, 4));
  f.handle(msg(Kind::Start, 9));  // 4 is told "off" on a closed queue; 9 is not registered
  EXPECT_TRUE(gone.received().empty());
  EXPECT_EQ(f.relay.holder(), 9u);
  EXPECT_EQ(f.lines(), (Lines{"microphone on (client 4)", "microphone on (client 9)"}));
}

struct OffCase {
  uint64_t client;
  std::chrono::milliseconds held;
  uint64_t dropped;
  uint64_t underruns;
  const char* line;
};

TEST(Relay, StopLogsTheHoldersSession) {
  const OffCase cases[] = {
      {7, 12340ms, 0, 2, "microphone off (client 7, 12.3 s, 0 ms dropped, 2 underruns)"},
      {1, 0ms, 480, 0, "microphone off (client 1, 0.0 s, 10 ms dropped, 0 underruns)"},
      {2, 1500ms, 200, 1, "microphone off (client 2, 1.5 s, 4 ms dropped, 1 underruns)"},
      {3, 999ms, 47, 0, "microphone off (client 3, 1.0 s, 0 ms dropped, 0 underruns)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Fixture f;
    f.handle(msg(Kind::Start, c.client));
    f.handle(msg(Kind::Pcm, c.client, std::vector<uint8_t>(4000, 1)));
    {
      std::lock_guard lock(f.queue->mutex);
      f.queue->dropped = c.dropped;
      f.queue->underruns = c.underruns;
      f.queue->primed = true;
    }
    f.handle(msg(Kind::Stop, c.client), c.held);
    EXPECT_EQ(f.lines().back(), c.line);
    EXPECT_FALSE(f.relay.holder());
    EXPECT_EQ(queued(*f.queue), 0u);
    EXPECT_EQ(f.queue->dropped, 0u);
    EXPECT_EQ(f.queue->underruns, 0u);
    EXPECT_FALSE(f.queue->primed);
  }
}

TEST(Relay, OverflowIsCountedInTheOffLine) {
  Fixture f;
  f.handle(msg(Kind::Start, 6));
  f.handle(msg(Kind::Pcm, 6, std::vector<uint8_t>(5280 * 2, 1)));
  f.handle(msg(Kind::Pcm, 6, std::vector<uint8_t>(960 * 2, 2)));
  EXPECT_EQ(queued(*f.queue), kMaxSamples);
  EXPECT_EQ(f.queue->dropped, 480u);
  f.handle(msg(Kind::Stop, 6), 2s);
  EXPECT_EQ(f.lines().back(), "microphone off (client 6, 2.0 s, 10 ms dropped, 0 underruns)");
}

// --- the threads -----------------------------------------------------------

struct FakePlayback {
  std::mutex mutex;
  std::string uid;
  std::string thread;
  std::shared_ptr<Queue> queue;
  int calls = 0;

  Playback fn() {
    return [this](const std::string& u, std::shared_ptr<Queue> q) {
      std::lock_guard lock(mutex);
      uid = u;
      thread = current_thread_name();
      queue = std::move(q);
      ++calls;
    };
  }
};

TEST(Threads, ToneThroughTheRelayThread) {
  testsupport::LogCapture log("qorl::mic");
  auto hub = hub::Hub::create();
  Inbox inbox;
  auto client = hub->add_client(inbox.tx);
  FakePlayback play;
  auto started = start("BlackHole2ch_UID", hub, play.fn());

  auto src = tone(50 * kFrame);
  auto packets = encode(src);
  ASSERT_EQ(packets.size(), 50u);
  started.sender.send(msg(Kind::Start, client->id));
  for (const auto& p : packets) EXPECT_TRUE(started.sender.send(msg(Kind::Opus, client->id, p)));
  ASSERT_EQ(inbox.wait_for(1), Lines{kOn});
  auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "mic"), names.end());

  // The relay ends once its last sender is gone.
  started.sender = MicSender{};
  started.relay.join();
  started.out.join();
  {
    std::lock_guard lock(play.mutex);
    EXPECT_EQ(play.calls, 1);
    EXPECT_EQ(play.uid, "BlackHole2ch_UID");
    EXPECT_EQ(play.thread, "mic-out");
    EXPECT_EQ(play.queue, started.queue);
  }

  // Playback drains the newest 120 ms, decoded from the tone.
  std::vector<int16_t> out;
  std::vector<int16_t> frame(kFrame);
  for (int i = 0; i < 6; ++i) {
    next_frame(*started.queue, frame);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(started.queue->underruns, 0u);
  EXPECT_EQ(started.queue->dropped, src.size() - kMaxSamples);
  next_frame(*started.queue, frame);
  EXPECT_EQ(started.queue->underruns, 1u);
  // Kept samples start at decoded index src.size() - 5760; the codec's delay
  // puts the matching source a little earlier.
  size_t base = src.size() - kMaxSamples - kFrame;
  auto [corr, lag] =
      best_alignment(std::span<const int16_t>(src).subspan(base), out, 0, kFrame, kMaxSamples);
  EXPECT_GE(corr, 0.95) << "lag " << lag;
  EXPECT_EQ(log.sink->lines.size(), 1u);
}

TEST(Threads, TheRelayEndsWithItsLastSender) {
  testsupport::LogCapture log("qorl::mic");
  auto hub = hub::Hub::create();
  FakePlayback play;
  auto started = start("uid", hub, play.fn());
  MicSender copy = started.sender;
  started.sender = MicSender{};
  EXPECT_TRUE(copy.send(msg(Kind::Start, 1)));  // one sender still alive: the relay runs
  copy = MicSender{};
  started.relay.join();
  started.out.join();
  EXPECT_EQ(play.calls, 1);
  EXPECT_EQ(log.sink->lines.size(), 1u);
}

// Records log lines and lets a test wait for them: the detached relay of
// spawn logs after it sends its notice, and must be quiet before the next test.
struct WaitingSink : spdlog::sinks::base_sink<std::mutex> {
  std::mutex lines_mutex;
  std::condition_variable logged;
  Lines lines;

  Lines wait_for(size_t n) {
    std::unique_lock lock(lines_mutex);
    logged.wait_for(lock, 30s, [&] { return lines.size() >= n; });
    return lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(m.payload.data(), m.payload.size());
    logged.notify_all();
  }
  void flush_() override {}
};

TEST(Threads, SpawnLeavesTheRelayRunning) {
  testsupport::LogCapture capture("qorl::mic");
  auto sink = std::make_shared<WaitingSink>();
  capture.logger->sinks().assign(1, sink);
  auto hub = hub::Hub::create();
  Inbox inbox;
  auto client = hub->add_client(inbox.tx);
  static FakePlayback play;  // the detached threads may outlive this test
  auto sender = spawn("uid-1", hub, play.fn());
  EXPECT_TRUE(sender.send(msg(Kind::Start, client->id)));
  EXPECT_EQ(inbox.wait_for(1), Lines{kOn});
  EXPECT_EQ(sink->wait_for(1), Lines{"microphone on (client " + std::to_string(client->id) + ")"});
  // Dropping the last sender lets the detached relay end on its own.
}

}  // namespace
}  // namespace qorl::mic
