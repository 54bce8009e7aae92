// The fake capture system: one record behind a lock; samples are delivered on
// the caller's thread.
#include "platform/fake/fake_stream.h"

#include <map>
#include <mutex>

namespace qorl::platform {

struct ShareableDisplay {
  DisplayId id;
};

namespace fake {
namespace {

struct RunningStream;

struct State {
  std::map<DisplayId, std::string> refused;
  bool lookup_silent = false;
  StartAnswer start_answer = StartAnswer::Ok;
  std::string start_error;
  bool stop_confirmed = true;
  bool system_cursor = true;
  RunningStream* current = nullptr;
  int created = 0;
};

std::mutex g_mutex;
State g_state;

struct RunningStream {
  StreamInfo info;
  std::shared_ptr<SampleHandler> handler;
  std::function<void(std::string)> on_stopped;
  std::function<void()> unconfirmed_stop;  // held like a system that never answers
};

class FakeStream : public Stream {
 public:
  explicit FakeStream(std::shared_ptr<RunningStream> s) : s_(std::move(s)) {}
  ~FakeStream() override {
    std::lock_guard lock(g_mutex);
    if (g_state.current == s_.get()) g_state.current = nullptr;
  }
  void start(std::function<void(std::optional<std::string>)> done) override {
    StartAnswer answer;
    std::string error;
    {
      std::lock_guard lock(g_mutex);
      answer = g_state.start_answer;
      error = g_state.start_error;
      if (answer == StartAnswer::Ok) s_->info.started = true;
    }
    if (answer == StartAnswer::Ok) done(std::nullopt);
    if (answer == StartAnswer::Error) done(error);
  }
  void stop(std::function<void()> done) override {
    bool confirm;
    {
      std::lock_guard lock(g_mutex);
      s_->info.stopped = true;
      confirm = g_state.stop_confirmed;
    }
    if (confirm) {
      done();
    } else {
      s_->unconfirmed_stop = std::move(done);
    }
  }

 private:
  std::shared_ptr<RunningStream> s_;
};

}  // namespace

void reset_streams() {
  std::lock_guard lock(g_mutex);
  RunningStream* current = g_state.current;
  g_state = State{};
  g_state.current = current;  // owned by a live stream object
}

void set_shareable_error(DisplayId id, std::optional<std::string> error) {
  std::lock_guard lock(g_mutex);
  if (error) {
    g_state.refused[id] = *error;
  } else {
    g_state.refused.erase(id);
  }
}

void set_lookup_silent(bool silent) {
  std::lock_guard lock(g_mutex);
  g_state.lookup_silent = silent;
}

void set_start_answer(StartAnswer answer, std::string error) {
  std::lock_guard lock(g_mutex);
  g_state.start_answer = answer;
  g_state.start_error = std::move(error);
}

void set_stop_confirmed(bool confirmed) {
  std::lock_guard lock(g_mutex);
  g_state.stop_confirmed = confirmed;
}

void set_system_cursor(bool present) {
  std::lock_guard lock(g_mutex);
  g_state.system_cursor = present;
}

std::optional<StreamInfo> stream_info() {
  std::lock_guard lock(g_mutex);
  if (!g_state.current) return std::nullopt;
  return g_state.current->info;
}

int streams_created() {
  std::lock_guard lock(g_mutex);
  return g_state.created;
}

bool deliver(const Sample& sample) {
  std::shared_ptr<SampleHandler> handler;
  {
    std::lock_guard lock(g_mutex);
    if (!g_state.current || !g_state.current->info.started) return false;
    handler = g_state.current->handler;
  }
  (*handler)(sample);
  return true;
}

bool deliver_audio(const std::vector<std::vector<float>>& buffers, AudioFormat format) {
  Sample s;
  s.type = OutputType::Audio;
  s.format = format;
  s.audio.emplace();
  for (const auto& b : buffers) s.audio->push_back(std::as_bytes(std::span(b)));
  return deliver(s);
}

void stop_stream(const std::string& description) {
  std::function<void(std::string)> on_stopped;
  {
    std::lock_guard lock(g_mutex);
    if (!g_state.current) return;
    on_stopped = g_state.current->on_stopped;
  }
  on_stopped(description);
}

Nv12Buffer::Nv12Buffer(uint32_t width, uint32_t height)
    : y(size_t{width} * height, 16), uv(size_t{width} * (height / 2), 128), width_(width), height_(height) {}

bool Nv12Buffer::lock_read_only() {
  ++locks;
  ++lock_calls;
  return true;
}

void Nv12Buffer::unlock_read_only() { --locks; }

const uint8_t* Nv12Buffer::plane(int index) const { return index == 0 ? y.data() : uv.data(); }

Sample screen_sample(std::shared_ptr<PixelBuffer> buffer,
                     std::optional<std::vector<std::optional<DirtyRect>>> dirty) {
  Sample s;
  s.type = OutputType::Screen;
  s.info = FrameInfo{0, std::move(dirty)};
  s.pixels = std::move(buffer);
  return s;
}

}  // namespace fake

void get_shareable_display(DisplayId id, std::function<void(Result<std::shared_ptr<ShareableDisplay>>)> done) {
  std::optional<std::string> refused;
  bool listed = false;
  {
    std::lock_guard lock(fake::g_mutex);
    if (fake::g_state.lookup_silent) return;
    if (auto it = fake::g_state.refused.find(id); it != fake::g_state.refused.end()) refused = it->second;
  }
  for (DisplayId d : active_displays()) listed = listed || d == id;
  if (refused) return done(*refused);
  if (!listed) return done("display " + std::to_string(id) + " is not available for capture");
  done(std::make_shared<ShareableDisplay>(ShareableDisplay{id}));
}

namespace fake {
namespace {

Result<std::unique_ptr<Stream>> make_stream(StreamInfo info, std::shared_ptr<SampleHandler> handler,
                                            std::function<void(std::string)> on_stopped) {
  auto s = std::make_shared<RunningStream>();
  s->info = std::move(info);
  s->handler = std::move(handler);
  s->on_stopped = std::move(on_stopped);
  std::lock_guard lock(g_mutex);
  g_state.current = s.get();
  ++g_state.created;
  return std::unique_ptr<Stream>(std::make_unique<FakeStream>(std::move(s)));
}

}  // namespace
}  // namespace fake

Result<std::unique_ptr<Stream>> create_stream(std::shared_ptr<ShareableDisplay> display,
                                              const std::string& queue_label, const VideoConfig& config,
                                              const std::vector<OutputType>& types,
                                              std::shared_ptr<SampleHandler> handler,
                                              std::function<void(std::string)> on_stopped) {
  (void)display;
  for (OutputType t : types) {
    if (t != OutputType::Screen) return std::string("the fake delivers screen samples only");
  }
  fake::StreamInfo info;
  info.label = queue_label;
  info.config = config;
  return fake::make_stream(std::move(info), std::move(handler), std::move(on_stopped));
}

Result<std::unique_ptr<Stream>> create_stream(std::shared_ptr<ShareableDisplay>, const std::string& queue_label,
                                              const AudioConfig& config, const std::vector<OutputType>& types,
                                              std::shared_ptr<SampleHandler> handler,
                                              std::function<void(std::string)> on_stopped) {
  if (types != std::vector<OutputType>{OutputType::Audio})
    return std::string("an audio stream has the one output type audio (1)");
  fake::StreamInfo info;
  info.label = queue_label;
  info.audio = config;
  return fake::make_stream(std::move(info), std::move(handler), std::move(on_stopped));
}

bool has_system_cursor() {
  std::lock_guard lock(fake::g_mutex);
  return fake::g_state.system_cursor;
}

}  // namespace qorl::platform
