#include "mac/stream.h"

#include <chrono>
#include <functional>
#include <optional>

#include "base/chan.h"
#include "base/log.h"
#include "mac/settings.h"

namespace qorl::mac::stream {
namespace {

constexpr const char* kTarget = "qorl::mac::stream";
constexpr auto kLookupLimit = std::chrono::seconds(10);
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(2);

using Lookup = platform::Result<std::shared_ptr<platform::ShareableDisplay>>;

}  // namespace

Stream::~Stream() {
  if (!stream_) return;  // moved from
  // The completion may come late or never; the channel drops a late answer.
  auto [tx, rx] = chan::unbounded<bool>();
  stream_->stop([tx = std::move(tx)] { tx.send(true); });
  rx.recv(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit));
  stream_.reset();
}

std::variant<std::shared_ptr<platform::ShareableDisplay>, std::string> shareable_display(uint32_t display) {
  auto [tx, rx] = chan::unbounded<Lookup>();
  platform::get_shareable_display(display, [tx = std::move(tx)](Lookup result) { tx.send(std::move(result)); });
  std::optional<Lookup> answer = rx.recv(std::chrono::duration_cast<std::chrono::milliseconds>(kLookupLimit));
  if (!answer) return std::string("timed out listing displays");
  if (auto* found = std::get_if<std::shared_ptr<platform::ShareableDisplay>>(&*answer)) return *found;
  const std::string& error = std::get<std::string>(*answer);
  if (platform::screen_capture_allowed()) return error + " (is the display asleep or disconnected?)";
  return error + " (" + capture_denied_advice() + ")";
}

platform::VideoConfig video_config(uint32_t width, uint32_t height, uint32_t fps) {
  bool show_cursor;
  {
    std::lock_guard lock(SETTINGS.mutex);
    show_cursor = SETTINGS.value.show_cursor;
  }
  platform::VideoConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  // Without a pointer of its own for the viewer, the video has to carry it.
  config.shows_cursor = show_cursor || !platform::has_system_cursor();
  config.queue_depth = 6;
  return config;
}

platform::AudioConfig audio_config(const std::string& device) {
  platform::AudioConfig config;
  config.sample_rate = 48000;
  config.channels = 2;
  config.exclude_own_audio = true;
  config.device = device;
  return config;
}

namespace {

using Created = platform::Result<std::unique_ptr<platform::Stream>>;
using Create = std::function<Created(std::shared_ptr<platform::ShareableDisplay>, const std::string& queue_label,
                                     std::shared_ptr<platform::SampleHandler>, std::function<void(std::string)>)>;

// Looks the display up, makes the stream with `create` and starts it,
// waiting for the system to confirm.
std::variant<Stream, std::string> start_with(uint32_t display, const std::string& label,
                                             platform::SampleHandler handler, const Create& create) {
  auto shareable = shareable_display(display);
  if (auto* error = std::get_if<std::string>(&shareable)) return *error;

  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto on_stopped = [stopped](std::string description) {
    QLOG(warn, kTarget, "screen capture stopped: {}", description);
    stopped->store(true);
  };
  auto created = create(std::get<0>(shareable), "qorl." + label,
                        std::make_shared<platform::SampleHandler>(std::move(handler)), on_stopped);
  if (auto* error = std::get_if<std::string>(&created)) return "adding a stream output: " + *error;
  auto platform_stream = std::move(std::get<0>(created));

  auto [tx, rx] = chan::unbounded<std::optional<std::string>>();
  platform_stream->start([tx = std::move(tx)](std::optional<std::string> error) { tx.send(std::move(error)); });
  auto answer = rx.recv(std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  // On failure the stream is released without a stop.
  if (!answer) return std::string("timed out starting capture");
  if (*answer) return "starting capture: " + **answer;
  return Stream(std::move(platform_stream), std::move(stopped));
}

// A stream of either kind, made by the platform call for its configuration.
template <class Config>
std::variant<Stream, std::string> start_of(uint32_t display, const std::string& label,
                                           const std::vector<platform::OutputType>& types, const Config& config,
                                           platform::SampleHandler handler) {
  return start_with(display, label, std::move(handler),
                    [&](auto shareable, const std::string& queue, auto h, auto on_stopped) {
                      return platform::create_stream(std::move(shareable), queue, config, types, std::move(h),
                                                     std::move(on_stopped));
                    });
}

}  // namespace

std::variant<Stream, std::string> start(uint32_t display, const std::string& label,
                                        const std::vector<platform::OutputType>& types,
                                        const platform::VideoConfig& config, platform::SampleHandler handler) {
  return start_of(display, label, types, config, std::move(handler));
}

std::variant<Stream, std::string> start(uint32_t display, const std::string& label,
                                        const std::vector<platform::OutputType>& types,
                                        const platform::AudioConfig& config, platform::SampleHandler handler) {
  return start_of(display, label, types, config, std::move(handler));
}

}  // namespace qorl::mac::stream
