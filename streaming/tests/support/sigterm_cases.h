// SIGTERM sent to the real `kavro qorl` while it is in a given state: idle
// right after its sign-in line, streaming to a WebSocket viewer, or in the
// middle of an HTTP/2 response over TLS. Shared by the end-to-end test (which
// checks how the server ends) and the benchmark (which times it).
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace testsupport {

enum class Busy {
  SignedIn,       // nothing going on: the signal comes right after the sign-in line
  Viewer,         // a WebSocket viewer is connected and has received video
  Http2Download,  // an HTTP/2 GET over TLS has its response headers, the body held back
};

std::string to_string(Busy busy);
std::vector<Busy> all_busy_cases();
// For GoogleTest, which names a case by it.
inline void PrintTo(Busy busy, std::ostream* os) { *os << to_string(busy); }

struct SigtermRun {
  bool started = false;   // the server printed its sign-in line
  bool busy = false;      // the case's state was reached before the signal
  std::string why_not;    // what went wrong before the signal, or the log of a server that outlived the deadline
  std::optional<RunResult> result;  // nullopt: still running at the deadline (then killed)
  std::chrono::microseconds elapsed{};  // from the signal to the observed exit
};

// Starts a server on a private Xvfb, brings it into `busy`, sends SIGTERM and
// waits up to `deadline` for it to end.
SigtermRun sigterm_while(Busy busy, std::chrono::milliseconds deadline);

// An HTTP/2 GET by prior knowledge over TLS whose stream window is 0, so the
// server has sent its response headers and waits for room to send the body.
class HeldHttp2Get {
 public:
  HeldHttp2Get(uint16_t port, const std::string& path);
  ~HeldHttp2Get();
  HeldHttp2Get(const HeldHttp2Get&) = delete;
  HeldHttp2Get& operator=(const HeldHttp2Get&) = delete;
  // The response's :status byte (0x88 is 200 from the static table), once
  // its HEADERS frame came within `wait`.
  std::optional<int> response_started(std::chrono::milliseconds wait);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace testsupport
