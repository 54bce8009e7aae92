#include "devices/devices.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "devices/agent.h"
#include "devices/credentials.h"
#include "devices/events.h"
#include "devices/http_client.h"
#include "devices/pairing.h"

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

namespace {

using store::CredentialStore;

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Outcome status(const CredentialStore& credentials) {
  auto device = credentials.load();
  if (!device) {
    print("Not paired.\n");
    return uint8_t{0};
  }
  // The token is never shown.
  nlohmann::ordered_json shown;
  shown["deviceId"] = device->device_id;
  shown["name"] = device->name;
  shown["apiUrl"] = device->api_base_url;
  print(shown.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  return uint8_t{0};
}

boost::asio::awaitable<Outcome> unpair(const CredentialStore& credentials) {
  auto device = credentials.load();
  if (!device) {
    print("Not paired.\n");
    co_return uint8_t{0};
  }
  auto client = http_client(co_await boost::asio::this_coro::executor);
  if (auto* failed = std::get_if<Error>(&client)) co_return std::move(*failed);
  auto revoking = pairing::revoke_device(std::get<std::shared_ptr<HttpClient>>(client), *device);
  if (auto failed = co_await std::move(revoking)) co_return std::move(*failed);
  if (auto failed = credentials.clear()) co_return std::move(*failed);
  print("Removed \"" + device->name + "\" from Kavro.\n");
  co_return uint8_t{0};
}

boost::asio::awaitable<Outcome> pair(const CredentialStore& credentials, const DevicesArgs& args,
                                     const DevicesCommand::Pair& command) {
  if (!command.code || command.code->empty()) {
    co_return Error::message(
        "Usage: kavro devices pair <code> [--api-url <url>]. Copy the full command from Settings > Devices > Add "
        "device.");
  }
  const std::string api_url =
      args.api_url && !args.api_url->empty() ? *args.api_url : std::string(default_api_url());
  const std::string hostname = pairing::machine_hostname();
  pairing::PairRequest request{*command.code, pairing::device_name(args.name, hostname),
                               std::string(pairing::PLATFORM), hostname};
  // The URL is checked before the client is made, as before any request.
  if (auto bad = pairing::normalize_api_base_url(api_url); std::holds_alternative<Error>(bad)) {
    co_return std::move(std::get<Error>(bad));
  }
  auto client = http_client(co_await boost::asio::this_coro::executor);
  if (auto* failed = std::get_if<Error>(&client)) co_return std::move(*failed);
  auto pairing =
      pairing::pair_with_code(std::get<std::shared_ptr<HttpClient>>(client), api_url, std::move(request));
  auto paired = co_await std::move(pairing);
  if (auto* failed = std::get_if<Error>(&paired)) co_return std::move(*failed);
  const auto& device = std::get<protocol::StoredDevice>(paired);
  if (auto failed = credentials.save(device)) co_return std::move(*failed);
  print("Paired as \"" + device.name + "\". Run `kavro devices start` to connect.\n");
  co_return uint8_t{0};
}

// The credentials `start` runs with, and the file a removal clears (none
// when they came from standard input).
struct StartCredentials {
  protocol::StoredDevice device;
  std::optional<CredentialStore> file;
};

boost::asio::awaitable<Outcome> start(const CredentialStore& credentials, const DevicesCommand::Start& command) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto exit = std::make_shared<ExitSignal>(ex);
  // SIGTERM and Ctrl-C end the agent cleanly once it runs. Before that (the
  // credentials may still be awaited on standard input) there is nothing to
  // wind down: the signal ends the process as it would without a handler.
  auto running = std::make_shared<std::atomic<bool>>(false);
  boost::asio::signal_set signals(ex, SIGTERM, SIGINT);
  signals.async_wait([exit, running](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (!running->load()) {
      std::signal(signal, SIG_DFL);
      std::raise(signal);
      return;
    }
    exit->fire();
  });

  auto load = [&credentials, from_stdin = command.credentials_stdin]() -> std::variant<StartCredentials, Error> {
    if (from_stdin) {
      auto read = read_stdin_credentials();
      if (auto* failed = std::get_if<Error>(&read)) return std::move(*failed);
      return StartCredentials{std::get<protocol::StoredDevice>(std::move(read)), std::nullopt};
    }
    auto device = credentials.load();
    if (!device) return Error::message("This machine is not paired. Run `kavro devices pair <code>` first.");
    return StartCredentials{std::move(*device), credentials};
  };
  auto loaded = co_await qorl::rt::blocking(std::move(load));
  if (auto* failed = std::get_if<std::string>(&loaded)) co_return Error::message(*failed);
  auto& got = std::get<0>(loaded);
  if (auto* failed = std::get_if<Error>(&got)) co_return std::move(*failed);
  StartCredentials creds = std::get<StartCredentials>(std::move(got));
  running->store(true);
  if (command.credentials_stdin) {
    // The end of standard input ends the agent; so does a watcher that
    // could not even start.
    if (!watch_stdin_closed([exit] { exit->fire(); })) exit->fire();
  }

  agent::EventOutput events =
      command.json ? json_events(creds.file)
                   : log_events(creds.file, std::string(creds.file ? REMOVED_FROM_FILE : REMOVED_FROM_STDIN));
  auto client = http_client(ex);
  if (auto* failed = std::get_if<Error>(&client)) co_return std::move(*failed);

  const auto strand = boost::asio::make_strand(ex);
  agent::DeviceAgent agent(std::get<std::shared_ptr<HttpClient>>(client), std::move(creds.device),
                           command.app_version, std::move(events), real_clock(), ex);
  auto ran = boost::asio::co_spawn(strand, agent.run(exit), boost::asio::use_awaitable);
  const uint8_t code = co_await std::move(ran);
  signals.cancel();
  co_return code;
}

}  // namespace

boost::asio::awaitable<Outcome> run(DevicesArgs args) {
  // The folder first, whatever the command (even none).
  std::filesystem::path folder;
  if (args.config_dir) {
    folder = *args.config_dir;
  } else {
    auto found = store::default_config_dir();
    if (auto* failed = std::get_if<Error>(&found)) co_return std::move(*failed);
    folder = std::get<std::filesystem::path>(found);
  }
  const CredentialStore credentials = CredentialStore::in_folder(folder);

  if (!args.command) {
    print(usage_text());
    co_return uint8_t{0};
  }
  if (auto* unknown = std::get_if<DevicesCommand::Unknown>(&args.command->value)) {
    co_return Error::message("Unknown command \"" + unknown->words.front() + "\".\n\n" +
                             trim_end(usage_text()));
  }
  if (const auto* s = std::get_if<DevicesCommand::Start>(&args.command->value)) {
    auto started = start(credentials, *s);
    co_return co_await std::move(started);
  }
  // The credentials file is small: read and written by this thread
  // directly; the exchange waits on the reactor.
  const auto& value = args.command->value;
  if (std::holds_alternative<DevicesCommand::Status>(value)) co_return status(credentials);
  if (std::holds_alternative<DevicesCommand::Unpair>(value)) {
    auto unpairing = unpair(credentials);
    co_return co_await std::move(unpairing);
  }
  auto pairing = pair(credentials, args, std::get<DevicesCommand::Pair>(value));
  co_return co_await std::move(pairing);
}

}  // namespace kavro::devices
