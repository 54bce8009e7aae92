// Whether a viewer still takes what is sent to it, judged from its TCP socket
// rather than from our writes: one write of a large message may rightly take
// minutes on a slow link, but a peer that acknowledges no byte for a minute
// while data waits for it is reading nothing (or is gone without a word).
// Such a viewer's session ends, and with it everything queued to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qorl::server {

inline constexpr std::chrono::seconds kSendStall{60};

struct SocketProgress {
  uint64_t acked = 0;    // bytes the peer has acknowledged, ever
  uint64_t waiting = 0;  // bytes written and not yet acknowledged
};

// The kernel's figures for `fd`; none for a socket that is not TCP.
std::optional<SocketProgress> socket_progress(int fd);

// Judges a series of readings of one socket.
class SendStall {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SendStall(Clock::time_point now) : progress_at_(now) {}

  // True once bytes have waited for kSendStall without one of them being
  // acknowledged. Nothing waiting counts as progress.
  bool stalled(const SocketProgress& reading, Clock::time_point now);

 private:
  std::optional<uint64_t> acked_;
  Clock::time_point progress_at_;
};

}  // namespace qorl::server
