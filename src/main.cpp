// kavro: the entry point. Parses the command line and hands over to
// `kavro qorl` (the streaming command, in this process) or `kavro devices`
// (the device agent, on a runtime of its own).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/runtime.h"
#include "cli.h"
#include "devices/screen.h"
#include "server/lib.h"

namespace kavro {
namespace {

void print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

int run_qorl(cli::QorlArgs args) {
  if (std::getenv("KAVRO_QORL_STOP_WITH_AGENT") != nullptr) {
    // The device agent holds our standard input; when it goes away, so do we.
    // Not joined: the watcher ends only by ending the process.
    try {
      std::thread([] {
        devices::screen::stop_with_agent(STDIN_FILENO, [](int status) { qorl::process::exit(status); });
      }).detach();
    } catch (const std::system_error&) {
      qorl::process::panic("failed to spawn thread");
    }
  }
  std::vector<std::string> words{"--addr=127.0.0.1", "--title=Kavro Computer"};
  words.insert(words.end(), args.flags.begin(), args.flags.end());
  qorl::run(std::move(words));
  return 0;
}

int run_devices(devices::DevicesArgs args) {
  // A runtime whose workers cannot all start stops those that did, so the
  // failure is reported rather than waited on.
  std::optional<qorl::rt::Runtime> runtime;
  try {
    runtime.emplace(std::max(1u, std::thread::hardware_concurrency()), "devices-worker");
  } catch (const std::exception& e) {
    qorl::process::panic(std::string("failed to start the async runtime: ") + e.what());
  }
  devices::Outcome outcome = runtime->block_on(devices::run(std::move(args)));
  int status = 1;
  if (auto* code = std::get_if<uint8_t>(&outcome)) {
    status = *code;
  } else {
    print(stderr, "error: " + std::get<devices::Error>(outcome).joined() + "\n");
  }
  // Everything that matters is done and written. A file call the agent
  // abandoned may still be stuck on the blocking pool (a named pipe nobody
  // opens, a hung mount); the process does not wait for it.
  qorl::process::exit(status);
}

int main(int argc, char** argv) {
  qorl::process::limit_allocator_arenas();
  // Writes to a closed pipe or socket fail with EPIPE instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* api_url_env = std::getenv("KAVRO_API_URL");
  cli::ParseResult parsed =
      cli::try_parse(args, api_url_env ? std::optional<std::string>(api_url_env) : std::nullopt);
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    print(exit->to_stdout() ? stdout : stderr, exit->text);
    return exit->status();
  }
  cli::CliArgs& cli_args = std::get<cli::CliArgs>(parsed);
  if (cli_args.version) {
    print(stdout, std::string(cli::VERSION) + "\n");
    return 0;
  }
  if (!cli_args.command) {
    print(stdout, cli::top_help());
    return 0;
  }
  if (auto* q = std::get_if<cli::QorlArgs>(&*cli_args.command)) return run_qorl(std::move(*q));
  return run_devices(std::move(std::get<devices::DevicesArgs>(*cli_args.command)));
}

}  // namespace
}  // namespace kavro

int main(int argc, char** argv) { return kavro::main(argc, argv); }
