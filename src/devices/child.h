// Child processes of the device agent: the shell of an exec and the streaming
// command of a screen share. A child is started with posix_spawnp, which is
// safe in the agent's threaded process, with exactly the descriptors asked for
// (every other one is closed in the child), SIGPIPE at its default and no
// blocked signals, whatever the agent itself ignores or blocks.
//
// A Child is always reaped: by wait() or try_wait() when its exit is collected,
// else in the background once the Child object is dropped, so no zombie stays.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "devices/node_error.h"

namespace kavro::devices::child {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// Where one of the child's standard streams goes.
enum class Stdio {
  Null,     // the null device
  Pipe,     // a new pipe; the agent keeps the other end
  Inherit,  // the agent's own stream
};

struct Command {
  std::string program;            // searched in PATH like a shell when it has no "/"
  std::vector<std::string> args{};  // the arguments after the program name
  std::optional<std::string> cwd{};  // the child's working folder; the agent's when none
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // The leader of a new process group of its own (group id = its pid), so
  // kill_group reaches everything it starts; else it stays in the agent's.
  bool own_group = false;
  // Dropping the Child sends SIGKILL to a child whose exit was not collected.
  bool kill_on_drop = false;
  // Variables (name, value) added to the agent's environment, which the
  // child otherwise inherits whole; one of the same name is replaced.
  std::vector<std::pair<std::string, std::string>> env{};
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;  // the status when it exited by itself
  int signal = 0;           // the signal that ended it, else 0
  bool core_dumped = false;
  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child first if asked to (Command::kill_on_drop); reaps it in
  // the background when its exit was not collected.
  ~Child();

  pid_t pid() const { return pid_; }

  // The agent's ends of the pipes asked for (Stdio::Pipe), to be taken.
  Fd stdin_pipe;
  Fd stdout_pipe;
  Fd stderr_pipe;

  // Waits for the child to end without holding a thread, and reaps it. None
  // when waiting failed. Cancellable: a terminal cancellation ends the wait at
  // once (operation_aborted) and leaves the child running and unreaped.
  // One wait at a time.
  boost::asio::awaitable<std::optional<ExitStatus>> wait();

  // Whether the child has ended, without waiting; reaps it when it has.
  std::variant<std::optional<ExitStatus>, node_error::IoError> try_wait();

  // SIGKILL to the child alone, while its exit was not collected.
  void kill();

 private:
  friend std::variant<Child, node_error::IoError> spawn(const Command& command);
  Child(pid_t pid, Fd pidfd, bool kill_on_drop) : pid_(pid), pidfd_(std::move(pidfd)), kill_on_drop_(kill_on_drop) {}

  pid_t pid_ = -1;
  Fd pidfd_;  // none when the kernel gives none: waits then poll
  bool kill_on_drop_ = false;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;  // once reaped; none when waiting failed
};

// Starts a child. The error carries the errno of the failed start (ENOENT for
// a missing program or working folder); a NUL byte in the program, an argument
// or the folder is refused as "nul byte found in provided data" before
// anything starts, and so is one in a variable of `env`; a variable name that
// is empty or holds "=" is refused as "invalid environment variable name".
std::variant<Child, node_error::IoError> spawn(const Command& command);

// SIGKILL to the whole process group `pgid`; false when it could not be sent.
// Never sends to groups 0 and 1 (the caller's own group, every process).
bool kill_group(pid_t pgid);

}  // namespace kavro::devices::child
