// Capturing the system's sound on Linux: a PulseAudio record stream from a
// sink's monitor, on a thread of its own that runs its own PulseAudio main
// loop and hands the handler 10 ms of interleaved float samples at a time.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <pulse/error.h>

#include "base/log.h"
#include "base/thread_name.h"
#include "platform/platform.h"
#include "platform/x11/pulse.h"
#include "platform/x11/stream_end.h"

namespace qorl::platform {
namespace {

constexpr const char* kLog = "qorl::x11";

// What the stream and its thread share; the thread keeps it alive after a
// stream that gave up waiting for it is gone.
struct Control : x11::StreamEnd {
  pa_mainloop* loop = nullptr;  // while the thread runs it

  void wake() {
    std::lock_guard lock(mu);
    if (loop) pa_mainloop_wakeup(loop);
  }
};

struct Job {
  std::string label;
  AudioConfig config;
  std::shared_ptr<SampleHandler> handler;
  std::function<void(std::string)> on_stopped;
  std::function<void(std::optional<std::string>)> started;
  std::shared_ptr<Control> control;
};

class Recorder {
 public:
  Recorder(Job& job, std::stop_token stop)
      : job_(job),
        stop_(std::move(stop)),
        piece_(size_t(job.config.sample_rate / 100) * job.config.channels * sizeof(float)) {}

  void run() {
    pulse::MainloopPtr loop(pa_mainloop_new());
    if (!loop) return start_failed("cannot make a PulseAudio main loop");
    {
      std::lock_guard lock(job_.control->mu);
      job_.control->loop = loop.get();
    }
    {
      std::stop_callback wake(stop_, [c = job_.control] { c->wake(); });
      record(loop.get());
    }
    std::lock_guard lock(job_.control->mu);
    job_.control->loop = nullptr;
  }

 private:
  void record(pa_mainloop* loop) {
    auto cancelled = [&] { return stop_.stop_requested(); };
    auto connected = pulse::connect(loop, "kavro", cancelled);
    if (auto* f = std::get_if<pulse::Failure>(&connected)) return start_failed(f->text);
    pulse::ContextPtr ctx = std::move(std::get<pulse::ContextPtr>(connected));

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, job_.config.sample_rate, uint8_t(job_.config.channels)};
    // One fragment per 10 ms piece keeps the delay at a piece.
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(piece_);
    const std::string source = pulse::source_name(job_.config.device);
    pulse::StreamPtr stream(pa_stream_new(ctx.get(), "system audio", &spec, nullptr));
    if (!stream) return start_failed(pulse::context_failure(ctx.get(), "cannot make a PulseAudio stream").text);
    pa_stream_set_read_callback(stream.get(), &Recorder::on_read, this);
    const auto recording = fmt::format("cannot record from PulseAudio source \"{}\"", source);
    if (pa_stream_connect_record(stream.get(), source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return start_failed(pulse::context_failure(ctx.get(), recording).text);
    auto settled = [&] {
      const pa_stream_state_t st = pa_stream_get_state(stream.get());
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    };
    pulse::run_until(loop, pulse::Clock::now() + pulse::kRequestLimit, settled, cancelled);
    if (pa_stream_get_state(stream.get()) != PA_STREAM_READY) {
      if (settled()) return start_failed(pulse::context_failure(ctx.get(), recording).text);
      return start_failed(recording + ": no answer within 5 s");
    }
    QLOG(debug, kLog, "recording from PulseAudio source {}", pa_stream_get_device_name(stream.get()));
    std::exchange(job_.started, nullptr)(std::nullopt);

    while (!stop_.stop_requested()) {
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx.get())))
        return fail(pulse::context_failure(ctx.get(), "the PulseAudio connection ended").text);
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream.get())))
        return fail(pulse::context_failure(ctx.get(), fmt::format("recording from \"{}\" ended", source)).text);
    }
  }

  static void on_read(pa_stream* s, size_t, void* self) { static_cast<Recorder*>(self)->read(s); }

  void read(pa_stream* s) {
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      // A hole (data lost by the server) is kept as silence, so the sound
      // after it stays in time.
      if (data) {
        const auto* b = static_cast<const std::byte*>(data);
        pending_.insert(pending_.end(), b, b + n);
      } else {
        pending_.resize(pending_.size() + n, std::byte{0});
      }
      pa_stream_drop(s);
    }
    size_t used = 0;
    while (pending_.size() - used >= piece_ && !stop_.stop_requested()) {
      Sample sample;
      sample.type = OutputType::Audio;
      sample.format = AudioFormat{true, 32, job_.config.channels};
      sample.audio.emplace(1, std::span<const std::byte>(pending_.data() + used, piece_));
      (*job_.handler)(sample);
      used += piece_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(used));
  }

  void start_failed(const std::string& why) {
    QLOG(debug, kLog, "audio capture could not start: {}", why);
    if (job_.started) std::exchange(job_.started, nullptr)(why);
  }

  void fail(const std::string& why) {
    if (stop_.stop_requested()) return;
    QLOG(warn, kLog, "audio capture stopped: {}", why);
    if (job_.on_stopped) job_.on_stopped(why);
  }

  Job& job_;
  std::stop_token stop_;
  size_t piece_;                  // bytes in 10 ms
  std::vector<std::byte> pending_;  // read but not yet a whole piece
};

void run_recorder(std::stop_token stop, Job job) {
  rt::set_thread_name(job.label);
  Recorder(job, stop).run();
  job.control->finish();
}

class AudioStream final : public Stream {
 public:
  explicit AudioStream(Job job) : job_(std::move(job)) {}

  ~AudioStream() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // A handler busy in the owner's code may be waiting for the very thread
    // that drops this stream: then the thread is left to finish on its own
    // with what it holds, as the platform promises.
    const bool ended = job_.control->wait(std::chrono::milliseconds(50));
    if (ended)
      thread_.join();
    else
      thread_.detach();
  }

  void start(std::function<void(std::optional<std::string>)> done) override {
    if (!done) done = [](std::optional<std::string>) {};
    if (thread_.joinable() || stopped_) return done("the stream was already started");
    Job job = job_;
    job.started = std::move(done);
    thread_ = std::jthread(run_recorder, std::move(job));
  }

  void stop(std::function<void()> done) override {
    if (!done) done = [] {};
    stopped_ = true;
    if (thread_.joinable()) {
      thread_.request_stop();
      if (job_.control->call_at_end(done)) return;
    }
    done();
  }

 private:
  Job job_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<Stream>> create_stream(std::shared_ptr<ShareableDisplay>, const std::string& queue_label,
                                              const AudioConfig& config, const std::vector<OutputType>& types,
                                              std::shared_ptr<SampleHandler> handler,
                                              std::function<void(std::string)> on_stopped) {
  if (!handler || !*handler) return std::string("no sample handler");
  if (types != std::vector<OutputType>{OutputType::Audio})
    return std::string("an audio stream has the one output type audio (1)");
  if (config.sample_rate < 100 || config.sample_rate > 384000 || config.sample_rate % 100)
    return fmt::format("the sample rate {} Hz is not a multiple of 100 Hz up to 384000", config.sample_rate);
  if (config.channels == 0 || config.channels > PA_CHANNELS_MAX)
    return fmt::format("{} channels are not 1 to {}", config.channels, PA_CHANNELS_MAX);
  return std::unique_ptr<Stream>(
      new AudioStream(Job{queue_label, config, std::move(handler), std::move(on_stopped), nullptr,
                          std::make_shared<Control>()}));
}

}  // namespace qorl::platform
