#include "devices/devices.h"

#include <cstdio>

namespace kavro::devices {

std::string Error::joined() const {
  std::string out;
  for (const auto& m : chain) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string_view default_api_url() { return KAVRO_API_URL_DEFAULT; }

std::string usage_text() {
  std::string out =
      "Usage: kavro devices <command> [options]\n"
      "\n"
      "Connect this machine to Kavro so sessions you start can run commands and\n"
      "read or write files on it. Other members of your workspace can see the\n"
      "device but never use it.\n"
      "\n"
      "Commands:\n"
      "  pair <code> [--api-url <url>] [--name <name>]\n"
      "                 Pair using a code from Settings > Devices > Add device\n"
      "  start          Connect and handle requests until stopped (Ctrl+C)\n"
      "  status         Show the paired device\n"
      "  unpair         Remove this device from Kavro and delete local credentials\n"
      "\n"
      "Options:\n"
      "  --api-url <url>      Kavro API to pair with\n"
      "                       (default: $KAVRO_API_URL or ";
  out += default_api_url();
  out +=
      ")\n"
      "  --config-dir <dir>   Where credentials are stored\n"
      "                       (default: $KAVRO_DEVICE_CONFIG_DIR or ~/.config/kavro-device)\n"
      "  -h, --help           Show this help\n"
      "  -v, --version        Show the version\n";
  return out;
}

namespace {

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

}  // namespace

boost::asio::awaitable<Outcome> run(DevicesArgs args) {
  if (!args.command) {
    std::string usage = usage_text();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
    co_return uint8_t{0};
  }
  if (auto* unknown = std::get_if<DevicesCommand::Unknown>(&args.command->value)) {
    co_return Error::message("Unknown command \"" + unknown->words.front() + "\".\n\n" +
                             trim_end(usage_text()));
  }
  co_return Error::message("The device agent is not part of this build yet.");
}

}  // namespace kavro::devices
