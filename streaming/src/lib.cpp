#include "lib.h"

#include <csignal>
#include <thread>

#include "help.h"
#include "log.h"
#include "platform/main_queue.h"
#include "process.h"
#include "runtime.h"

namespace qorl {

void serve(rt::Runtime& runtime, Flags flags) {
  (void)runtime;
  (void)flags;
  QLOG(warn, "qorl", "qorl {}: the streaming server is not part of this build yet", VERSION);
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
