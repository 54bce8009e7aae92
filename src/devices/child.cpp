#include "devices/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/blocking.h"

extern char** environ;

namespace kavro::devices::child {

namespace asio = boost::asio;
using node_error::IoError;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

// A spawn attribute object, destroyed on every path.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
struct SpawnObject {
  T value;
  SpawnObject() { Init(&value); }
  ~SpawnObject() { Destroy(&value); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
};
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using Attributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Sets up one of the child's standard streams (`target` 0, 1 or 2). For a
// pipe, `child_end` keeps the child's end open until the start is over and
// `agent_end` receives ours. Returns 0 or an errno.
int plan_stream(FileActions& actions, Stdio how, int target, Fd& child_end, Fd& agent_end) {
  switch (how) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
      Fd read_end(ends[0]);
      Fd write_end(ends[1]);
      if (target == 0) {
        child_end = std::move(read_end);
        agent_end = std::move(write_end);
      } else {
        child_end = std::move(write_end);
        agent_end = std::move(read_end);
      }
      // dup2 leaves the copy without close-on-exec, so only it survives exec.
      return posix_spawn_file_actions_adddup2(&actions.value, child_end.get(), target);
    }
  }
  return EINVAL;
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus status;
  switch (info.si_code) {
    case CLD_EXITED:
      status.code = info.si_status;
      break;
    case CLD_DUMPED:
      status.core_dumped = true;
      status.signal = info.si_status;
      break;
    default:
      status.signal = info.si_status;
      break;
  }
  return status;
}

// waitid on the child, through its pidfd when there is one. `flags` adds to
// WEXITED. Returns 0 with `info.si_pid` 0 when WNOHANG found it running, or an
// errno.
int wait_on(pid_t pid, const Fd& pidfd, int flags, siginfo_t& info) {
  for (;;) {
    info = siginfo_t{};
    int rc = pidfd ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | flags)
                   : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | flags);
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A new pidfd for `pid`, or -1. Each one is an open file of its own, so the
// reactor making one non-blocking leaves the others (and their blocking
// reaps) alone. Called directly: this C library's header lacks C linkage
// for pidfd_open.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The child's environment: ours, with the variables of `extra` added or
// replacing ours of the same name. Points into `storage` and `environ`, so
// both must outlive the spawn.
std::vector<char*> environment_with(const std::vector<std::pair<std::string, std::string>>& extra,
                                    std::vector<std::string>& storage) {
  std::vector<char*> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& v) { return v.first == name; });
    if (!replaced) out.push_back(*entry);
  }
  storage.reserve(extra.size());
  for (const auto& [name, value] : extra) out.push_back(storage.emplace_back(name + "=" + value).data());
  out.push_back(nullptr);
  return out;
}

bool has_exited(pid_t pid, const Fd& pidfd) {
  siginfo_t info;
  return wait_on(pid, pidfd, WNOHANG | WNOWAIT, info) != 0 || info.si_pid != 0;
}

}  // namespace

std::variant<Child, IoError> spawn(const Command& command) {
  if (has_nul(command.program) || (command.cwd && has_nul(*command.cwd)))
    return IoError::own("nul byte found in provided data");
  for (const auto& arg : command.args)
    if (has_nul(arg)) return IoError::own("nul byte found in provided data");
  for (const auto& [name, value] : command.env) {
    if (has_nul(name) || has_nul(value)) return IoError::own("nul byte found in provided data");
    if (name.empty() || name.find('=') != std::string::npos) return IoError::own("invalid environment variable name");
  }

  FileActions actions;
  Attributes attributes;
  Fd child_ends[3];
  Fd agent_ends[3];
  const Stdio plan[3] = {command.in, command.out, command.err};
  for (int target = 0; target < 3; ++target)
    if (int e = plan_stream(actions, plan[target], target, child_ends[target], agent_ends[target])) return IoError::from_errno(e);
  // A missing folder fails the start itself (ENOENT), not the child later.
  if (command.cwd)
    if (int e = posix_spawn_file_actions_addchdir_np(&actions.value, command.cwd->c_str())) return IoError::from_errno(e);
  // Everything the agent has open (sockets, other children's pipes) stays
  // out of the child, also descriptors some library made without O_CLOEXEC.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3)) return IoError::from_errno(e);

  // The agent ignores SIGPIPE for itself; its children get the usual
  // behaviour back, and none of the agent's blocked signals.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setsigdefault(&attributes.value, &defaults);
  posix_spawnattr_setsigmask(&attributes.value, &mask);
  posix_spawnattr_setpgroup(&attributes.value, 0);
  posix_spawnattr_setflags(&attributes.value, flags);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> added;
  std::vector<char*> env;
  if (!command.env.empty()) env = environment_with(command.env, added);

  pid_t pid = -1;
  if (int e = posix_spawnp(&pid, command.program.c_str(), &actions.value, &attributes.value, argv.data(),
                           command.env.empty() ? environ : env.data()))
    return IoError::from_errno(e);

  // A pidfd lets the wait sleep in the reactor. Kernels before 5.3 have none
  // (ENOSYS), and the descriptor table may be full: the wait then polls.
  Fd pidfd(open_pidfd(pid));
  Child child(pid, std::move(pidfd), command.kill_on_drop);
  child.stdin_pipe = std::move(agent_ends[0]);
  child.stdout_pipe = std::move(agent_ends[1]);
  child.stderr_pipe = std::move(agent_ends[2]);
  return child;
}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      kill_on_drop_(other.kill_on_drop_),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_) {}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  if (kill_on_drop_) kill();
  // The reap may have to wait for the child to end; it must hold no worker.
  asio::post(qorl::rt::blocking_pool(), [pid = pid_, pidfd = std::move(pidfd_)] {
    siginfo_t info;
    wait_on(pid, pidfd, 0, info);
  });
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::variant<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (reaped_) return status_;
  siginfo_t info;
  if (int e = wait_on(pid_, pidfd_, WNOHANG, info)) return IoError::from_errno(e);
  if (info.si_pid == 0) return std::nullopt;
  reaped_ = true;
  status_ = status_of(info);
  return status_;
}

asio::awaitable<std::optional<ExitStatus>> Child::wait() {
  if (reaped_) co_return status_;
  auto executor = co_await asio::this_coro::executor;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  // Not a dup of pidfd_: that would share the non-blocking flag the reactor
  // sets, and a blocking reap on it would fail with EAGAIN.
  Fd notice(pidfd_ ? open_pidfd(pid_) : -1);
  asio::posix::stream_descriptor exit_notice(executor);
  boost::system::error_code not_watched;
  if (notice) exit_notice.assign(notice.get(), not_watched);
  if (notice && !not_watched) {
    notice.release();
    // The reactor does not look at a descriptor's state when a wait starts:
    // an exit that lands between making the descriptor and queueing the wait
    // can be announced to nobody. So once the wait is queued, look once more
    // and end the wait ourselves if the child is already gone.
    bool exited_before = false;
    auto start = [this, &exit_notice, &exited_before](auto handler) {
      exit_notice.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
      if (has_exited(pid_, pidfd_)) {
        exited_before = true;
        exit_notice.cancel();
      }
    };
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
    if (ec == asio::error::operation_aborted && !exited_before) throw boost::system::system_error(ec);
    if (ec && ec != asio::error::operation_aborted) co_return std::nullopt;
  } else {
    // Without a pidfd (a kernel before 5.3, no descriptor left) or when the
    // reactor cannot watch it: look every 20 ms.
    asio::steady_timer tick(executor);
    while (!has_exited(pid_, pidfd_)) {
      tick.expires_after(std::chrono::milliseconds(20));
      auto [ec] = co_await tick.async_wait(token);
      if (ec) throw boost::system::system_error(ec);
    }
  }
  siginfo_t info;
  if (wait_on(pid_, pidfd_, 0, info) != 0) co_return std::nullopt;
  reaped_ = true;
  status_ = status_of(info);
  co_return status_;
}

bool kill_group(pid_t pgid) {
  // kill(0) is our own group and kill(-1) every process we may signal.
  if (pgid <= 1) return false;
  return ::kill(-pgid, SIGKILL) == 0;
}

}  // namespace kavro::devices::child
