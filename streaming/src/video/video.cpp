#include "video/video.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/process.h"
#include "base/thread_name.h"
#include "mac/settings.h"
#include "video/capture_loop.h"
#include "video/stripes.h"

namespace qorl::video {
namespace {

constexpr const char* kTarget = "qorl::video";
constexpr auto kPauseAckWait = std::chrono::seconds(2);

void set_fit_limits(hub::Hub& hub, const std::optional<mac::screen::Screen>& screen) {
  hub.set_fit_limits(screen ? std::optional(screen->max) : std::nullopt);
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> stripe_layout(uint32_t height, uint32_t stripes) {
  const uint64_t n = std::clamp<uint32_t>(stripes, 1, 16);
  std::vector<std::pair<uint32_t, uint32_t>> layout;
  if (height == 0) return layout;
  const uint64_t rows = ((height + n - 1) / n + 15) / 16 * 16;
  for (uint64_t y = 0; y < height;) {
    const uint64_t h = std::min<uint64_t>(rows, height - y);
    layout.emplace_back(static_cast<uint32_t>(y), static_cast<uint32_t>(h));
    y += h;
  }
  return layout;
}

void Pipeline::release() {
  job_tx = chan::Sender<Job>();
  pool_rx = chan::Receiver<PoolItem>();
  capturer.reset();
  if (encoder.joinable()) encoder.join();
}

Pipeline& Pipeline::operator=(Pipeline&& other) noexcept {
  if (this != &other) {
    release();
    job_tx = std::move(other.job_tx);
    pool_rx = std::move(other.pool_rx);
    capturer = std::move(other.capturer);
    encoder = std::move(other.encoder);
  }
  return *this;
}

std::variant<Pipeline, std::string> build(const VideoConfig& config, const std::shared_ptr<hub::Hub>& hub) {
  auto opened = mac::capture::Capturer::open();
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  Pipeline p;
  p.capturer = std::move(std::get<0>(opened));
  const uint32_t w = p.capturer->width, h = p.capturer->height;

  hub->width = w;
  hub->height = h;
  hub->activity.reset(w, h);
  QLOG(info, kTarget, "capturing {}x{} @ {} fps, preset {} threads {}", w, h, config.framerate, config.preset,
       config.encoder_threads);

  auto [job_tx, job_rx] = chan::bounded<Job>(1);
  auto [pool_tx, pool_rx] = chan::unbounded<PoolItem>();

  const auto layout = stripe_layout(h, config.stripes);
  std::vector<Stripe> stripes;
  std::vector<hub::Stripe> published;
  for (const auto& [y, sh] : layout) {
    auto made = make_stripe(config, w, y, sh, layout.size());
    if (auto* error = std::get_if<std::string>(&made)) return *error;  // encoders and capturer released
    stripes.push_back(std::move(std::get<Stripe>(made)));
    published.push_back(hub::Stripe{y, sh});
  }
  hub->set_stripes(std::move(published));

  // noexcept: a thread that cannot be started ends the process.
  p.encoder = std::jthread(
      [](chan::Receiver<Job> jobs, chan::Sender<PoolItem> pool, std::vector<Stripe> s, std::shared_ptr<hub::Hub> hb,
         float crf, float paintover_crf) noexcept {
        rt::set_thread_name("encode");
        encode_loop(std::move(jobs), std::move(pool), std::move(s), std::move(hb), crf, paintover_crf);
      },
      std::move(job_rx), std::move(pool_tx), std::move(stripes), hub, config.crf, config.paintover_crf);
  p.job_tx = std::move(job_tx);
  p.pool_rx = std::move(pool_rx);

  const bool resizable = hub->fit_limits().has_value();
  hub->info_set("displays", mac::display_info());
  if (resizable) {
    double scale;
    {
      std::lock_guard lock(mac::SETTINGS.mutex);
      scale = mac::SETTINGS.value.resize_scale.value_or(mac::SETTINGS.value.scale.value_or(1.0));
    }
    hub->info_set("resize", nlohmann::ordered_json{{"scale", scale}});
  } else {
    hub->info_remove("resize");
  }
  hub->restart_clients();
  return p;
}

Supervisor::Supervisor(Pipeline pipeline, VideoConfig config, std::shared_ptr<hub::Hub> hub,
                       std::optional<mac::screen::Screen> screen)
    : pipeline_(std::move(pipeline)), config_(std::move(config)), hub_(std::move(hub)), screen_(std::move(screen)) {}

void Supervisor::run() {
  for (;;) {
    if (auto fatal = step()) {
      QLOG(err, kTarget, "{}", *fatal);
      process::exit(1);
    }
  }
}

std::optional<std::string> Supervisor::step() {
  auto ended =
      capture_loop(*pipeline_.capturer, config_, hub_, std::move(pipeline_.job_tx), std::move(pipeline_.pool_rx));
  if (ended) return fmt::format("capture loop ended: {}", *ended);
  pipeline_ = Pipeline();  // stops the stream, joins the encode thread

  std::optional<mac::DisplayRequest> request = hub_->take_display_request();
  return request ? switch_display(std::move(*request)) : resize_and_rebuild();
}

std::optional<std::string> Supervisor::resize_and_rebuild() {
  std::optional<std::pair<uint32_t, uint32_t>> size = hub_->take_resize_request();
  if (screen_ && size) {
    if (auto error = screen_->resize(size->first, size->second)) {
      QLOG(warn, kTarget, "resize to {}x{} failed: {}", size->first, size->second, *error);
    }
  }
  auto built = build(config_, hub_);
  if (auto* error = std::get_if<std::string>(&built)) return fmt::format("video restart failed: {}", *error);
  pipeline_ = std::move(std::get<Pipeline>(built));
  return std::nullopt;
}

std::optional<std::string> Supervisor::switch_display(mac::DisplayRequest request) {
  hub_->take_resize_request();  // a pending resize was for the display being left
  const uint32_t previous = mac::display();

  std::variant<Pipeline, std::string> result = std::string();
  // The input thread acknowledges once it has released everything held.
  auto ack = request.ack.recv(std::chrono::duration_cast<std::chrono::milliseconds>(kPauseAckWait));
  if (ack) {
    result = switch_step(request.display);
  } else {
    result = std::string(request.ack.disconnected() ? "channel is empty and sending half is closed"
                                                    : "timed out waiting on channel");
  }
  if (auto* error = std::get_if<std::string>(&result)) {
    QLOG(warn, kTarget, "display switch: {}; restoring the previous display", *error);
    result = switch_step(previous);
  }
  if (auto* error = std::get_if<std::string>(&result)) return fmt::format("display switch failed: {}", *error);

  hub_->set_input(std::move(request.input));
  pipeline_ = std::move(std::get<Pipeline>(result));
  return std::nullopt;
}

std::variant<Pipeline, std::string> Supervisor::switch_step(uint32_t display) {
  if (screen_) {
    std::optional<mac::screen::Screen> screen = std::move(screen_);
    screen_.reset();
    if (screen->changed) {
      if (auto error = mac::screen::set_mode(screen->display, screen->start_mode)) {
        QLOG(warn, kTarget, "could not restore the previous display mode: {}", *error);
      }
    }
  }
  if (auto error = mac::select_display(display)) return *error;
  if (config_.enable_resize) {
    auto opened = mac::screen::Screen::open();
    if (auto* error = std::get_if<std::string>(&opened)) {
      QLOG(warn, kTarget, "dynamic resolution unavailable: {}", *error);
    } else {
      screen_ = std::move(std::get<mac::screen::Screen>(opened));
    }
  }
  set_fit_limits(*hub_, screen_);
  return build(config_, hub_);
}

std::optional<std::string> spawn(VideoConfig config, std::shared_ptr<hub::Hub> hub,
                                 std::optional<mac::screen::Screen> screen) {
  set_fit_limits(*hub, screen);
  auto built = build(config, hub);
  if (auto* error = std::get_if<std::string>(&built)) return *error;
  auto supervisor = std::make_shared<Supervisor>(std::move(std::get<Pipeline>(built)), std::move(config),
                                                 std::move(hub), std::move(screen));
  // Not joined: the supervisor owns every later build and runs for the life
  // of the process, which ends with _exit (or by the supervisor's own exit
  // when no pipeline can be built); there is no stop to wait for.
  std::thread([supervisor]() noexcept {
    rt::set_thread_name("capture");
    supervisor->run();
  }).detach();
  return std::nullopt;
}

}  // namespace qorl::video
