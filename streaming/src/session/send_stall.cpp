#include "session/send_stall.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // the kernel's tcp_info: glibc's lacks the acknowledged bytes
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace qorl::server {

std::optional<SocketProgress> socket_progress(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // Kernels before 4.1 do not report the acknowledged bytes.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  int waiting = 0;
  if (::ioctl(fd, SIOCOUTQ, &waiting) != 0 || waiting < 0) return std::nullopt;
  return SocketProgress{info.tcpi_bytes_acked, uint64_t(waiting)};
}

bool SendStall::stalled(const SocketProgress& reading, Clock::time_point now) {
  if (reading.waiting == 0 || reading.acked != acked_) {
    acked_ = reading.acked;
    progress_at_ = now;
    return false;
  }
  return now - progress_at_ >= kSendStall;
}

}  // namespace qorl::server
