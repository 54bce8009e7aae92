// The exec operation: one shell command line run for the device service,
// answered with its exit code, its standard output and error as text, and
// whether it was stopped for running too long. A non-zero exit is a result,
// not an error. Any number of commands may run at once, each with its own
// process group and output buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "devices/child.h"
#include "devices/devices.h"
#include "devices/operations.h"

namespace kavro::devices::operations {

struct ExecResult {
  std::optional<int32_t> exit_code;  // none when a signal ended the shell, waiting failed or the kill outlasted the grace
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  bool operator==(const ExecResult&) const = default;
};

// {"exitCode","stdout","stderr","timedOut"}, exitCode null when none.
Json to_json(const ExecResult& result);

// Runs `command` with the user's shell as a login shell ("-lc"), in
// expand_home(cwd or "~"), with no standard input, in a process group of its
// own. After `timeout_seconds` the group is killed and the shell gets 2 s more
// to be collected. The answer comes once both output pipes reach end of file,
// so a background process holding them keeps the command running until the
// time limit. Cancelling the awaiting coroutine kills the group and ends with
// the cancellation (no result); the shell is still reaped.
boost::asio::awaitable<std::variant<ExecResult, Error>> run_command(std::string command,
                                                                   std::optional<std::string> cwd,
                                                                   uint64_t timeout_seconds);

// SIGKILL to the process group `pid`, else (when that fails) to the process.
// Ids above the signed 32-bit range, 0 and 1 are left alone.
void kill_process_tree(uint32_t pid);

// Bytes kept per output stream; one more is kept to know more came.
inline constexpr std::size_t OUTPUT_LIMIT = 1'048'576;

// One stream's output, shared by its reader and the command. The lock is
// held for one append or the final copy only.
struct OutputBuffer {
  std::mutex lock;
  std::string bytes;  // at most OUTPUT_LIMIT + 1
};

// Reads `pipe` to its end in 8 KiB pieces into `buffer`, keeping at most
// OUTPUT_LIMIT + 1 bytes and dropping the rest, so the writer never blocks on
// a full pipe. A read error ends it quietly, as does cancellation.
boost::asio::awaitable<void> collect(child::Fd pipe, std::shared_ptr<OutputBuffer> buffer);

// The buffer as text, invalid UTF-8 replaced by U+FFFD; beyond OUTPUT_LIMIT
// bytes, the first OUTPUT_LIMIT followed by "\n[output truncated]".
std::string capped(OutputBuffer& buffer);

// Owns the kill of a started command: dropped while `pid` is still set (the
// command was abandoned half-way), it kills the whole group. The readers run
// inside the command's wait, so by the time the guard drops they have ended
// or been cancelled with it.
struct RunningCommand {
  std::optional<uint32_t> pid;
  RunningCommand() = default;
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;
  ~RunningCommand() {
    if (pid) kill_process_tree(*pid);
  }
};

}  // namespace kavro::devices::operations
