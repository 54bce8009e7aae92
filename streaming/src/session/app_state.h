// What the server's routes and every viewer's session share: the hub, the
// shared folder, the microphone relay, the recorder, the page and its icon,
// and the switches that say what viewers may do. The server fills it at
// start-up and hands it to the routes and to each session.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/mic_msg.h"
#include "files/files.h"
#include "hub/hub.h"
#include "record/recorder.h"

namespace qorl::server {

struct AppState {
  std::shared_ptr<hub::Hub> hub;
  bool audio_enabled = true;
  std::chrono::steady_clock::time_point started;  // reference of the ping stamps
  std::shared_ptr<const files::Files> files;
  std::optional<mic::MicSender> mic;  // the microphone relay, when it runs
  std::shared_ptr<record::Recorder> recorder;
  bool resize_allowed = false;
  bool read_only = false;
  std::shared_ptr<const std::string> index;  // the rendered page
  std::shared_ptr<const void> favicon_owner;  // null for the built-in icon
  std::string_view favicon;
  std::string_view favicon_type;
};

}  // namespace qorl::server
