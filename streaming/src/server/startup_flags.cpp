#include "server/startup_flags.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/env.h"
#include "base/sat.h"
#include "base/text.h"

namespace qorl {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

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

// Whether any "name:radius" item of --round-windows has a whole u16 radius.
bool any_round_window(const std::optional<std::string>& items) {
  if (!items) return false;
  for (const auto& item : split(*items, ',')) {
    size_t colon = item.rfind(':');
    if (colon != std::string::npos && parse_whole(std::string_view(item).substr(colon + 1), 65535)) return true;
  }
  return false;
}

}  // namespace

StartupFlags read_startup_flags(const Flags& flags, unsigned processors, double capture_scale) {
  StartupFlags s;
  s.display = flag(flags, "display");
  s.addr = flag(flags, "addr").value_or(s.addr);
  s.port = whole_or<uint16_t>(flag(flags, "port"), s.port);
  s.read_only = truthy(flag(flags, "read-only"), false);
  s.enable_resize = truthy(flag(flags, "enable-resize"), false);
  s.resize_allowed = s.enable_resize && !s.read_only;
  s.video = video_config(flags, processors, s.resize_allowed);
  s.clipboard = clipboard_directions(flag(flags, "enable-clipboard"));
  s.audio_enabled = truthy(flag(flags, "audio-enabled"), true);
  s.audio_device = flag(flags, "audio-device-name").value_or(s.audio_device);
  s.audio_bitrate = sat_cast<int32_t>(range_max(flag(flags, "audio-bitrate"), s.audio_bitrate));
  s.microphone_enabled = truthy(flag(flags, "microphone-enabled"), false);
  s.microphone_device = flag(flags, "microphone-device");
  s.resize_scale = range_max(flag(flags, "resize-scale"), capture_scale);
  s.round_corners = sat_cast<uint16_t>(range_max(flag(flags, "round-corners"), 0));
  s.round_windows = any_round_window(flag(flags, "round-windows"));
  s.scroll_px_per_notch = range_max(flag(flags, "scroll-px-per-notch"), s.scroll_px_per_notch);
  s.file_transfers = flag(flags, "file-transfers").value_or(s.file_transfers);
  s.files = files_settings(flags, s.read_only);
  s.favicon = flag(flags, "favicon");
  s.max_record_seconds_text = flag(flags, "max-record-seconds").value_or("");
  s.max_record_seconds = range_max(flag(flags, "max-record-seconds"), s.max_record_seconds);
  s.title = flag(flags, "title").value_or(s.title);
  s.allowed_hosts = flag(flags, "allowed-hosts");
  s.allowed_origins = flag(flags, "allowed-origins");
  return s;
}

video::VideoConfig video_config(const Flags& flags, unsigned processors, bool resize_allowed) {
  video::VideoConfig c;
  c.enable_resize = resize_allowed;
  // Within 1..240 as the desktop layer keeps it: 0 would leave the pacing and
  // the encoder without a frame interval.
  c.framerate = std::clamp<uint32_t>(sat_cast<uint32_t>(range_max(flag(flags, "framerate"), 60)), 1, 240);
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

files::Files files_settings(const Flags& flags, bool read_only) {
  files::Files f;
  std::string transfers = flag(flags, "file-transfers").value_or("upload,download");
  bool upload = false, download = false;
  for (const auto& item : split(transfers, ',')) {
    std::string_view word = text::trim_unicode(item);
    upload = upload || word == "upload";
    download = download || word == "download";
  }
  f.upload = upload && !read_only;
  f.download = download;
  std::optional<std::string> given = flag(flags, "files-root");
  if (!given) given = env::text("HOME");
  if (!given) given = env::text("USERPROFILE");
  f.root = given.value_or("/");
  std::string dir = flag(flags, "upload-dir").value_or("Downloads");
  size_t first = dir.find_first_not_of('/');
  dir = first == std::string::npos ? "" : dir.substr(first, dir.find_last_not_of('/') - first + 1);
  f.upload_dir = dir;
  f.max_upload = sat_cast<uint64_t>(range_max(flag(flags, "max-upload-mb"), 0) * 1048576.0);
  return f;
}

files::Files with_canonical_root(files::Files files) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(files.root, ec);
  if (!ec) files.root = canonical;
  return files;
}

std::vector<std::string> certificate_names(const std::string& addr, const std::optional<std::string>& allowed_hosts) {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  if (auto v = env::text("COMPUTERNAME")) names.push_back(ascii_lower(*v));
  if (auto v = env::text("HOSTNAME")) names.push_back(ascii_lower(*v));
  if (addr != "::" && addr != "::1" && addr != "0.0.0.0" && addr != "127.0.0.1" && addr != "localhost") {
    names.push_back(addr);
  }
  if (allowed_hosts) {
    for (const auto& item : split(*allowed_hosts, ',')) {
      std::string h(text::trim_unicode(item));
      if (h.empty() || h == "*") continue;
      names.push_back(h.front() == '.' ? "*" + h : h);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace qorl
