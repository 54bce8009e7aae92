#include "server/lib.h"

#include <cmath>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/mic.h"
#include "files/download.h"
#include "files/files.h"
#include "files/list.h"
#include "files/upload.h"
#include "hub/hub.h"
#include "mac/audio.h"
#include "mac/desktop.h"
#include "mac/input.h"
#include "mac/mic.h"
#include "mac/screen.h"
#include "mac/settings.h"
#include "mac/stream.h"
#include "record/endpoints.h"
#include "record/recorder.h"
#include "record/screenshot.h"
#include "record/wait_route.h"
#include "server/access.h"
#include "server/login.h"
#include "server/serve_http.h"
#include "server/server.h"
#include "server/tls.h"
#include "video/video.h"

#include "base/help.h"
#include "base/log.h"
#include "base/process.h"
#include "base/processors.h"
#include "base/runtime.h"
#include "base/sat.h"
#include "platform/main_queue.h"
#include "platform/platform.h"

namespace qorl {

namespace asio = boost::asio;

std::string page_url(const std::string& scheme, const std::string& addr, uint16_t port) {
  if (addr == "::" || addr == "0.0.0.0") return fmt::format("{}://localhost:{}/", scheme, port);
  if (addr.find(':') != std::string::npos) return fmt::format("{}://[{}]:{}/", scheme, addr, port);
  return fmt::format("{}://{}:{}/", scheme, addr, port);
}

std::string sign_in_line(const std::optional<login::Login>& login, const std::string& url) {
  if (!login) return fmt::format("login off (--enable-basic-auth=false): anyone who reaches {} can use this desktop", url);
  if (!login->generated) {
    return fmt::format("login on: sign in at {} with the password, or open {}?token=<password>", url, url);
  }
  return fmt::format(
      "open {}?token={} to sign in (the password is {}; choose one with --basic-auth-password or QORL_PASSWORD)",
      url, login->password, login->password);
}

namespace {

// The start-up's steps, in the order `serve` takes them. Each logs its own
// facts and warnings; a step that cannot go on ends the process through
// `fatal`, so nothing is served after a failed start-up.

constexpr const char* kTarget = "qorl";

[[noreturn]] void fatal(const std::string& message) {
  QLOG(err, "qorl", "{}", message);
  process::exit(1);
}

// Capture settings, display choice and permissions. Never stops the start-up.
void init_desktop(const Flags& flags) {
  mac::InitHooks hooks;
  hooks.shareable = [](uint32_t id) -> std::optional<std::string> {
    auto found = mac::stream::shareable_display(id);
    if (auto* error = std::get_if<std::string>(&found)) return *error;
    return std::nullopt;
  };
  mac::init(flags, hooks);
}

// Dynamic resolution: the display's mode list, when viewers may resize it and
// it can be had; the pipeline takes it over.
std::optional<mac::screen::Screen> open_screen(const StartupFlags& s) {
  if (s.enable_resize && s.read_only) {
    QLOG(warn, kTarget, "--enable-resize is ignored with --read-only: viewers can't resize the desktop");
    return std::nullopt;
  }
  if (!s.enable_resize) return std::nullopt;
  auto opened = mac::screen::Screen::open();
  if (auto* error = std::get_if<std::string>(&opened)) {
    QLOG(warn, kTarget, "dynamic resolution unavailable: {}", *error);
    return std::nullopt;
  }
  auto& screen = std::get<mac::screen::Screen>(opened);
  QLOG(info, kTarget, "dynamic resolution on, up to {}x{}", screen.max.first, screen.max.second);
  return std::move(screen);
}

// The video pipeline's first build: without it there is nothing to serve.
void start_video(const StartupFlags& s, const std::shared_ptr<hub::Hub>& hub,
                 std::optional<mac::screen::Screen> screen) {
  if (auto error = video::spawn(s.video, hub, std::move(screen))) fatal(fmt::format("video init failed: {}", *error));
}

// Rounded corners belong to X11 desktops' compositors; elsewhere the flags
// only earn a note.
void note_round_corners(const StartupFlags& s) {
  if (s.round_corners != 0 || s.round_windows) {
    QLOG(info, kTarget, "--round-corners/--round-windows only apply to X11 desktops");
  }
}

// The cursor and clipboard threads; without them the server runs on with
// neither, and viewers' clipboard content is dropped.
std::optional<mac::desktop::ClipboardHandle> start_desktop(const StartupFlags& s,
                                                           const std::shared_ptr<hub::Hub>& hub) {
  auto made = mac::desktop::spawn(hub, s.clipboard.to_desktop, s.clipboard.from_desktop);
  if (auto* handle = std::get_if<mac::desktop::ClipboardHandle>(&made)) return std::move(*handle);
  QLOG(err, kTarget, "cursor/clipboard init failed: {}", std::get<std::string>(made));
  return std::nullopt;
}

// The input thread, whose sender the hub keeps; without it viewers' input is
// dropped and the server runs on.
void start_input(const StartupFlags& s, const std::shared_ptr<hub::Hub>& hub,
                 std::optional<mac::desktop::ClipboardHandle> clipboard) {
  auto input = mac::input::spawn(s.scroll_px_per_notch, std::move(clipboard));
  if (auto* sender = std::get_if<mac::input::InputSender>(&input)) {
    hub->set_input(std::move(*sender));
  } else {
    QLOG(err, kTarget, "input init failed: {}", std::get<std::string>(input));
  }
}

// System audio, captured while someone listens; without its thread the
// server runs on silent.
void start_audio(const StartupFlags& s, const std::shared_ptr<hub::Hub>& hub) {
  if (!s.audio_enabled) return;
  if (auto error = mac::audio::spawn(s.audio_device, s.audio_bitrate, hub)) {
    QLOG(err, kTarget, "audio init failed: {}", *error);
  }
}

// The microphone relay, when it is on and has an output device to play
// into; none otherwise.
std::optional<mic::MicSender> start_microphone(const StartupFlags& s, const std::shared_ptr<hub::Hub>& hub) {
  if (!s.microphone_enabled) return std::nullopt;
  // With system audio on, the output it records is not one to play into.
  std::optional<std::string> heard;
  if (s.audio_enabled) heard = platform::audio_output_recorded_by(s.audio_device);
  auto uid = mac::mic::find_device(s.microphone_device, heard);
  if (!uid) return std::nullopt;
  return mic::spawn(*uid, hub, mac::mic::play);
}

void release_input_at_exit(const std::shared_ptr<hub::Hub>& hub) {
  // Every planned exit first releases what the input thread holds down (a
  // gone input thread has nothing to release; the pause stays the same).
  process::add_exit_step([hub] {
    hub->send_input_shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A display mode changed for a viewer must not outlive us where the
    // system would keep it.
    mac::screen::restore_at_exit();
    // Typed text borrowed spare keys of the system's keyboard.
    mac::input::restore_at_exit();
  });
}

// The shared folder; its root is made canonical here, on the start-up
// thread, before any file route can see it.
std::shared_ptr<const files::Files> share_folder(const StartupFlags& s) {
  auto files = std::make_shared<const files::Files>(with_canonical_root(s.files));
  QLOG(info, kTarget, "file transfer: {} under {}", s.file_transfers, files->root.string());
  return files;
}

// The start-up's hello extras, after the keys the pipeline's first build wrote.
void write_hello_extras(hub::Hub& hub, const StartupFlags& s, const files::Files& files, bool resizing, bool mic) {
  hub.info_set("os", "linux");
  hub.info_set("audio", s.audio_enabled);
  hub.info_set("mic", mic);
  if (s.read_only) hub.info_set("readOnly", true);
  hub.info_set("files", nlohmann::ordered_json{{"upload", files.upload},
                                               {"download", files.download},
                                               {"dir", files.upload_dir},
                                               {"drop", false}});
  if (resizing) hub.info_set("resize", nlohmann::ordered_json{{"scale", s.resize_scale}});
}

// The page icon, read once; one that cannot be used ends the start-up.
server::Favicon load_icon(const StartupFlags& s) {
  auto icon = server::favicon(s.favicon);
  if (auto* error = std::get_if<std::string>(&icon)) fatal(*error);
  return std::get<server::Favicon>(icon);
}

// What every handler is given. Its clock starts right after the icon is
// loaded; a longest recording that no duration can hold ends the start-up.
server::AppState app_state(const StartupFlags& s, const std::shared_ptr<hub::Hub>& hub,
                           std::shared_ptr<const files::Files> files, const server::Favicon& fav,
                           std::optional<mic::MicSender> mic) {
  server::AppState state;
  state.started = std::chrono::steady_clock::now();

  if (!std::isfinite(s.max_record_seconds) || s.max_record_seconds >= 18446744073709551616.0) {
    fatal(fmt::format("--max-record-seconds {}: not a number of seconds that fits in a duration",
                      s.max_record_seconds_text));
  }

  // Saturated: a longest recording of centuries is as good as none.
  state.recorder = record::Recorder::create(hub, record::Duration(sat_cast<int64_t>(s.max_record_seconds * 1e9)));
  state.index = server::index_html(s.title);
  state.hub = hub;
  state.mic = std::move(mic);
  state.audio_enabled = s.audio_enabled;
  state.files = std::move(files);
  state.resize_allowed = s.resize_allowed;
  state.read_only = s.read_only;
  state.favicon_owner = fav.owner;
  state.favicon = fav.bytes;
  state.favicon_type = fav.content_type;
  return state;
}

// The endpoints of the modules beside the server's own routes.
std::vector<server::Route> module_routes(const std::shared_ptr<hub::Hub>& hub,
                                         const std::shared_ptr<record::Recorder>& recorder,
                                         const std::shared_ptr<const files::Files>& files) {
  return {
      {"GET", "/files/list", [files](http::Request req) { return files::list(files, std::move(req)); }},
      {"GET", "/files/download", [files](http::Request req) { return files::download(files, std::move(req)); }},
      {"PUT", "/files/upload", [files](http::Request req) { return files::upload(files, std::move(req)); }, true},
      {"GET", "/wait", [hub](http::Request req) { return wait::wait(hub, std::move(req)); }},
      {"GET", "/screenshot", [hub](http::Request req) { return record::screenshot(hub, std::move(req)); }},
      {"GET", "/record", [recorder](http::Request req) { return record::record(recorder, std::move(req)); }},
      {"POST", "/record/start", [recorder](http::Request req) { return record::start(recorder, std::move(req)); }},
      {"POST", "/record/stop", [recorder](http::Request req) { return record::stop(recorder, std::move(req)); }},
  };
}

struct Site {
  http::Handler handler;
  std::optional<login::Login> login;  // none: login off
};

// The routes behind their checks: Host/Origin outermost, so every request
// passes it before the login.
Site guarded_routes(const StartupFlags& s, const Flags& flags, server::AppState state) {
  auto access = std::make_shared<const access::Access>(s.allowed_hosts, s.allowed_origins);
  std::optional<login::Login> login = login::Login::from_args(flags);

  auto more = module_routes(state.hub, state.recorder, state.files);
  http::Handler handler = server::router(std::move(state), std::move(more));
  if (login) handler = http::wrap(std::move(handler), login::check(std::make_shared<const login::Login>(*login)));
  handler = http::wrap(std::move(handler), access::check(access));
  return {std::move(handler), std::move(login)};
}

// Null for plain HTTP; a certificate or key that cannot be loaded or made
// ends the start-up (there is no fallback to plain HTTP).
tls::Config tls_config(const StartupFlags& s, const Flags& flags) {
  auto config = tls::from_args(flags, certificate_names(s.addr, s.allowed_hosts));
  if (auto* error = std::get_if<std::string>(&config)) fatal(*error);
  return std::get<std::optional<tls::Config>>(config).value_or(nullptr);
}

struct Listener {
  server::tcp::acceptor acceptor;
  uint16_t shown_port;  // the one the system picked for --port 0
};

Listener bind_listener(rt::Runtime& runtime, const StartupFlags& s) {
  auto bound = server::bind(runtime.context(), s.addr, s.port);
  if (auto* error = std::get_if<std::string>(&bound)) fatal(*error);
  auto acceptor = std::move(std::get<server::tcp::acceptor>(bound));
  // With --port 0 the system picks the port: show the one it picked.
  boost::system::error_code ec;
  uint16_t shown_port = s.port == 0 ? acceptor.local_endpoint(ec).port() : s.port;
  return {std::move(acceptor), shown_port};
}

// From here on SIGTERM and SIGINT no longer end the process by themselves:
// the shutdown task waits for them.
std::shared_ptr<asio::signal_set> catch_stop_signals(rt::Runtime& runtime) {
  boost::system::error_code ec;
  auto signals = std::make_shared<asio::signal_set>(runtime.context());
  signals->add(SIGTERM, ec);
  if (!ec) signals->add(SIGINT, ec);
  if (ec) process::panic("registering the signal handlers: " + ec.message());
  return signals;
}

// Ends the process on SIGTERM or SIGINT, whichever comes first.
asio::awaitable<void> shutdown_on_signal(std::shared_ptr<asio::signal_set> signals) {
  co_await signals->async_wait(asio::use_awaitable);
  QLOG(info, "qorl", "shutting down");
  process::exit(0);
}

// Where the desktop can be reached and how to sign in.
void announce(const StartupFlags& s, const std::string& scheme, uint16_t port,
              const std::optional<login::Login>& login) {
  QLOG(info, kTarget, "listening on {}://{}:{}", scheme, s.addr, port);
  QLOG(info, kTarget, "{}", sign_in_line(login, page_url(scheme, s.addr, port)));
}

// The accept loop, for the rest of the process.
void serve_connections(rt::Runtime& runtime, server::tcp::acceptor acceptor, tls::Config tls,
                       http::Handler handler) {
  if (tls) {
    runtime.block_on(server::serve_tls(std::move(acceptor), tls, std::move(handler)));
  } else {
    runtime.block_on(server::serve_plain(std::move(acceptor), std::move(handler)));
  }
}

}  // namespace

void serve(rt::Runtime& runtime, Flags flags) {
  init_desktop(flags);
  const StartupFlags s = read_startup_flags(flags, processors::available(), mac::capture_scale());
  auto hub = hub::Hub::create();
  std::optional<mac::screen::Screen> screen = open_screen(s);
  const bool resizing = screen.has_value();
  start_video(s, hub, std::move(screen));
  note_round_corners(s);
  start_input(s, hub, start_desktop(s, hub));
  release_input_at_exit(hub);
  start_audio(s, hub);
  auto files = share_folder(s);
  std::optional<mic::MicSender> mic = start_microphone(s, hub);
  write_hello_extras(*hub, s, *files, resizing, mic.has_value());
  const server::Favicon icon = load_icon(s);
  Site site = guarded_routes(s, flags, app_state(s, hub, files, icon, std::move(mic)));
  tls::Config tls = tls_config(s, flags);
  const std::string scheme = tls ? "https" : "http";
  Listener listener = bind_listener(runtime, s);
  // The handlers are in place before the sign-in line, which tools take as
  // the sign that the server is up.
  auto signals = catch_stop_signals(runtime);
  announce(s, scheme, listener.shown_port, site.login);
  rt::spawn(runtime.executor(), shutdown_on_signal(std::move(signals)));
  serve_connections(runtime, std::move(listener.acceptor), std::move(tls), std::move(site.handler));
}

void run(std::vector<std::string> words) {
  if (help::print_if_asked(words)) return;
  Flags flags = parse_args(words);
  log::install(log::settings_from_env());
  process::install_abort_policy();
  // A write to a closed socket or pipe fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Not joined: the main thread parks for good below and serving runs for
    // the life of the process, which ends with _exit from a signal, the
    // stdin watcher or a fatal error; nothing is left to wait for it.
    std::thread([flags = std::move(flags)]() mutable {
      // Workers that could not all start are stopped again before this
      // reports.
      std::optional<rt::Runtime> runtime;
      try {
        runtime.emplace(2, "qorl-worker");
      } catch (const std::exception& e) {
        process::panic(std::string("failed to start the async runtime: ") + e.what());
      }
      serve(*runtime, std::move(flags));
      runtime->shutdown();
    }).detach();
  } catch (const std::system_error&) {
    process::panic("failed to spawn thread");
  }
  platform::park_main_thread();
}

}  // namespace qorl
