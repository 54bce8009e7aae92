#include "base/wake_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qorl::hub {

std::variant<std::pair<int, int>, int> wake_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return errno;
  for (int fd : {fds[0], fds[1]}) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
  }
  return std::pair{fds[0], fds[1]};
}

void wait_any(int a, int b, int timeout_ms) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  ::poll(fds, b >= 0 ? 2 : 1, timeout_ms < 0 ? -1 : timeout_ms);
}

void drain_fd(int fd) {
  uint8_t scratch[64];
  while (::read(fd, scratch, sizeof scratch) > 0) {
  }
}

void wake_fd(int fd) {
  const uint8_t byte = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
}

}  // namespace qorl::hub
