// What the server's start-up takes from the flag map, read once into one
// record. Reading has no effects: whatever the start-up logs, opens or
// refuses because of a value happens at that value's own step of `serve`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"
#include "files/files.h"
#include "video/video_config.h"

namespace qorl {

struct ClipboardDirections {
  bool to_desktop = true;    // the viewers' clipboard onto this desktop
  bool from_desktop = true;  // this desktop's clipboard to the viewers
  bool operator==(const ClipboardDirections&) const = default;
};

struct StartupFlags {
  std::optional<std::string> display;  // handed on; mac::init chooses the display itself
  std::string addr = "127.0.0.1";      // as given: bind address, listening line, page URL
  uint16_t port = 6901;                // 0: the system picks one
  bool read_only = false;
  bool enable_resize = false;   // as asked; read-only turns dynamic resolution down
  bool resize_allowed = false;  // viewers may ask for a size: enable-resize and not read-only
  video::VideoConfig video;
  ClipboardDirections clipboard;
  bool audio_enabled = true;
  std::string audio_device = "output.monitor";  // what system audio records
  int32_t audio_bitrate = 128000;
  bool microphone_enabled = false;
  std::optional<std::string> microphone_device;  // none: the first loopback device
  double resize_scale = 1.0;  // the hello's "resize" scale
  uint16_t round_corners = 0;
  bool round_windows = false;  // at least one item with a whole radius
  double scroll_px_per_notch = 180;
  std::string file_transfers = "upload,download";  // as given, for the info line
  files::Files files;                              // root as given; made canonical at its step
  std::optional<std::string> favicon;              // none: the built-in icon
  double max_record_seconds = 300;                 // checked at the recorder's step
  std::string max_record_seconds_text;             // as given, for the refusal
  std::string title = "Qorl Computer Stream";
  std::optional<std::string> allowed_hosts;
  std::optional<std::string> allowed_origins;
};

// Every flag the start-up itself reads, each once. `processors` gives the
// encoder threads' default and `capture_scale` the resize scale's (the
// desktop layer's scale, so this runs after mac::init).
StartupFlags read_startup_flags(const Flags& flags, unsigned processors, double capture_scale);

// The video pipeline's settings from the video flags; whether resizing is
// allowed comes from the switches read beside them.
video::VideoConfig video_config(const Flags& flags, unsigned processors, bool resize_allowed);
// --enable-clipboard, compared as an exact word.
ClipboardDirections clipboard_directions(const std::optional<std::string>& value);
// The shared-folder settings, the root as given (else HOME, USERPROFILE, "/").
files::Files files_settings(const Flags& flags, bool read_only);
// `files` with its root made canonical, or kept as given when that fails.
files::Files with_canonical_root(files::Files files);
// Names for a new self-signed certificate: sorted, without duplicates.
std::vector<std::string> certificate_names(const std::string& addr, const std::optional<std::string>& allowed_hosts);

}  // namespace qorl
