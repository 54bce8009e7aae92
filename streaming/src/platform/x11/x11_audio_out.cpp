// Playing sound on Linux: PulseAudio's sinks and sources as the device list,
// and the audio queue as a playback stream on a thread of its own.
//
// The queue thread runs its own PulseAudio main loop; every PulseAudio call
// is made there. The caller's calls reach it as tasks and wait for the
// answer with a deadline. A buffer goes back to the caller (through its
// callback) once the server has played it: written buffers stay "in flight"
// while the server still holds their sound, so the three 20 ms buffers of a
// 60 ms stream circulate as the device consumes them, and the callback pulls
// new sound just in time rather than a whole buffer round ahead.
//
// Once started, the queue keeps playing through PulseAudio's hiccups: a
// stream that would not open in time, or died with its server, is opened
// again every second until it plays.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/introspect.h>

#include "base/log.h"
#include "base/thread_name.h"
#include "platform/platform.h"
#include "platform/x11/pulse.h"

namespace qorl::platform {
namespace {

constexpr const char* kLog = "qorl::x11";
using std::chrono::milliseconds;

// How often a started output whose stream is gone tries to play again.
constexpr auto kRetryEvery = std::chrono::seconds(1);

// ---- The device list -------------------------------------------------------------

template <class Info>
void add_device(std::vector<AudioDevice>* out, const Info* i, bool is_output) {
  out->push_back(AudioDevice{is_output, i->description ? i->description : "", i->name ? i->name : ""});
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* out) {
  if (eol == 0 && i) add_device(static_cast<std::vector<AudioDevice>*>(out), i, true);
}

void on_source(pa_context*, const pa_source_info* i, int eol, void* out) {
  // A sink's monitor is the sink's sound, not a device of its own.
  if (eol == 0 && i && i->monitor_of_sink == PA_INVALID_INDEX)
    add_device(static_cast<std::vector<AudioDevice>*>(out), i, false);
}

// ---- The queue ---------------------------------------------------------------------

struct Buffer {
  AudioQueueBuffer head;
  std::unique_ptr<std::byte[]> bytes;
};

// What the queue's handle and its thread share.
struct Core {
  PcmFormat format;
  AudioQueueCallback callback = nullptr;
  void* ctx = nullptr;
  AudioQueue* queue = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  pa_mainloop* loop = nullptr;                 // while the thread runs it
  bool ended = false;                          // the thread is done
  std::deque<std::function<void()>> tasks;     // for the thread to run
  std::deque<AudioQueueBuffer*> queued;        // enqueued, not yet written
  std::vector<std::unique_ptr<Buffer>> buffers;

  void wake_locked() {
    if (loop) pa_mainloop_wakeup(loop);
  }

  bool owns(const AudioQueueBuffer* b) const {
    return std::any_of(buffers.begin(), buffers.end(), [&](const auto& x) { return &x->head == b; });
  }

  uint32_t bytes_per_ms() const { return uint32_t(format.rate) * format.channels * (format.bits / 8) / 1000; }
  uint32_t frame_bytes() const { return format.channels * (format.bits / 8); }
};

// The queue thread's own state: the connection and the stream.
class Player {
 public:
  Player(std::shared_ptr<Core> core, std::stop_token stop) : core_(std::move(core)), stop_(std::move(stop)) {}

  void run(std::promise<int> connected) {
    pulse::MainloopPtr loop(pa_mainloop_new());
    if (!loop) return connected.set_value(PA_ERR_INTERNAL);
    loop_ = loop.get();
    {
      std::lock_guard lock(core_->mu);
      core_->loop = loop_;
    }
    {
      std::stop_callback wake(stop_, [c = core_] {
        std::lock_guard lock(c->mu);
        c->wake_locked();
      });
      serve(std::move(connected));
      stream_.reset();
      ctx_.reset();
    }
    std::lock_guard lock(core_->mu);
    core_->loop = nullptr;
  }

  // Tasks, run on the queue thread.
  int select(const std::string& uid) {
    // Between a lost server and the next attempt there is no connection to ask.
    if (!ctx_) return PA_ERR_CONNECTIONTERMINATED;
    bool found = false;
    pulse::OperationPtr op(pa_context_get_sink_info_by_name(
        ctx_.get(), uid.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* found) {
          if (eol == 0 && i) *static_cast<bool*>(found) = true;
        },
        &found));
    if (!pulse::wait_operation(loop_, ctx_.get(), op.get())) return failure_code();
    if (!found) return PA_ERR_NOENTITY;
    device_ = uid;
    return 0;
  }

  // Opens the stream and keeps it open: from now on a stream that fails,
  // or a server that goes away, is opened again (see recover). The answer
  // is the first attempt's.
  int start() {
    if (wanted_) return PA_ERR_BADSTATE;
    wanted_ = true;
    const int code = open_stream();
    if (code != 0) retry_at_ = pulse::Clock::now() + kRetryEvery;
    return code;
  }

 private:
  int failure_code() const {
    const int code = ctx_ ? pa_context_errno(ctx_.get()) : PA_ERR_CONNECTIONTERMINATED;
    return code == PA_OK ? PA_ERR_UNKNOWN : code;
  }

  int open_stream() {
    const PcmFormat& f = core_->format;
    const pa_sample_spec spec{PA_SAMPLE_S16NE, uint32_t(f.rate), uint8_t(f.channels)};
    // 60 ms held by the server, asked for in 20 ms steps: the three buffers.
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.fragsize = uint32_t(-1);
    attr.tlength = 60 * core_->bytes_per_ms();
    attr.minreq = 20 * core_->bytes_per_ms();
    stream_.reset(pa_stream_new(ctx_.get(), "microphone", &spec, nullptr));
    if (!stream_) return failure_code();
    if (pa_stream_connect_playback(stream_.get(), device_.empty() ? nullptr : device_.c_str(), &attr,
                                   pa_stream_flags_t(0), nullptr, nullptr) < 0) {
      const int code = failure_code();
      stream_.reset();
      return code;
    }
    auto settled = [&] {
      const pa_stream_state_t st = pa_stream_get_state(stream_.get());
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    };
    pulse::run_until(loop_, pulse::Clock::now() + pulse::kRequestLimit, settled, cancelled());
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      const int code = settled() ? failure_code() : PA_ERR_TIMEOUT;
      stream_.reset();
      return code;
    }
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_.get());
    tlength_ = got ? got->tlength : attr.tlength;
    QLOG(debug, kLog, "playing into PulseAudio sink {} ({} bytes held)", pa_stream_get_device_name(stream_.get()),
         tlength_);
    return 0;
  }

  std::function<bool()> cancelled() const {
    return [stop = stop_] { return stop.stop_requested(); };
  }

  void serve(std::promise<int> connected) {
    auto got = pulse::connect(loop_, "kavro", cancelled());
    if (auto* f = std::get_if<pulse::Failure>(&got)) {
      QLOG(debug, kLog, "audio output: {}", f->text);
      return connected.set_value(f->code);
    }
    ctx_ = std::move(std::get<pulse::ContextPtr>(got));
    connected.set_value(0);
    while (!stop_.stop_requested()) {
      run_tasks();
      recover();
      pump();
      // Without a stream to wait on, the loop wakes for the next attempt.
      int64_t wait_us = -1;
      if (wanted_ && !stream_) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(retry_at_ - pulse::Clock::now());
        wait_us = std::clamp<int64_t>(left.count(), 0, 1'000'000);
      }
      if (pa_mainloop_prepare(loop_, int(wait_us)) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        break;
    }
  }

  // A started stream that failed, or whose server went away, is opened
  // again every kRetryEvery, on a new connection when the old one is gone:
  // a PulseAudio that answers slowly, or is restarted, is a passing state,
  // and the caller's sound must come back with it.
  void recover() {
    if (!wanted_) return;
    if (stream_) {
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) return;
      // Nobody is waiting for an answer now; the caller hears silence.
      QLOG(warn, kLog, "audio output stopped: {}", pa_strerror(failure_code()));
      stream_.reset();
      retry_at_ = pulse::Clock::now() + kRetryEvery;
      // What the server held is gone with it: its buffers wait to be written again.
      std::lock_guard lock(core_->mu);
      while (!in_flight_.empty()) {
        core_->queued.push_front(in_flight_.back());
        in_flight_.pop_back();
      }
      in_flight_bytes_ = 0;
      return;
    }
    if (pulse::Clock::now() < retry_at_) return;
    retry_at_ = pulse::Clock::now() + kRetryEvery;
    if (!ctx_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_.get()))) {
      ctx_.reset();
      auto got = pulse::connect(loop_, "kavro", cancelled());
      if (auto* f = std::get_if<pulse::Failure>(&got)) {
        QLOG(debug, kLog, "audio output: {}", f->text);
        return;
      }
      ctx_ = std::move(std::get<pulse::ContextPtr>(got));
    }
    if (const int code = open_stream()) {
      QLOG(debug, kLog, "audio output: cannot play yet: {}", pa_strerror(code));
      return;
    }
    QLOG(info, kLog, "audio output playing again into PulseAudio sink {}", pa_stream_get_device_name(stream_.get()));
    refresh_queued();
  }

  // Buffers that waited through an outage hold the sound of its start: the
  // caller refills them with the sound of now.
  void refresh_queued() {
    std::deque<AudioQueueBuffer*> waiting;
    {
      std::lock_guard lock(core_->mu);
      waiting.swap(core_->queued);
    }
    for (AudioQueueBuffer* b : waiting) core_->callback(core_->ctx, core_->queue, b);
  }

  void run_tasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(core_->mu);
        if (core_->tasks.empty()) return;
        task = std::move(core_->tasks.front());
        core_->tasks.pop_front();
      }
      task();
    }
  }

  // Gives played buffers back and writes queued ones while the server wants them.
  void pump() {
    if (!stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return;
    size_t writable = pa_stream_writable_size(stream_.get());
    if (writable == size_t(-1)) return;
    const size_t held = tlength_ > writable ? tlength_ - writable : 0;
    while (!in_flight_.empty() && in_flight_bytes_ - in_flight_.front()->size >= held) {
      AudioQueueBuffer* b = in_flight_.front();
      in_flight_.pop_front();
      in_flight_bytes_ -= b->size;
      core_->callback(core_->ctx, core_->queue, b);
    }
    while ((writable = pa_stream_writable_size(stream_.get())) > 0 && writable != size_t(-1)) {
      AudioQueueBuffer* b;
      {
        std::lock_guard lock(core_->mu);
        if (core_->queued.empty()) return;
        b = core_->queued.front();
        core_->queued.pop_front();
      }
      if (b->size > 0 && pa_stream_write(stream_.get(), b->data, b->size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        // The stream is failing; the buffer waits with the others.
        std::lock_guard lock(core_->mu);
        core_->queued.push_front(b);
        return;
      }
      in_flight_.push_back(b);
      in_flight_bytes_ += b->size;
    }
  }

  std::shared_ptr<Core> core_;
  std::stop_token stop_;
  pa_mainloop* loop_ = nullptr;
  pulse::ContextPtr ctx_;
  pulse::StreamPtr stream_;
  std::string device_;  // empty: the default sink
  size_t tlength_ = 0;
  std::deque<AudioQueueBuffer*> in_flight_;  // written, sound still with the server
  size_t in_flight_bytes_ = 0;
  bool wanted_ = false;                // start was asked: keep a stream playing
  pulse::Clock::time_point retry_at_;  // without a stream, the next attempt
};

}  // namespace

struct AudioQueue {
  std::shared_ptr<Core> core;
  std::shared_ptr<Player> player;
  std::stop_source stop;
  std::thread thread;
};

namespace {

void run_player(std::shared_ptr<Core> core, std::shared_ptr<Player> player, std::promise<int> connected) {
  rt::set_thread_name("audio-out");
  player->run(std::move(connected));
  std::lock_guard lock(core->mu);
  core->ended = true;
  core->cv.notify_all();
}

// Runs `task` on the queue's thread and waits (bounded) for its status.
int call(AudioQueue* q, std::function<int(Player&)> task) {
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> answer = done->get_future();
  {
    std::lock_guard lock(q->core->mu);
    if (q->core->ended || !q->core->loop) return PA_ERR_CONNECTIONTERMINATED;
    q->core->tasks.push_back([done, task = std::move(task), player = q->player] { done->set_value(task(*player)); });
    q->core->wake_locked();
  }
  // The task's own waits are bounded by kRequestLimit; this one covers them.
  if (answer.wait_for(pulse::kRequestLimit + std::chrono::seconds(2)) != std::future_status::ready)
    return PA_ERR_TIMEOUT;
  return answer.get();
}

}  // namespace

std::vector<AudioDevice> audio_devices() {
  pulse::MainloopPtr loop(pa_mainloop_new());
  if (!loop) return {};
  auto got = pulse::connect(loop.get(), "kavro");
  if (auto* f = std::get_if<pulse::Failure>(&got)) {
    QLOG(debug, kLog, "audio devices: {}", f->text);
    return {};
  }
  auto& ctx = std::get<pulse::ContextPtr>(got);
  std::vector<AudioDevice> out;
  pulse::OperationPtr sinks(pa_context_get_sink_info_list(ctx.get(), on_sink, &out));
  if (!pulse::wait_operation(loop.get(), ctx.get(), sinks.get())) return {};
  pulse::OperationPtr sources(pa_context_get_source_info_list(ctx.get(), on_source, &out));
  if (!pulse::wait_operation(loop.get(), ctx.get(), sources.get())) return {};
  return out;
}

std::optional<std::string> audio_output_recorded_by(const std::string& device) {
  pulse::MainloopPtr loop(pa_mainloop_new());
  if (!loop) return std::nullopt;
  auto got = pulse::connect(loop.get(), "kavro");
  if (std::holds_alternative<pulse::Failure>(got)) return std::nullopt;
  auto& ctx = std::get<pulse::ContextPtr>(got);
  const std::string source = pulse::source_name(device);
  std::optional<std::string> sink;
  pulse::OperationPtr op(pa_context_get_source_info_by_name(
      ctx.get(), source.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* out) {
        if (eol == 0 && i && i->monitor_of_sink != PA_INVALID_INDEX && i->monitor_of_sink_name)
          *static_cast<std::optional<std::string>*>(out) = i->monitor_of_sink_name;
      },
      &sink));
  if (!pulse::wait_operation(loop.get(), ctx.get(), op.get())) return std::nullopt;
  return sink;
}

int32_t audio_queue_new_output(const PcmFormat& format, AudioQueueCallback callback, void* ctx, AudioQueue** out) {
  if (!out || !callback) return PA_ERR_INVALID;
  *out = nullptr;
  if (format.bits != 16) return PA_ERR_NOTSUPPORTED;
  if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || !(format.rate >= 1000 && format.rate <= 384000) ||
      format.rate != double(uint32_t(format.rate)))
    return PA_ERR_INVALID;
  auto q = std::make_unique<AudioQueue>();
  q->core = std::make_shared<Core>();
  q->core->format = format;
  q->core->callback = callback;
  q->core->ctx = ctx;
  q->core->queue = q.get();
  std::promise<int> connected;
  std::future<int> answer = connected.get_future();
  q->player = std::make_shared<Player>(q->core, q->stop.get_token());
  q->thread = std::thread(run_player, q->core, q->player, std::move(connected));
  if (answer.wait_for(pulse::kRequestLimit + std::chrono::seconds(2)) != std::future_status::ready) {
    audio_queue_dispose(q.release());
    return PA_ERR_TIMEOUT;
  }
  if (const int code = answer.get()) {
    audio_queue_dispose(q.release());
    return code;
  }
  *out = q.release();
  return 0;
}

int32_t audio_queue_set_device(AudioQueue* q, const std::string& uid) {
  if (!q) return PA_ERR_INVALID;
  return call(q, [uid](Player& p) { return p.select(uid); });
}

int32_t audio_queue_alloc_buffer(AudioQueue* q, uint32_t bytes, AudioQueueBuffer** out) {
  if (!q || !out || bytes == 0) return PA_ERR_INVALID;
  auto b = std::make_unique<Buffer>();
  b->bytes = std::make_unique<std::byte[]>(bytes);
  b->head = AudioQueueBuffer{b->bytes.get(), bytes, 0};
  *out = &b->head;
  std::lock_guard lock(q->core->mu);
  q->core->buffers.push_back(std::move(b));
  return 0;
}

int32_t audio_queue_enqueue(AudioQueue* q, AudioQueueBuffer* b) {
  if (!q || !b) return PA_ERR_INVALID;
  std::lock_guard lock(q->core->mu);
  if (!q->core->owns(b) || b->size > b->capacity || b->size % q->core->frame_bytes()) return PA_ERR_INVALID;
  q->core->queued.push_back(b);
  q->core->wake_locked();
  return 0;
}

int32_t audio_queue_start(AudioQueue* q) {
  if (!q) return PA_ERR_INVALID;
  return call(q, [](Player& p) { return p.start(); });
}

void audio_queue_dispose(AudioQueue* q) {
  if (!q) return;
  q->stop.request_stop();
  std::unique_lock lock(q->core->mu);
  // A thread stuck in the caller's callback is left to end on its own with
  // what it shares; the queue's handle goes now.
  const bool ended = q->core->cv.wait_for(lock, pulse::kRequestLimit, [&] { return q->core->ended; });
  lock.unlock();
  if (ended)
    q->thread.join();
  else
    q->thread.detach();
  delete q;
}

}  // namespace qorl::platform
