// The microphone's output device and its playback over the scripted sound
// system: which device is chosen and what is said about it, and the three
// 20 ms buffers that carry the relay's queue (silence until it is primed).
#include "mac/mic.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/mic.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_audio.h"
#include "support/log_capture.h"

namespace {

namespace fake = qorl::platform::fake;
namespace mic = qorl::mac::mic;
using qorl::platform::AudioDevice;
using Level = spdlog::level::level_enum;

AudioDevice out(std::string name, std::string uid = "") {
  if (uid.empty()) uid = "uid-" + name;
  return {true, std::move(name), std::move(uid)};
}
AudioDevice in(std::string name) { return {false, name, "uid-" + name}; }

TEST(MicDevice, Choice) {
  const struct {
    const char* why;
    std::vector<AudioDevice> devices;
    std::optional<std::string> requested;
    std::optional<std::string> uid;
  } cases[] = {
      {"a loopback after a speaker", {out("Speakers"), out("BlackHole 2ch")}, std::nullopt, "uid-BlackHole 2ch"},
      {"the first device holding any fragment", {out("My Loopback"), out("BlackHole")}, std::nullopt, "uid-My Loopback"},
      {"VB-Cable and Soundflower count", {out("Speakers"), out("VB-Cable A")}, std::nullopt, "uid-VB-Cable A"},
      {"an input never, whatever its name", {in("BlackHole 2ch"), out("Speakers")}, std::nullopt, std::nullopt},
      {"no loopback", {out("Speakers"), out("HDMI")}, std::nullopt, std::nullopt},
      {"fragments are case-sensitive", {out("blackhole")}, std::nullopt, std::nullopt},
      {"a request's prefix", {out("Speakers"), out("Loopback Audio")}, "Loop", "uid-Loopback Audio"},
      {"an exact name wins over an earlier prefix", {out("Mic 2"), out("Mic")}, "Mic", "uid-Mic"},
      {"a request in other letter case", {out("Loopback")}, "loopback", std::nullopt},
      {"an empty request: an empty name", {out("Speakers"), out("")}, "", "uid-"},
      {"an empty request: else the first output", {in("Line In"), out("Speakers"), out("HDMI")}, "", "uid-Speakers"},
      {"no devices", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = mic::choose(c.devices, c.requested);
    EXPECT_EQ(chosen ? std::optional(chosen->uid) : std::nullopt, c.uid) << c.why;
  }
}

TEST(MicDevice, TheWarningNamesWhatWasMissedAndEveryOutput) {
  const std::vector<AudioDevice> devices{out("Speakers"), in("Line In"), out("HDMI \"TV\"")};
  EXPECT_EQ(mic::not_found_warning(devices, std::nullopt),
            "microphone off: no loopback output device (install a loopback device, e.g. `pactl load-module "
            "module-null-sink sink_name=Loopback sink_properties=device.description=Loopback`, or pick one with "
            "--microphone-device). Output devices: \"Speakers\", \"HDMI \"TV\"\"");
  EXPECT_EQ(mic::not_found_warning({}, "Desk"),
            "microphone off: no output device \"Desk\" (install a loopback device, e.g. `pactl load-module "
            "module-null-sink sink_name=Loopback sink_properties=device.description=Loopback`, or pick one with "
            "--microphone-device). Output devices: ");
}

class MicOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::reset_audio();
  }
  void TearDown() override { fake::reset_audio(); }
  std::vector<std::pair<Level, std::string>> lines() { return log.sink->snapshot(); }

  testsupport::LogCapture log{"qorl::mac::mic"};
};

TEST_F(MicOutput, FindDeviceLogsItsChoiceOrWarns) {
  const std::vector<AudioDevice> devices{out("Speakers", "alsa_output.pci"), out("Loopback", "Loopback")};
  fake::set_audio_devices(devices);
  EXPECT_EQ(mic::find_device(std::nullopt), "Loopback");
  EXPECT_EQ(mic::find_device("Nope"), std::nullopt);
  // The output whose sound viewers hear would send them their own voice.
  EXPECT_EQ(mic::find_device("Loopback", "Loopback"), std::nullopt);
  EXPECT_EQ(mic::find_device("Loopback", "alsa_output.pci"), "Loopback");
  const std::vector<std::pair<Level, std::string>> expected{
      {Level::info, "microphone: playing into \"Loopback\"; apps record from its input"},
      {Level::warn, mic::not_found_warning(devices, "Nope")},
      {Level::warn,
       "microphone off: \"Loopback\" is the output viewers hear (--audio-device-name records it), so they would "
       "hear themselves; pick another with --microphone-device"},
      {Level::info, "microphone: playing into \"Loopback\"; apps record from its input"},
  };
  EXPECT_EQ(lines(), expected);
}

// 20 ms of samples as a played buffer's bytes.
std::vector<int16_t> samples_of(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

TEST_F(MicOutput, ThreeBuffersCarryTheQueueSilentUntilPrimed) {
  auto queue = std::make_shared<qorl::mic::Queue>();
  auto playback = mic::start_playback("Loopback", queue);
  ASSERT_TRUE(playback);
  auto info = fake::audio_queue_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->format.rate, 48000);
  EXPECT_EQ(info->format.channels, 1u);
  EXPECT_EQ(info->format.bits, 16u);
  EXPECT_EQ(info->device, "Loopback");
  EXPECT_TRUE(info->started);
  EXPECT_EQ(info->buffers, 3);
  EXPECT_EQ(info->waiting, 3u);

  // Nobody speaks: silence, and the buffers keep circulating.
  EXPECT_EQ(fake::play_audio(6), 6);
  for (const auto& b : fake::played_audio()) EXPECT_EQ(samples_of(b), std::vector<int16_t>(960, 0));

  // 40 ms queued primes it; the buffers filled before then play silence
  // first, then the samples come in order.
  std::vector<int16_t> voice(1920);
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = int16_t(i + 1);
  qorl::mic::push(*queue, voice);
  EXPECT_EQ(fake::play_audio(5), 5);
  auto played = fake::played_audio();
  ASSERT_EQ(played.size(), 11u);
  std::vector<int16_t> heard;
  for (size_t i = 6; i < played.size(); ++i) {
    auto s = samples_of(played[i]);
    heard.insert(heard.end(), s.begin(), s.end());
  }
  // Three buffers were filled with silence before the push.
  EXPECT_EQ(std::vector<int16_t>(heard.begin(), heard.begin() + 2880), std::vector<int16_t>(2880, 0));
  EXPECT_EQ(std::vector<int16_t>(heard.begin() + 2880, heard.begin() + 4800), voice);

  playback.reset();
  EXPECT_TRUE(fake::audio_queue_info()->disposed);
}

TEST_F(MicOutput, FailuresAreLoggedWithTheSystemsStatus) {
  using Call = fake::QueueCall;
  const struct {
    Call call;
    int32_t status;
    const char* line;  // at error level; none for a buffer left out
    bool kept;         // a queue is left running (silent when it did not start)
    int enqueued;
  } cases[] = {
      {Call::NewOutput, 6, "microphone: pa_context_connect failed (6)", false, 0},
      {Call::SetDevice, 5, "microphone: cannot select the output device (5)", false, 0},
      {Call::Start, 8, "microphone: pa_stream_connect_playback failed (8)", true, 3},
      {Call::AllocBuffer, 3, nullptr, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake::reset_audio();
    log.sink->lines.clear();
    fake::fail_audio_queue(c.call, c.status);
    auto playback = mic::start_playback("Loopback", std::make_shared<qorl::mic::Queue>());
    EXPECT_EQ(playback != nullptr, c.kept);
    std::vector<std::pair<Level, std::string>> expected;
    if (c.line) expected.emplace_back(Level::err, c.line);
    EXPECT_EQ(lines(), expected);
    if (auto info = fake::audio_queue_info()) {
      EXPECT_EQ(info->enqueued, c.enqueued);
      EXPECT_EQ(info->disposed, !c.kept) << "a queue that cannot play into the device goes at once";
    }
  }
}

TEST_F(MicOutput, RefillLeavesOutBuffersItCannotUse) {
  mic::Ctx ctx;
  ctx.queue = std::make_shared<qorl::mic::Queue>();
  std::vector<std::byte> small(100);
  qorl::platform::AudioQueueBuffer too_small{small.data(), 100, 0};
  mic::refill(&ctx, nullptr, &too_small);
  EXPECT_EQ(too_small.size, 0u);
  qorl::platform::AudioQueueBuffer no_data{nullptr, 4000, 0};
  mic::refill(&ctx, nullptr, &no_data);
  mic::refill(nullptr, nullptr, &no_data);
  mic::refill(&ctx, nullptr, nullptr);
  EXPECT_EQ(no_data.size, 0u);
}

}  // namespace
