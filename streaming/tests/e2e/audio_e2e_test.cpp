// The desktop's sound and the viewer's microphone, end to end: the real
// binary on a private Xvfb with a private PulseAudio (two null sinks, the
// default "speakers" and "loopback", described as Loopback), a WebSocket
// viewer, pacat playing a tone into the default sink and parec recording
// what the microphone plays into the Loopback sink.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opus/opus.h>

#include "support/pulse_server.h"
#include "support/qorl_server.h"
#include "support/sound.h"
#include "support/subprocess.h"
#include "support/ws_client.h"
#include "support/xserver.h"

namespace {

using namespace std::chrono_literals;
using testsupport::QorlServer;
using testsupport::WsClient;
using Env = std::map<std::string, std::optional<std::string>>;

// The Audio messages a viewer received, decoded: each packet's sample count
// per channel, and the left channel.
struct Heard {
  std::vector<int> frames;
  std::vector<float> left;
};

class AudioE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(x_, 640, 480);
    START_PULSE_OR_SKIP(pulse_);
    // The server reaches PulseAudio through a link, so a new server can take
    // the old one's place.
    link_ = dir_.path() / "pulse";
    std::filesystem::create_symlink(pulse_->socket(), link_);
    int error = 0;
    decoder_.reset(opus_decoder_create(48000, 2, &error));
    ASSERT_EQ(error, OPUS_OK);
  }
  void TearDown() override {
    server_.reset();
    pulse_.reset();
    x_.reset();
  }

  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--enable-basic-auth=false");
    server_ = std::make_unique<QorlServer>(
        args, Env{{"DISPLAY", x_->display()}, {"PULSE_SERVER", "unix:" + link_.string()}, {"PULSE_COOKIE", cookie()}});
    ASSERT_TRUE(server_->listening()) << server_->log();
  }
  // Waits until the log holds `needle` `n` times.
  bool wait_log_count(const std::string& needle, int n, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string log = server_->log();
      int seen = 0;
      for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++seen;
      if (seen >= n) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string cookie() const { return (dir_.path() / "cookie").string(); }

  // A new PulseAudio in place of the one there is.
  void restart_pulse() {
    pulse_->kill();
    START_PULSE_OR_SKIP(pulse_);
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(pulse_->socket(), link_);
  }

  std::unique_ptr<WsClient> viewer(nlohmann::json* hello = nullptr) {
    auto ws = std::make_unique<WsClient>(server_->port(), "/ws");
    EXPECT_TRUE(ws->open());
    auto h = ws->next_of("hello");
    EXPECT_TRUE(h);
    if (hello && h) *hello = nlohmann::json::parse(*h);
    return ws;
  }

  // Plays the tone into the default sink in the background.
  std::unique_ptr<testsupport::Child> play_tone(double seconds) {
    const std::string tone = testsupport::tone_file(dir_.path().string(), 440, seconds);
    return std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                 "--device=speakers", tone},
        pulse_->client_env());
  }

  // Reads for `span` or until `done` holds, decoding Audio messages. Each
  // read may outlast the span by a ping interval (a timed-out read would end
  // the connection; pings come every 500 ms).
  Heard listen(WsClient& ws, std::chrono::milliseconds span, const std::function<bool(const Heard&)>& done = {}) {
    Heard h;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && !(done && done(h))) {
      auto m = ws.next(5s);
      if (!m) {
        ADD_FAILURE() << "the connection ended";
        break;
      }
      if (m->text || m->data.empty() || m->data[0] != 2) continue;
      std::vector<float> pcm(5760 * 2);
      const int n = opus_decode_float(decoder_.get(), reinterpret_cast<const unsigned char*>(m->data.data()) + 1,
                                      int(m->data.size() - 1), pcm.data(), 5760, 0);
      h.frames.push_back(n);
      for (int i = 0; i < n; ++i) h.left.push_back(pcm[size_t(2 * i)]);
    }
    return h;
  }

  testsupport::TempDir dir_;
  std::filesystem::path link_;
  std::unique_ptr<testsupport::XServer> x_;
  std::unique_ptr<testsupport::PulseServer> pulse_;
  std::unique_ptr<QorlServer> server_;
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder_{nullptr, opus_decoder_destroy};
};

bool loud(const Heard& h, size_t samples) {
  size_t n = 0;
  for (float v : h.left) n += std::fabs(v) > 0.05f;
  return n >= samples;
}

TEST_F(AudioE2E, AToneReachesAListenerAsTenMillisecondOpusPacketsAndSilenceSendsNothing) {
  start();
  nlohmann::json hello;
  auto ws = viewer(&hello);
  EXPECT_EQ(hello["audio"], true);
  // Nobody listens yet: no capture.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server_->log().find("audio capture started"), std::string::npos);

  ASSERT_TRUE(ws->send_text("au,1"));
  ASSERT_TRUE(server_->wait_log("audio capture started")) << server_->log();
  auto player = play_tone(2);
  Heard h = listen(*ws, 15s, [](const Heard& h) { return loud(h, 48000); });
  ASSERT_TRUE(loud(h, 48000)) << "heard " << h.left.size() << " samples\n" << server_->log();
  for (int n : h.frames) ASSERT_EQ(n, 480);
  EXPECT_NEAR(testsupport::pitch(h.left), 440, 5);

  // Once the tone is over, the sink's silence costs nothing.
  ASSERT_TRUE(player->wait(10s));
  listen(*ws, 1s);  // what was still on its way
  EXPECT_TRUE(listen(*ws, 1500ms).frames.empty());

  // The last listener turning audio off stops capture.
  ASSERT_TRUE(ws->send_text("au,0"));
  EXPECT_TRUE(server_->wait_log("audio capture stopped")) << server_->log();
}

TEST_F(AudioE2E, SoundReturnsAfterPulseAudioDiesAndComesBack) {
  start();
  auto ws = viewer();
  ASSERT_TRUE(ws->send_text("au,1"));
  ASSERT_TRUE(server_->wait_log("audio capture started")) << server_->log();

  pulse_->kill();
  ASSERT_TRUE(server_->wait_log("audio capture stopped")) << server_->log();
  ASSERT_TRUE(server_->wait_log("audio capture failed (")) << server_->log();
  EXPECT_NE(server_->log().find("); retrying"), std::string::npos);

  restart_pulse();
  // Retried every 2 s while the viewer listens.
  ASSERT_TRUE(wait_log_count("audio capture started", 2)) << server_->log();
  auto player = play_tone(3);
  Heard h = listen(*ws, 15s, [](const Heard& h) { return loud(h, 24000); });
  EXPECT_TRUE(loud(h, 24000)) << server_->log();
  // The viewer's session lived through it all.
  ASSERT_TRUE(ws->send_text("au,0"));
}

TEST_F(AudioE2E, WithoutPulseAudioTheServerRunsWithoutSound) {
  pulse_->kill();
  start({"--microphone-enabled"});
  nlohmann::json hello;
  auto ws = viewer(&hello);
  EXPECT_EQ(hello["mic"], false);
  EXPECT_TRUE(server_->wait_log("microphone off: no loopback output device")) << server_->log();
  ASSERT_TRUE(ws->send_text("au,1"));
  EXPECT_TRUE(server_->wait_log("audio capture failed (")) << server_->log();
  // Still serving: a ping is answered and a new viewer gets its hello.
  ASSERT_TRUE(ws->send_text("po,1"));
  auto second = viewer();
  EXPECT_TRUE(second->open());
}

TEST_F(AudioE2E, TheHellosMicSaysWhetherTheRelayStarted) {
  const struct {
    std::vector<std::string> args;
    bool mic;
    const char* line;
  } cases[] = {
      {{}, false, nullptr},
      {{"--microphone-enabled"}, true, "microphone: playing into \"Loopback\"; apps record from its input"},
      {{"--microphone-enabled", "--microphone-device=Nope"}, false, "microphone off: no output device \"Nope\""},
      // The default sink's monitor is what viewers hear: not a place for their voice.
      {{"--microphone-enabled", "--microphone-device=Speakers"}, false,
       "microphone off: \"Speakers\" is the output viewers hear"},
      {{"--microphone-enabled", "--microphone-device=Speakers", "--audio-enabled=false"}, true,
       "microphone: playing into \"Speakers\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no flags" : c.args.back());
    start(c.args);
    nlohmann::json hello;
    auto ws = viewer(&hello);
    EXPECT_EQ(hello["mic"], c.mic);
    if (c.line) {
      EXPECT_TRUE(server_->wait_log(c.line)) << server_->log();
    }
    ws.reset();
    server_.reset();
  }
}

// 20 ms of the sweep from sample `from`, as a MicPcm message.
std::string mic_pcm(size_t from) {
  std::string m(1921, '\0');
  m[0] = 19;
  for (size_t i = 0; i < 960; ++i) {
    const auto v = uint16_t(testsupport::pattern(from + i));
    m[1 + 2 * i] = char(v & 0xff);
    m[2 + 2 * i] = char(v >> 8);
  }
  return m;
}

TEST_F(AudioE2E, TheMicrophonePlaysIntoTheLoopbackSinkAndSilenceAfter) {
  start({"--microphone-enabled"});
  nlohmann::json hello;
  auto ws = viewer(&hello);
  ASSERT_EQ(hello["mic"], true) << server_->log();

  const auto rec_path = dir_.path() / "rec.raw";
  testsupport::Child rec({"/bin/sh", "-c",
                          "exec parec --raw --format=s16le --rate=48000 --channels=1 --latency-msec=20"
                          " --device=loopback.monitor > " + rec_path.string()},
                         pulse_->client_env());
  ASSERT_TRUE(ws->send_text("mi,1"));
  // Garbage first: packets no decoder takes and PCM of an odd length.
  for (const std::string& bad : {std::string("\x12\xff\xfe\xfd", 4), std::string("\x13\x01\x02\x03", 4)})
    ASSERT_TRUE(ws->send_binary(bad));
  // Three seconds of the sweep at its own pace, 60 ms ahead so a late send
  // does not run the queue dry.
  const size_t packets = 150;
  auto next = std::chrono::steady_clock::now();
  for (size_t p = 0; p < packets; ++p) {
    ASSERT_TRUE(ws->send_binary(mic_pcm(p * 960)));
    if (p >= 3) {
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }
  // Nothing more: the queue runs dry and the sink plays silence.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(ws->send_text("mi,0"));
  rec.kill(SIGTERM);
  rec.wait(5s);

  std::ifstream f(rec_path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> got(bytes.size() / 2);
  std::memcpy(got.data(), bytes.data(), got.size() * 2);
  size_t a = 0, b = got.size();
  while (a < b && got[a] == 0) ++a;
  while (b > a && got[b - 1] == 0) --b;
  ASSERT_GE(b - a, 2 * testsupport::kPeriod) << "recorded " << got.size() << " samples\n" << server_->log();
  // A period of what was played matches the sweep. On a loaded machine a
  // late send can leave a gap in one stretch, so up to four stretches
  // across the recording are tried.
  double best = 0;
  for (int k = 1; k <= 4 && best < 0.9; ++k) {
    const size_t at = a + (b - a - testsupport::kPeriod) * size_t(k) / 5;
    best = std::max(best, testsupport::best_correlation(std::vector<int16_t>(got.begin() + ptrdiff_t(at), got.end())));
  }
  EXPECT_GE(best, 0.9);
  // The end of the recording is silence: half a second at least.
  EXPECT_GE(got.size() - b, size_t(testsupport::kRate / 2));
  EXPECT_EQ(server_->log().find("panicked"), std::string::npos);
}

}  // namespace
