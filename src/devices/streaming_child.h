// The streaming child of a screen share, seen from the agent: the program
// itself started as `kavro qorl` on a free port of 127.0.0.1, its log lines
// copied to the agent's standard error, its readiness (the port accepts a
// connection) and the captured size it logs.
//
// The child ends when the agent drops it (kill on drop), or by itself when the
// agent goes away: its standard input is a pipe whose write end only the
// agent holds, and the child's stop-with-agent thread ends it at end of file.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/oneshot.h"
#include "devices/child.h"
#include "devices/devices.h"
#include "devices/events.h"

namespace kavro::devices::screen {

// The streamed size the child reported.
struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << "x" << s.height; }
};

// The size in a log line of the child: the first word after the first
// "capturing " (up to the next "capturing "), read as "{width}x{height}" with
// a lower-case x and two unsigned 32-bit decimals (digits, an optional
// leading "+", no overflow). Only the pipeline's "capturing {w}x{h} @ …" line
// has one; "capturing display …" has none.
std::optional<Size> captured_size(std::string_view line);

// Builds the child's command for a local port and the allowed hosts text.
using CommandBuilder =
    std::function<std::variant<child::Command, Error>(uint16_t port, const std::string& allowed_hosts)>;

// The running executable as `qorl` on 127.0.0.1:`port`, answering only for
// `allowed_hosts`, without password, file transfers, audio or microphone;
// the agent's environment plus KAVRO_QORL_STOP_WITH_AGENT=1; standard input a
// pipe (the agent keeps its write end and never writes), output discarded,
// error a pipe for the log relay; killed on drop; in the agent's process
// group. "Could not find the Kavro CLI" when /proc/self/exe cannot be read.
std::variant<child::Command, Error> qorl_command(uint16_t port, const std::string& allowed_hosts);

// The last three log lines of a child, oldest first; shared by the relay that
// fills it and the start that reads it.
class Tail {
 public:
  static constexpr size_t KEEP = 3;
  void push(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Longest piece of a child's log line handed on at once; a longer line is cut
// into pieces this long rather than buffered without limit.
inline constexpr size_t MAX_LOG_LINE = 64 * 1024;

// Copies the child's log from `pipe` until end of stream: each line (without
// its line feed and a carriage return before it; bytes that are not UTF-8
// shown as U+FFFD) goes to `write` as "[qorl] {line}\n", then into `tail`; the
// first size found goes through `size`, which is released after it. Reading
// never stops before end of stream, so the child never blocks on its log.
boost::asio::awaitable<void> relay_log(child::Fd pipe, std::shared_ptr<Tail> tail, qorl::oneshot::Sender<Size> size,
                                       LineWriter write);

// A child that accepts connections on its port.
struct Spawned {
  child::Child child;
  uint16_t port = 0;
  std::optional<Size> size;  // none when not logged within a second of readiness
};

// Starts the streaming child on a free local port with `command`, copies its
// log to `log` (a relay task of its own, never aborted: it ends at the end of
// the child's standard error), and waits up to 20 s for its port and then up
// to 1 s for its size. On any failure after the start the child is killed.
// Errors: the system error when no port is free or the child's state cannot
// be read; "Could not start screen sharing" above the system error; "Screen
// sharing stopped ({status}): {last three log lines}"; "Screen sharing did not
// start in time". Cancellable at every wait (boost::system::system_error with
// operation_aborted), killing the child.
boost::asio::awaitable<std::variant<Spawned, Error>> spawn_qorl(CommandBuilder command, std::string allowed_hosts,
                                                               LineWriter log = stderr_writer());

// How a child ended, as this agent writes it: "exit status: 3",
// "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(const child::ExitStatus& status);

}  // namespace kavro::devices::screen
