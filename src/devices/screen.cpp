#include "devices/screen.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kavro::devices::screen {

void stop_with_agent(int fd, const std::function<void(int)>& exit_process) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file: the agent went away; or a read error
  }
  exit_process(0);
  std::abort();  // exit_process never returns
}

}  // namespace kavro::devices::screen
