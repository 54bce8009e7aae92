#include "server/lib.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sat.h"
#include "base/text.h"
#include "files/files.h"
#include "mac/input.h"
#include "mac/screen.h"
#include "mac/settings.h"
#include "mac/stream.h"
#include "server/access.h"
#include "server/login.h"
#include "server/serve_http.h"
#include "server/server.h"
#include "server/tls.h"
#include "session/hub.h"
#include "video/video.h"

#include "base/help.h"
#include "base/log.h"
#include "base/process.h"
#include "base/runtime.h"
#include "platform/main_queue.h"

namespace qorl {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "qorl";

[[noreturn]] void fatal(const std::string& message) {
  QLOG(err, "qorl", "{}", message);
  process::exit(1);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string_view trim_ws(std::string_view s) { return text::trim_unicode(s); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

uint32_t default_encoder_threads(unsigned processors) {
  if (processors == 0) processors = 4;
  if (processors <= 3) return 1;
  return std::min(processors / 4, 4u);
}

}  // namespace

video::VideoConfig video_config(const Flags& flags, unsigned processors) {
  video::VideoConfig c;
  bool enable_resize = truthy(flag(flags, "enable-resize"), false);
  c.enable_resize = enable_resize && !truthy(flag(flags, "read-only"), false);
  c.framerate = sat_cast<uint32_t>(range_max(flag(flags, "framerate"), 60));
  c.preset = flag(flags, "preset").value_or("ultrafast");
  c.encoder_threads = whole_or<uint32_t>(flag(flags, "encoder-threads"), default_encoder_threads(processors));
  c.convert_threads = whole_or<uint64_t>(flag(flags, "convert-threads"), 4);
  c.crf = static_cast<float>(range_max(flag(flags, "crf"), 24));
  if (auto max_kbps = flag(flags, "max-kbps")) {
    c.max_kbps = sat_cast<uint32_t>(range_max(max_kbps, 30000));
  } else {
    c.max_kbps = sat_cast<uint32_t>(range_max(flag(flags, "video-bitrate"), 30000));
  }
  c.paintover_crf = static_cast<float>(range_max(flag(flags, "paintover-crf"), 16));
  c.paintover_burst = sat_cast<uint32_t>(range_max(flag(flags, "paintover-burst"), 3));
  c.paintover_delay_ms = sat_cast<uint64_t>(range_max(flag(flags, "paintover-delay-ms"), 150));
  c.min_kbps = sat_cast<uint32_t>(range_max(flag(flags, "min-kbps"), 2000));
  c.stripes = sat_cast<uint32_t>(range_max(flag(flags, "stripes"), 1));
  c.adaptive_threads = truthy(flag(flags, "adaptive-threads"), false);
  // Microseconds, kept within what a duration can hold.
  c.coalesce = std::chrono::microseconds(sat_cast<int64_t>(range_max(flag(flags, "coalesce-us"), 0)));
  return c;
}

ClipboardDirections clipboard_directions(const std::optional<std::string>& value) {
  if (!value || *value == "true") return {true, true};
  if (*value == "in") return {true, false};
  if (*value == "out") return {false, true};
  return {false, false};
}

files::Files files_settings(const Flags& flags) {
  files::Files f;
  std::string transfers = flag(flags, "file-transfers").value_or("upload,download");
  bool upload = false, download = false;
  for (const auto& item : split(transfers, ',')) {
    std::string_view word = trim_ws(item);
    upload = upload || word == "upload";
    download = download || word == "download";
  }
  f.upload = upload && !truthy(flag(flags, "read-only"), false);
  f.download = download;
  std::optional<std::string> given = flag(flags, "files-root");
  if (!given) given = env("HOME");
  if (!given) given = env("USERPROFILE");
  std::string root = given.value_or("/");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  f.root = ec ? std::filesystem::path(root) : canonical;
  std::string dir = flag(flags, "upload-dir").value_or("Downloads");
  size_t first = dir.find_first_not_of('/');
  dir = first == std::string::npos ? "" : dir.substr(first, dir.find_last_not_of('/') - first + 1);
  f.upload_dir = dir;
  f.max_upload = sat_cast<uint64_t>(range_max(flag(flags, "max-upload-mb"), 0) * 1048576.0);
  return f;
}

std::vector<std::string> certificate_names(const Flags& flags) {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  if (auto v = env("COMPUTERNAME")) names.push_back(ascii_lower(*v));
  if (auto v = env("HOSTNAME")) names.push_back(ascii_lower(*v));
  std::string addr = flag(flags, "addr").value_or("127.0.0.1");
  if (addr != "::" && addr != "::1" && addr != "0.0.0.0" && addr != "127.0.0.1" && addr != "localhost") {
    names.push_back(addr);
  }
  if (auto hosts = flag(flags, "allowed-hosts")) {
    for (const auto& item : split(*hosts, ',')) {
      std::string h(trim_ws(item));
      if (h.empty() || h == "*") continue;
      names.push_back(h.front() == '.' ? "*" + h : h);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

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

// Ends the process on SIGTERM or SIGINT, whichever comes first.
asio::awaitable<void> shutdown_on_signal(std::shared_ptr<asio::signal_set> signals) {
  co_await signals->async_wait(asio::use_awaitable);
  QLOG(info, "qorl", "shutting down");
  process::exit(0);
}

}  // namespace

void serve(rt::Runtime& runtime, Flags flags) {
  [[maybe_unused]] auto display = flag(flags, "display");
  mac::InitHooks hooks;
  hooks.shareable = [](uint32_t id) -> std::optional<std::string> {
    auto found = mac::stream::shareable_display(id);
    if (auto* error = std::get_if<std::string>(&found)) return *error;
    return std::nullopt;
  };
  mac::init(flags, hooks);
  std::string addr = flag(flags, "addr").value_or("127.0.0.1");
  uint16_t port = whole_or<uint16_t>(flag(flags, "port"), 6901);
  unsigned processors = std::thread::hardware_concurrency();

  video::VideoConfig video = video_config(flags, processors);
  [[maybe_unused]] ClipboardDirections clipboard = clipboard_directions(flag(flags, "enable-clipboard"));
  bool audio_enabled = truthy(flag(flags, "audio-enabled"), true);

  auto hub = hub::Hub::create();

  bool read_only = truthy(flag(flags, "read-only"), false);
  bool enable_resize = truthy(flag(flags, "enable-resize"), false);
  std::optional<mac::screen::Screen> screen;
  if (enable_resize && read_only) {
    QLOG(warn, kTarget, "--enable-resize is ignored with --read-only: viewers can't resize the desktop");
  } else if (enable_resize) {
    auto opened = mac::screen::Screen::open();
    if (auto* error = std::get_if<std::string>(&opened)) {
      QLOG(warn, kTarget, "dynamic resolution unavailable: {}", *error);
    } else {
      screen = std::move(std::get<mac::screen::Screen>(opened));
      QLOG(info, kTarget, "dynamic resolution on, up to {}x{}", screen->max.first, screen->max.second);
    }
  }
  const bool resizing = screen.has_value();
  double resize_scale = range_max(flag(flags, "resize-scale"), mac::capture_scale());

  if (auto error = video::spawn(video, hub, std::move(screen))) fatal(fmt::format("video init failed: {}", *error));

  uint16_t round_corners = sat_cast<uint16_t>(range_max(flag(flags, "round-corners"), 0));
  bool round_windows = false;
  if (auto items = flag(flags, "round-windows")) {
    for (const auto& item : split(*items, ',')) {
      size_t colon = item.rfind(':');
      if (colon != std::string::npos && parse_whole(std::string_view(item).substr(colon + 1), 65535)) {
        round_windows = true;
      }
    }
  }
  if (round_corners != 0 || round_windows) {
    QLOG(info, kTarget, "--round-corners/--round-windows only apply to X11 desktops");
  }

  // The clipboard handle joins this call once the clipboard sync exists.
  auto input = mac::input::spawn(range_max(flag(flags, "scroll-px-per-notch"), 180));
  if (auto* sender = std::get_if<mac::input::InputSender>(&input)) {
    hub->set_input(std::move(*sender));
  } else {
    QLOG(err, kTarget, "input init failed: {}", std::get<std::string>(input));
  }
  // Every planned exit first releases what the input thread holds down (a
  // gone input thread has nothing to release; the pause stays the same).
  process::add_exit_step([hub] {
    hub->send_input_shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A display mode changed for a viewer must not outlive us where the
    // system would keep it.
    mac::screen::restore_at_exit();
  });

  auto files = std::make_shared<const files::Files>(files_settings(flags));
  QLOG(info, kTarget, "file transfer: {} under {}", flag(flags, "file-transfers").value_or("upload,download"),
       files->root.string());

  hub->info_set("os", "linux");
  hub->info_set("audio", audio_enabled);
  hub->info_set("mic", false);
  if (read_only) hub->info_set("readOnly", true);
  hub->info_set("files", nlohmann::ordered_json{{"upload", files->upload},
                                                {"download", files->download},
                                                {"dir", files->upload_dir},
                                                {"drop", false}});
  if (resizing) hub->info_set("resize", nlohmann::ordered_json{{"scale", resize_scale}});

  auto icon = server::favicon(flag(flags, "favicon"));
  if (auto* error = std::get_if<std::string>(&icon)) fatal(*error);
  const auto& fav = std::get<server::Favicon>(icon);

  server::AppState state;
  state.started = std::chrono::steady_clock::now();

  double record_seconds = range_max(flag(flags, "max-record-seconds"), 300);
  if (!std::isfinite(record_seconds) || record_seconds >= 18446744073709551616.0) {
    fatal(fmt::format("--max-record-seconds {}: not a number of seconds that fits in a duration",
                      flag(flags, "max-record-seconds").value_or("")));
  }

  state.index = server::index_html(flag(flags, "title").value_or("Qorl Computer Stream"));
  state.hub = hub;
  state.audio_enabled = audio_enabled;
  state.files = files;
  state.resize_allowed = enable_resize && !read_only;
  state.read_only = read_only;
  state.favicon_owner = fav.owner;
  state.favicon = fav.bytes;
  state.favicon_type = fav.content_type;

  auto access = std::make_shared<const access::Access>(flag(flags, "allowed-hosts"), flag(flags, "allowed-origins"));
  std::optional<login::Login> login = login::Login::from_args(flags);

  http::Handler handler = server::router(std::move(state));
  if (login) handler = http::wrap(std::move(handler), login::check(std::make_shared<const login::Login>(*login)));
  handler = http::wrap(std::move(handler), access::check(access));

  auto tls_config = tls::from_args(flags, certificate_names(flags));
  if (auto* error = std::get_if<std::string>(&tls_config)) fatal(*error);
  tls::Config tls = std::get<std::optional<tls::Config>>(tls_config).value_or(nullptr);
  const std::string scheme = tls ? "https" : "http";

  auto bound = server::bind(runtime.context(), addr, port);
  if (auto* error = std::get_if<std::string>(&bound)) fatal(*error);
  auto acceptor = std::move(std::get<server::tcp::acceptor>(bound));
  // With --port 0 the system picks the port: show the one it picked.
  boost::system::error_code ec;
  uint16_t shown_port = port == 0 ? acceptor.local_endpoint(ec).port() : port;

  // The handlers are in place before the sign-in line, which tools take as
  // the sign that the server is up.
  auto signals = std::make_shared<asio::signal_set>(runtime.context());
  signals->add(SIGTERM, ec);
  if (!ec) signals->add(SIGINT, ec);
  if (ec) process::panic("registering the signal handlers: " + ec.message());

  QLOG(info, kTarget, "listening on {}://{}:{}", scheme, addr, shown_port);
  QLOG(info, kTarget, "{}", sign_in_line(login, page_url(scheme, addr, shown_port)));

  rt::spawn(runtime.executor(), shutdown_on_signal(std::move(signals)));
  if (tls) {
    runtime.block_on(server::serve_tls(std::move(acceptor), tls, std::move(handler)));
  } else {
    runtime.block_on(server::serve_plain(std::move(acceptor), std::move(handler)));
  }
}

void run(std::vector<std::string> words) {
  if (help::print_if_asked(words)) return;
  Flags flags = parse_args(words);
  log::install(log::settings_from_env());
  process::install_abort_policy();
  // A write to a closed socket or pipe fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::thread([flags = std::move(flags)]() mutable {
      rt::Runtime runtime(2, "qorl-worker");
      serve(runtime, std::move(flags));
      runtime.shutdown();
    }).detach();
  } catch (const std::system_error&) {
    process::panic("failed to spawn thread");
  }
  platform::park_main_thread();
}

}  // namespace qorl
