#include "support/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace testsupport {

bool reap(int pid, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    const int rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid || (rc < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(10'000);
  }
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

std::variant<std::pair<int, std::string>, std::string> launch_x_server(
    const XLaunch& launch, const std::function<std::string()>& on_early_exit) {
  const std::string program = launch.argv.empty() ? std::string() : launch.argv.front();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls.
  std::vector<std::string> args = launch.argv;
  args.insert(args.begin() + (args.empty() ? 0 : 1), {"-displayfd", std::to_string(fds[1])});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    // A test process that dies without its destructors takes the server along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // Only the write end survives exec; the server writes its display number there.
    fcntl(fds[1], F_SETFD, 0);
    const int devnull = open("/dev/null", O_RDWR);
    const int out = launch.output_path.empty() ? devnull
                                               : open(launch.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (devnull >= 0) dup2(devnull, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  const auto end = std::chrono::steady_clock::now() + launch.limit;
  std::string error;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = program + " did not report a display within " + std::to_string(launch.limit.count()) + " s";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, int(left.count())) < 0 && errno != EINTR) {
      error = std::string("poll: ") + std::strerror(errno);
      break;
    }
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      error = program + " exited before reporting a display";
      error += on_early_exit ? on_early_exit() : std::string(" (is it installed?)");
      break;
    }
    number.append(buf, size_t(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  if (!error.empty()) {
    ::kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(5));
    return error;
  }
  number.resize(number.find('\n'));
  return std::pair<int, std::string>{pid, ":" + number};
}

std::variant<XServer, std::string> XServer::start(int width, int height) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  auto launched =
      launch_x_server({{"Xvfb", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"}, "", std::chrono::seconds(20)});
  if (auto* error = std::get_if<std::string>(&launched)) return *error;
  auto [pid, display] = std::get<std::pair<int, std::string>>(launched);
  return XServer(pid, display);
}

XServer::XServer(XServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

XServer::~XServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, std::chrono::seconds(3))) kill();
}

void XServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

}  // namespace testsupport
