// The system's sound and the audio output through a private PulseAudio
// server: a tone played with pacat comes back from a monitor as 10 ms float
// stereo pieces at its own pitch; a missing source, a missing server and a
// server killed mid-stream are reported with a text, and a new stream works
// once a server is back; the device list; a known pattern played through
// the output queue onto the Loopback sink is recorded again by parec, also
// after a start the server was too slow for and after a server restart; a
// missing sink gives PulseAudio's error number.
#include <signal.h>
#include <unistd.h>

#include <pulse/def.h>
#include <pulse/error.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/x11/eventually.h"
#include "support/pulse_server.h"
#include "support/sound.h"
#include "support/subprocess.h"
#include "support/threads.h"
#include "support/xserver.h"

namespace platform = qorl::platform;

namespace {

using namespace std::chrono_literals;
using x11test::eventually;

using testsupport::kRate;
using testsupport::kPeriod;
using testsupport::pattern;
using testsupport::pitch;
using testsupport::tone_file;
using testsupport::best_correlation;

// What a capture stream delivered, collected on its thread.
struct Captured {
  std::mutex mu;
  std::vector<float> left, right;  // the sound, channel by channel
  size_t pieces = 0;
  std::vector<std::string> faults;  // pieces not as promised
  std::optional<std::string> stopped;

  std::shared_ptr<platform::SampleHandler> handler() {
    return std::make_shared<platform::SampleHandler>([this](const platform::Sample& s) {
      std::lock_guard lock(mu);
      ++pieces;
      if (s.type != platform::OutputType::Audio) faults.push_back("not an audio sample");
      if (!(s.format == platform::AudioFormat{true, 32, 2})) faults.push_back("not float stereo");
      if (!s.audio || s.audio->size() != 1 || (*s.audio)[0].size() != 480 * 2 * sizeof(float)) {
        faults.push_back("not one buffer of 10 ms");
        return;
      }
      std::vector<float> f(480 * 2);
      std::memcpy(f.data(), (*s.audio)[0].data(), (*s.audio)[0].size());
      for (size_t i = 0; i < f.size(); i += 2) {
        left.push_back(f[i]);
        right.push_back(f[i + 1]);
      }
    });
  }
  std::function<void(std::string)> on_stopped() {
    return [this](std::string why) {
      std::lock_guard lock(mu);
      stopped = why;
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return pieces;
  }
  // Samples louder than near-silence so far.
  size_t loud() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (float x : left) n += std::fabs(x) > 0.05f;
    return n;
  }
};

// Starts a capture stream of `device` and waits for start's answer.
struct Capture {
  Captured got;
  std::unique_ptr<platform::Stream> stream;
  std::optional<std::string> start_error;

  explicit Capture(const std::string& device) {
    platform::AudioConfig config;
    config.device = device;
    auto created = platform::create_stream(nullptr, "qorl.audio", config, {platform::OutputType::Audio},
                                           got.handler(), got.on_stopped());
    if (auto* e = std::get_if<std::string>(&created)) {
      start_error = "create: " + *e;
      return;
    }
    stream = std::move(std::get<0>(created));
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto error = std::make_shared<std::optional<std::string>>();
    stream->start([answered, error](std::optional<std::string> e) {
      *error = std::move(e);
      answered->store(1);
    });
    if (!eventually([&] { return answered->load() == 1; }))
      start_error = "start never answered";
    else
      start_error = *error;
  }
};


class PulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    START_PULSE_OR_SKIP(server_);
    server_->use_in_this_process();
    char tmpl[] = "/tmp/kavro-audio-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  testsupport::RunOptions client(std::chrono::milliseconds limit = 20s) const {
    testsupport::RunOptions o;
    o.env = server_->client_env();
    o.timeout = limit;
    return o;
  }

  std::unique_ptr<testsupport::PulseServer> server_;
  std::string dir_;
};

// The default monitor (by the flag's default text, by no text and by
// PulseAudio's own name) and a named sink's monitor each hear a 440 Hz tone
// played into their sink, in 10 ms pieces of float stereo.
TEST_F(PulseAudio, ATonePlayedIntoASinkIsCapturedFromItsMonitorAtItsPitch) {
  const std::string tone = tone_file(dir_, 440, 3);
  struct Case {
    const char* device;  // what the stream records
    const char* sink;    // where the tone is played
  } cases[] = {
      {"output.monitor", "speakers"},
      {"", "speakers"},
      {"loopback.monitor", "loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    Capture cap(c.device);
    ASSERT_EQ(cap.start_error, std::nullopt);
    // The first read of an idle null sink's monitor can take seconds.
    ASSERT_TRUE(eventually([&] { return cap.got.count() > 0; })) << server_->log();
    auto env = server_->client_env();
    testsupport::Child player({"/usr/bin/pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                               std::string("--device=") + c.sink, tone},
                              env);
    ASSERT_TRUE(eventually([&] { return cap.got.loud() >= size_t(kRate); })) << "heard " << cap.got.loud();
    player.kill(SIGKILL);
    cap.stream.reset();
    std::lock_guard lock(cap.got.mu);
    EXPECT_TRUE(cap.got.faults.empty()) << cap.got.faults.front();
    EXPECT_NEAR(pitch(cap.got.left), 440, 5);
    EXPECT_NEAR(pitch(cap.got.right), 440, 5);
    EXPECT_EQ(cap.got.stopped, std::nullopt);
  }
}

// A source that is not there, and a server that is not there, fail the
// start with a text that says so; nothing is reported as stopped.
TEST_F(PulseAudio, AStreamThatCannotRecordFailsItsStartWithTheReason) {
  struct Case {
    const char* name;
    const char* device;
    std::string server;
    const char* want;
  } cases[] = {
      {"missing source", "nosuch.monitor", server_->server(), "No such entity"},
      {"no server", "", "unix:" + dir_ + "/no-server", "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("PULSE_SERVER", c.server.c_str(), 1);
    Capture cap(c.device);
    ASSERT_TRUE(cap.start_error.has_value());
    EXPECT_NE(cap.start_error->find(c.want), std::string::npos) << *cap.start_error;
    if (*c.device) {
      EXPECT_NE(cap.start_error->find(c.device), std::string::npos) << *cap.start_error;
    }
    cap.stream.reset();
    EXPECT_EQ(cap.got.stopped, std::nullopt);
  }
}

// A server killed under a running stream stops it through on_stopped with
// the reason; once a server is back, a new stream records again.
TEST_F(PulseAudio, AServerKilledMidStreamStopsItAndANewStreamWorksOnceOneIsBack) {
  {
    Capture cap("");
    ASSERT_EQ(cap.start_error, std::nullopt);
    ASSERT_TRUE(eventually([&] { return cap.got.count() > 0; }));
    server_->kill();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(cap.got.mu);
      return cap.got.stopped.has_value();
    }));
    std::lock_guard lock(cap.got.mu);
    EXPECT_NE(cap.got.stopped->find("PulseAudio"), std::string::npos) << *cap.got.stopped;
    EXPECT_NE(cap.got.stopped->find(pa_strerror(PA_ERR_CONNECTIONTERMINATED)), std::string::npos)
        << *cap.got.stopped;
  }
  server_.reset();
  START_PULSE_OR_SKIP(server_);
  server_->use_in_this_process();
  Capture again("");
  ASSERT_EQ(again.start_error, std::nullopt);
  EXPECT_TRUE(eventually([&] { return again.got.count() >= 10; }));
}

// Sinks are outputs named by their description, then the sources that are
// not a sink's monitor; nothing at all without a server.
TEST_F(PulseAudio, DevicesAreTheSinksThenTheSourcesThatAreNotMonitors) {
  const std::vector<platform::AudioDevice> want{
      {true, "Speakers", "speakers"}, {true, "Loopback", "loopback"}, {false, "Microphone", "mic"}};
  EXPECT_EQ(platform::audio_devices(), want);
  server_->kill();
  EXPECT_TRUE(platform::audio_devices().empty());
}

// ---- the output queue ----


struct Feed {
  std::atomic<size_t> next{0};  // the pattern's next sample
  std::atomic<int> calls{0};
  void fill(platform::AudioQueueBuffer* b) {
    auto* s = static_cast<int16_t*>(b->data);
    for (size_t i = 0; i < 960; ++i) s[i] = pattern(next++);
    b->size = 1920;
  }
  static void refill(void* ctx, platform::AudioQueue* q, platform::AudioQueueBuffer* b) {
    auto* self = static_cast<Feed*>(ctx);
    ++self->calls;
    self->fill(b);
    platform::audio_queue_enqueue(q, b);
  }
};


// Three buffers of the pattern, filled before the queue starts.
void prefill(platform::AudioQueue* q, Feed& feed) {
  for (int i = 0; i < 3; ++i) {
    platform::AudioQueueBuffer* b = nullptr;
    ASSERT_EQ(platform::audio_queue_alloc_buffer(q, 1920, &b), 0);
    ASSERT_GE(b->capacity, 1920u);
    feed.fill(b);
    ASSERT_EQ(platform::audio_queue_enqueue(q, b), 0);
  }
}

// How well the cleanest pattern period anywhere in `sound` matches, once
// one reaches 0.9 no need to look further: on a busy machine the 60 ms
// queued can run dry for a moment, which says nothing of where the sound
// plays.
double cleanest_period(const std::vector<int16_t>& sound) {
  const size_t period = testsupport::kPeriod;
  double best = 0;
  for (size_t at = 0; at + period <= sound.size() && best < 0.9; at += period / 2)
    best = std::max(best, best_correlation({sound.begin() + ptrdiff_t(at), sound.begin() + ptrdiff_t(at + period)}));
  return best;
}

// `seconds` of the Loopback sink's monitor.
std::vector<int16_t> record_loopback(const testsupport::RunOptions& client, double seconds) {
  const size_t bytes = size_t(seconds * kRate) * 2;
  auto rec = testsupport::run({"/bin/sh", "-c",
                               "parec --raw --format=s16le --rate=48000 --channels=1 --device=loopback.monitor"
                               " | head -c " + std::to_string(bytes)},
                              client);
  std::vector<int16_t> got(rec.out.size() / 2);
  std::memcpy(got.data(), rec.out.data(), got.size() * 2);
  return got;
}

// Whether the pattern is heard in the Loopback sink within 20 s, listening
// a second at a time.
bool pattern_heard_soon(const testsupport::RunOptions& client, double* best) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  *best = 0;
  while (std::chrono::steady_clock::now() < end) {
    *best = std::max(*best, cleanest_period(record_loopback(client, 1)));
    if (*best >= 0.9) return true;
  }
  return false;
}

// Three prefilled 1920-byte buffers, refilled by the callback as they come
// back, play into the Loopback sink; its monitor records the pattern.
TEST_F(PulseAudio, TheOutputQueuePlaysItsBuffersIntoTheChosenSink) {
  Feed feed;
  platform::AudioQueue* q = nullptr;
  ASSERT_EQ(platform::audio_queue_new_output({}, &Feed::refill, &feed, &q), 0);
  ASSERT_EQ(platform::audio_queue_set_device(q, "loopback"), 0);
  prefill(q, feed);
  ASSERT_EQ(platform::audio_queue_start(q), 0);
  // 1.5 s from the monitor, then a clean period from its second half.
  auto got = record_loopback(client(), 1.5);
  platform::audio_queue_dispose(q);
  ASSERT_EQ(got.size(), size_t(1.5 * kRate));
  got.erase(got.begin(), got.begin() + ptrdiff_t(got.size() / 2));
  EXPECT_GE(cleanest_period(got), 0.9);
  // The buffers came back to be refilled as the sink played them.
  EXPECT_GE(feed.calls.load(), 30);
}

// A started queue keeps playing through PulseAudio's passing failures: a
// server too busy to open the stream in time (held with SIGSTOP, so the
// start answers PA_ERR_TIMEOUT, as a loaded machine once made it), and a
// server killed and started again on its socket while the queue plays.
TEST_F(PulseAudio, TheOutputQueuePlaysAgainAfterASlowStartAndAfterTheServerRestarts) {
  Feed feed;
  platform::AudioQueue* q = nullptr;
  ASSERT_EQ(platform::audio_queue_new_output({}, &Feed::refill, &feed, &q), 0);
  ASSERT_EQ(platform::audio_queue_set_device(q, "loopback"), 0);
  prefill(q, feed);
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  // The stop takes hold as each of its threads next leaves the kernel; a
  // thread still running could answer through the memory it shares with
  // its clients first.
  ASSERT_TRUE(eventually([&] {
    const auto states = testsupport::thread_states(std::to_string(server_->pid()));
    return !states.empty() && std::ranges::all_of(states, [](char st) { return st == 'T'; });
  })) << "pulseaudio did not stop";
  const auto asked = std::chrono::steady_clock::now();
  const int32_t started = platform::audio_queue_start(q);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ::kill(server_->pid(), SIGCONT);
  EXPECT_EQ(started, PA_ERR_TIMEOUT) << pa_strerror(started) << " after " << took.count() << " ms";
  double best = 0;
  EXPECT_TRUE(pattern_heard_soon(client(), &best)) << "after a slow start: best correlation " << best;

  ASSERT_EQ(server_->restart(), std::nullopt);
  EXPECT_TRUE(pattern_heard_soon(client(), &best)) << "after a restart: best correlation " << best;
  platform::audio_queue_dispose(q);
}

// A sink that is not there, and no server at all, give PulseAudio's error
// numbers; nothing waits without end.
TEST_F(PulseAudio, TheOutputQueueReportsPulseAudioErrorNumbers) {
  Feed feed;
  platform::AudioQueue* q = nullptr;
  ASSERT_EQ(platform::audio_queue_new_output({}, &Feed::refill, &feed, &q), 0);
  EXPECT_EQ(platform::audio_queue_set_device(q, "nosuch"), PA_ERR_NOENTITY);
  platform::audio_queue_dispose(q);

  server_->kill();
  q = nullptr;
  const int32_t code = platform::audio_queue_new_output({}, &Feed::refill, &feed, &q);
  EXPECT_EQ(code, PA_ERR_CONNECTIONREFUSED) << pa_strerror(code);
  EXPECT_EQ(q, nullptr);
  // Formats the queue does not play are refused before any server is asked.
  EXPECT_EQ(platform::audio_queue_new_output({48000, 1, 8}, &Feed::refill, &feed, &q), PA_ERR_NOTSUPPORTED);
}

}  // namespace
