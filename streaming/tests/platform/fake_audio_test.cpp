// The fake platform's sound: scripted audio samples reach an audio stream's
// handler as the system would lay them out, and the fake output device plays
// queued buffers in order, records them and gives each back to be refilled.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_stream.h"
#include "platform/platform.h"

namespace {

namespace platform = qorl::platform;
namespace fake = platform::fake;

TEST(FakeAudio, ScriptedSamplesReachTheAudioStreamsHandler) {
  fake::reset_streams();
  std::vector<std::vector<float>> got;
  std::optional<platform::AudioFormat> format;
  auto handler = std::make_shared<platform::SampleHandler>([&](const platform::Sample& s) {
    ASSERT_EQ(s.type, platform::OutputType::Audio);
    format = s.format;
    got.clear();
    for (auto b : *s.audio) {
      got.emplace_back(b.size() / sizeof(float));
      std::memcpy(got.back().data(), b.data(), b.size());
    }
  });
  platform::AudioConfig config;
  config.device = "speakers.monitor";
  auto created = platform::create_stream(nullptr, "qorl.audio", config, {platform::OutputType::Audio}, handler,
                                         [](std::string) {});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::Stream>>(created));
  auto& stream = std::get<0>(created);
  EXPECT_FALSE(fake::deliver_audio({{0.5f, -0.5f}}));  // not started yet
  stream->start([](std::optional<std::string>) {});
  ASSERT_TRUE(fake::stream_info()->audio);
  EXPECT_EQ(fake::stream_info()->audio->device, "speakers.monitor");

  const struct {
    const char* name;
    std::vector<std::vector<float>> buffers;
    platform::AudioFormat format;
  } cases[] = {
      {"interleaved stereo", {{0.5f, -0.5f, 1.0f, -1.0f}}, {true, 32, 2}},
      {"one buffer per channel", {{0.5f, 1.0f}, {-0.5f, -1.0f}}, {true, 32, 1}},
      {"not float", {{0.25f}}, {false, 16, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake::deliver_audio(c.buffers, c.format));
    EXPECT_EQ(got, c.buffers);
    EXPECT_EQ(format, c.format);
  }
  // A video-only create is refused for sound, and sound for video.
  EXPECT_TRUE(std::holds_alternative<std::string>(platform::create_stream(
      nullptr, "qorl.audio", config, {platform::OutputType::Screen}, handler, [](std::string) {})));
}

struct Refiller {
  int calls = 0;
  int16_t next = 1;
  void fill(platform::AudioQueueBuffer* b) {
    auto* s = static_cast<int16_t*>(b->data);
    for (size_t i = 0; i < 960; ++i) s[i] = next;
    ++next;
    b->size = 1920;
  }
  static void refill(void* ctx, platform::AudioQueue* q, platform::AudioQueueBuffer* b) {
    auto* self = static_cast<Refiller*>(ctx);
    ++self->calls;
    self->fill(b);
    platform::audio_queue_enqueue(q, b);
  }
};

TEST(FakeAudio, TheDevicePlaysQueuedBuffersInOrderAndGivesThemBack) {
  fake::reset_audio();
  const std::vector<platform::AudioDevice> devices{{true, "Speakers", "spk"}, {false, "Mic", "mic"}};
  fake::set_audio_devices(devices);
  EXPECT_EQ(platform::audio_devices(), devices);

  Refiller r;
  platform::AudioQueue* q = nullptr;
  ASSERT_EQ(platform::audio_queue_new_output({}, &Refiller::refill, &r, &q), 0);
  ASSERT_EQ(platform::audio_queue_set_device(q, "spk"), 0);
  for (int i = 0; i < 3; ++i) {
    platform::AudioQueueBuffer* b = nullptr;
    ASSERT_EQ(platform::audio_queue_alloc_buffer(q, 1920, &b), 0);
    r.fill(b);
    ASSERT_EQ(platform::audio_queue_enqueue(q, b), 0);
  }
  EXPECT_EQ(fake::play_audio(1), 0);  // nothing plays before the start
  ASSERT_EQ(platform::audio_queue_start(q), 0);
  EXPECT_EQ(fake::play_audio(5), 5);
  const auto played = fake::played_audio();
  ASSERT_EQ(played.size(), 5u);
  for (size_t i = 0; i < played.size(); ++i) {
    ASSERT_EQ(played[i].size(), 1920u);
    int16_t first;
    std::memcpy(&first, played[i].data(), sizeof first);
    EXPECT_EQ(first, int16_t(i + 1));
  }
  EXPECT_EQ(r.calls, 5);
  auto info = fake::audio_queue_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->device, "spk");
  EXPECT_EQ(info->buffers, 3);
  EXPECT_EQ(info->waiting, 3u);
  platform::audio_queue_dispose(q);
  EXPECT_TRUE(fake::audio_queue_info()->disposed);
}

TEST(FakeAudio, ScriptedFailuresAnswerWithTheirStatus) {
  const struct {
    fake::QueueCall call;
    int32_t status;
  } cases[] = {{fake::QueueCall::SetDevice, 5}, {fake::QueueCall::Start, 6}, {fake::QueueCall::AllocBuffer, 3}};
  for (const auto& c : cases) {
    fake::reset_audio();
    fake::fail_audio_queue(c.call, c.status);
    Refiller r;
    platform::AudioQueue* q = nullptr;
    ASSERT_EQ(platform::audio_queue_new_output({}, &Refiller::refill, &r, &q), 0);
    platform::AudioQueueBuffer* b = nullptr;
    const int32_t got = c.call == fake::QueueCall::SetDevice ? platform::audio_queue_set_device(q, "x")
                        : c.call == fake::QueueCall::Start   ? platform::audio_queue_start(q)
                                                             : platform::audio_queue_alloc_buffer(q, 1920, &b);
    EXPECT_EQ(got, c.status);
    platform::audio_queue_dispose(q);
  }
  fake::reset_audio();
  fake::fail_audio_queue(fake::QueueCall::NewOutput, 6);
  platform::AudioQueue* q = nullptr;
  EXPECT_EQ(platform::audio_queue_new_output({}, &Refiller::refill, nullptr, &q), 6);
  EXPECT_EQ(q, nullptr);
}

}  // namespace
