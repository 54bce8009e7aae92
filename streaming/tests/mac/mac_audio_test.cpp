// Captured sound into Audio messages: the samples a stream hands over, their
// 16-bit form, the 10 ms Opus frames sent (real libopus, decoded back), and
// the thread that captures only while someone listens.
#include "mac/audio.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "hub/hub.h"
#include "mac/settings.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_stream.h"
#include "support/log_capture.h"

namespace {

namespace audio = qorl::mac::audio;
namespace hub = qorl::hub;
namespace platform = qorl::platform;

struct Listener {
  std::shared_ptr<hub::Hub> hub = hub::Hub::create();
  std::shared_ptr<hub::OutQueue> queue = std::make_shared<hub::OutQueue>();
  hub::ClientPtr client = hub->add_client(queue);
  Listener() { client->audio = true; }

  std::vector<std::vector<uint8_t>> packets() {
    std::vector<std::vector<uint8_t>> out;
    for (const hub::Out& o : queue->take_all()) {
      const auto& b = *std::get<hub::Out::Bin>(o.value).bytes;
      EXPECT_EQ(b.at(0), 2);
      out.emplace_back(b.begin() + 1, b.end());
    }
    return out;
  }
};

audio::Encoder encoder() {
  auto made = audio::Encoder::create(128000);
  EXPECT_TRUE(std::holds_alternative<audio::Encoder>(made));
  return std::move(std::get<audio::Encoder>(made));
}

std::vector<float> tone(size_t n, double hz, size_t from = 0) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(from + i) / 48000));
  return out;
}

TEST(AudioSamples, QuantizeClampsAndTruncates) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},   {-1.0f, -32767}, {2.0f, 32767},  {-0.5f, -16383},
               {0.0f, 0},       {-3.0f, -32767}, {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& c : cases) EXPECT_EQ(audio::quantize(c.in), c.out) << c.in;
}

TEST(AudioSamples, FloatInterleavedPlanarAndMonoOnlyFloat32) {
  const std::vector<float> stereo{0.1f, -0.1f, 0.2f, -0.2f}, mono{0.3f, 0.4f}, right{0.5f, 0.6f};
  auto bytes = [](const std::vector<float>& v) { return std::as_bytes(std::span(v)); };
  platform::Sample s;
  s.type = platform::OutputType::Audio;

  s.format = platform::AudioFormat{true, 32, 2};
  s.audio = std::vector{bytes(stereo)};
  auto c = audio::samples(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->left, (std::vector<float>{0.1f, 0.2f}));
  EXPECT_EQ(c->right, (std::vector<float>{-0.1f, -0.2f}));

  s.audio = std::vector{bytes(mono), bytes(right)};  // one buffer per channel
  c = audio::samples(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->left, mono);
  EXPECT_EQ(c->right, right);

  s.format = platform::AudioFormat{true, 32, 1};  // mono: both sides
  s.audio = std::vector{bytes(mono)};
  c = audio::samples(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->left, mono);
  EXPECT_EQ(c->right, mono);

  s.format = platform::AudioFormat{false, 16, 2};
  EXPECT_FALSE(audio::samples(s)) << "not float";
  s.format = platform::AudioFormat{true, 64, 2};
  EXPECT_FALSE(audio::samples(s)) << "not 32 bits";
  s.format = platform::AudioFormat{true, 32, 2};
  s.audio = std::vector<std::span<const std::byte>>{};
  EXPECT_FALSE(audio::samples(s)) << "no buffer";
  s.audio.reset();
  EXPECT_FALSE(audio::samples(s)) << "unreadable";
  s.audio = std::vector{bytes(stereo)};
  s.format.reset();
  EXPECT_FALSE(audio::samples(s)) << "no format";
}

TEST(AudioEncoder, WholeTenMillisecondFramesAreSentAndTheRestWaits) {
  const struct {
    const char* name;
    size_t left, right;
    size_t packets, pending;  // pending in interleaved samples
  } cases[] = {
      {"1000 pairs: two frames, 80 samples left", 1000, 1000, 2, 80},
      {"400 pairs: none yet", 400, 400, 0, 800},
      {"512 and 500: 500 pairs", 512, 500, 1, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    auto e = encoder();
    e.push(*l.hub, tone(c.left, 440), tone(c.right, 440));
    EXPECT_EQ(l.packets().size(), c.packets);
    EXPECT_EQ(e.pending(), c.pending);
  }
}

TEST(AudioEncoder, SilenceSendsNothingAndPacketsDecodeToTheTone) {
  Listener l;
  auto e = encoder();
  std::vector<float> silence(480, 0.0f);
  e.push(*l.hub, silence, silence);
  EXPECT_TRUE(l.packets().empty()) << "an all-zero frame";
  std::vector<float> one = silence;
  one[100] = 0.5f;
  e.push(*l.hub, one, silence);
  EXPECT_EQ(l.packets().size(), 1u) << "one non-zero sample";

  // 200 ms of a 440 Hz tone, decoded back: 480 samples a channel per packet,
  // and the tone's pitch (zero crossings) in the second half.
  e.clear();
  e.push(*l.hub, tone(9600, 440), tone(9600, 440));
  auto packets = l.packets();
  ASSERT_EQ(packets.size(), 20u);
  int error = 0;
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> dec(opus_decoder_create(48000, 2, &error), opus_decoder_destroy);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<int16_t> left;
  for (const auto& p : packets) {
    std::vector<int16_t> pcm(480 * 2);
    ASSERT_EQ(opus_decode(dec.get(), p.data(), int(p.size()), pcm.data(), 480, 0), 480);
    for (size_t i = 0; i < pcm.size(); i += 2) left.push_back(pcm[i]);
  }
  int crossings = 0;
  for (size_t i = 4801; i < left.size(); ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
  const double hz = crossings / 2.0 / ((left.size() - 4801) / 48000.0);
  EXPECT_NEAR(hz, 440, 5);

  // A viewer that did not ask for audio gets none.
  l.client->audio = false;
  e.push(*l.hub, tone(480, 440), tone(480, 440));
  EXPECT_TRUE(l.packets().empty());
}

}  // namespace

// ---- the thread "audio" over the scripted capture system ----

namespace {

namespace fake = qorl::platform::fake;
using Level = spdlog::level::level_enum;
using namespace std::chrono_literals;

// Generous: the thread polls every 200 ms and retries after 2 s.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AudioThread : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::reset_streams();
    fake::set_displays({fake::Display{1, {0, 0, 1280, 720}, fake::mode(1280, 720, 1280), std::nullopt}});
    std::lock_guard lock(qorl::mac::SETTINGS.mutex);
    qorl::mac::SETTINGS.value = qorl::mac::Settings{};
    qorl::mac::SETTINGS.value.display = 1;
  }
  void TearDown() override { thread = {}; }

  int lines(Level level, const std::string& text) {
    int n = 0;
    for (const auto& [l, t] : log.sink->snapshot()) n += (l == level && t == text);
    return n;
  }
  bool running() {
    auto info = fake::stream_info();
    return info && info->started && !info->stopped;
  }
  // Delivers `pairs` sample pairs of a tone, as the system would.
  static bool deliver(size_t pairs) {
    std::vector<float> interleaved;
    for (float s : tone(pairs, 440)) interleaved.insert(interleaved.end(), {s, s});
    return fake::deliver_audio({interleaved});
  }

  testsupport::LogCapture log{"qorl::mac::audio"};
  testsupport::LogCapture stream_log{"qorl::mac::stream"};
  Listener listener;  // audio on
  std::jthread thread;
};

TEST_F(AudioThread, CapturesOnlyWhileSomeoneListensAndStartsAfreshEachTime) {
  listener.client->audio = false;
  thread = audio::start("speakers.monitor", 64000, listener.hub);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(fake::streams_created(), 0) << "nobody listens";

  listener.client->audio = true;
  ASSERT_TRUE(eventually([&] { return running() && lines(Level::info, "audio capture started") == 1; }));
  auto info = fake::stream_info();
  EXPECT_EQ(info->label, "qorl.audio");
  ASSERT_TRUE(info->audio);
  EXPECT_EQ(info->audio->device, "speakers.monitor");
  EXPECT_EQ(info->audio->sample_rate, 48000u);
  EXPECT_EQ(info->audio->channels, 2u);

  ASSERT_TRUE(deliver(960));  // 20 ms: two packets
  EXPECT_EQ(listener.packets().size(), 2u);

  // A partial frame when capture stops is not sent with the next capture.
  ASSERT_TRUE(deliver(100));
  listener.client->audio = false;
  ASSERT_TRUE(eventually([&] { return lines(Level::info, "audio capture stopped") == 1; }));
  EXPECT_TRUE(fake::stream_info() ? fake::stream_info()->stopped : true);
  listener.client->audio = true;
  ASSERT_TRUE(eventually([&] { return running() && lines(Level::info, "audio capture started") == 2; }));
  ASSERT_TRUE(deliver(400));
  EXPECT_TRUE(listener.packets().empty()) << "100 old pairs and 400 new ones would make a frame";
  ASSERT_TRUE(deliver(80));
  EXPECT_EQ(listener.packets().size(), 1u);

  // The last listener leaving stops it.
  listener.hub->remove_client(listener.client->id);
  ASSERT_TRUE(eventually([&] { return lines(Level::info, "audio capture stopped") == 2; }));
}

TEST_F(AudioThread, AFailedStartIsRetriedAndAStoppedStreamRestartsAtOnce) {
  fake::set_start_answer(fake::StartAnswer::Error, "Connection refused");
  thread = audio::start("output.monitor", 128000, listener.hub);
  ASSERT_TRUE(eventually([&] {
    return lines(Level::warn, "audio capture failed (starting capture: Connection refused); retrying") == 1;
  }));
  fake::set_start_answer(fake::StartAnswer::Ok);
  ASSERT_TRUE(eventually([&] { return running(); }));
  EXPECT_EQ(lines(Level::warn, "audio capture failed (starting capture: Connection refused); retrying"), 1)
      << "one retry, 2 s later";

  const int made = fake::streams_created();
  fake::stop_stream("Connection terminated");
  ASSERT_TRUE(eventually([&] { return lines(Level::info, "audio capture started") == 2 && running(); }));
  EXPECT_EQ(fake::streams_created(), made + 1);
  EXPECT_EQ(lines(Level::info, "audio capture stopped"), 1);
  ASSERT_TRUE(deliver(480));
  EXPECT_EQ(listener.packets().size(), 1u) << "sound flows again";
}

}  // namespace
