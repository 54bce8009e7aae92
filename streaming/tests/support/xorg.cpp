#include "support/xorg.h"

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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// The 60 Hz modes the display tests are written against; keeping them at one
// rate keeps them all past the desktop layer's refresh filter.
constexpr const char* kStandardModelines[] = {
    "\"1920x1080\" 173.00 1920 2048 2248 2576 1080 1083 1088 1120 -hsync +vsync",
    "\"1600x900\" 118.25 1600 1696 1856 2112 900 903 908 934 -hsync +vsync",
    "\"1280x720\" 74.50 1280 1344 1472 1664 720 723 728 748 -hsync +vsync",
};

// No input devices: nothing real to read, and the input drivers are not
// installed. DontVTSwitch and the dummy driver's own "no console needed" keep
// the server off the virtual terminals, so parallel servers never fight over
// one. GLX is left out: nothing here draws with it and it is a third of the
// start-up time.
std::string config_text(const XorgOptions& options) {
  std::ostringstream c;
  c << "Section \"ServerFlags\"\n"
       "  Option \"AutoAddDevices\" \"false\"\n"
       "  Option \"AutoEnableDevices\" \"false\"\n"
       "  Option \"DontVTSwitch\" \"true\"\n"
       "EndSection\n"
       "Section \"Module\"\n"
       "  Disable \"glx\"\n"
       "EndSection\n"
       "Section \"Device\"\n"
       "  Identifier \"dummy\"\n"
       "  Driver \"dummy\"\n"
       "  VideoRam 256000\n"
       "EndSection\n"
       "Section \"Monitor\"\n"
       "  Identifier \"monitor\"\n"
       "  HorizSync 5-1000\n"
       "  VertRefresh 5-200\n";
  for (const char* line : kStandardModelines) c << "  Modeline " << line << "\n";
  for (const std::string& line : options.extra_modelines) c << "  Modeline " << line << "\n";
  c << "EndSection\n"
       "Section \"Screen\"\n"
       "  Identifier \"screen\"\n"
       "  Device \"dummy\"\n"
       "  Monitor \"monitor\"\n"
       "  DefaultDepth 24\n"
       "  SubSection \"Display\"\n"
       "    Depth 24\n"
       // The first name is the mode the screen starts in.
       "    Modes \""
    << options.start_mode << "\"";
  for (const char* name : {"1920x1080", "1600x900", "1280x720"})
    if (options.start_mode != name) c << " \"" << name << "\"";
  c << "\n"
       "    Virtual 3840 2160\n"
       "  EndSubSection\n"
       "EndSection\n";
  return c.str();
}

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return bool(f.flush());
}

// The server's own account of a failed start: its error lines, else its last lines.
std::string log_excerpt(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> errors, last;
  for (std::string line; std::getline(f, line);) {
    const bool legend = line.find("(EE) error,") != std::string::npos;
    if (!legend && (line.find("(EE)") != std::string::npos || line.find("Fatal") != std::string::npos))
      errors.push_back(line);
    last.push_back(line);
    if (last.size() > 8) last.erase(last.begin());
  }
  const auto& lines = errors.empty() ? last : errors;
  std::string out;
  for (size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) out += "\n  " + lines[i];
  return out;
}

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

}  // namespace

std::variant<XorgServer, std::string> XorgServer::start(const XorgOptions& options) {
  std::string dir_template = (fs::temp_directory_path() / "kavro-xorg-XXXXXX").string();
  if (!mkdtemp(dir_template.data())) return std::string("mkdtemp: ") + std::strerror(errno);
  const fs::path dir = dir_template;
  struct Cleanup {
    fs::path dir;
    bool keep = false;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string config = (dir / "xorg.conf").string();
  const std::string log = (dir / "Xorg.log").string();
  const fs::path config_dir = dir / "xorg.conf.d";
  // A config folder of our own keeps the machine's /etc/X11/xorg.conf.d
  // snippets out; Xorg complains about a folder with no file in it.
  std::error_code ec;
  fs::create_directory(config_dir, ec);
  if (ec || !write_file(config, config_text(options)) ||
      !write_file(config_dir / "00-empty.conf", "# the test's server reads only ../xorg.conf\n"))
    return "cannot write the Xorg config into " + dir.string();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const std::string out_path = (dir / "stderr.txt").string();
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls.
  std::vector<std::string> args = {"Xorg",     "-displayfd", std::to_string(fds[1]), "-config",
                                   config,     "-configdir", config_dir.string(),    "-noreset",
                                   "-nolisten", "tcp",       "-logfile",             log};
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
    // Only the write end survives exec; Xorg writes its display number there.
    fcntl(fds[1], F_SETFD, 0);
    const int devnull = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (devnull >= 0) dup2(devnull, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execvp("Xorg", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string error;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "Xorg did not report a display within 30 s";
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
      error = "Xorg exited before reporting a display";
      if (!fs::exists(log))
        error += " (is it installed?)";
      else if (geteuid() != 0)
        error += " (it needs root)";
      error += log_excerpt(fs::exists(log) ? log : out_path);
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
  cleanup.keep = true;
  return XorgServer(pid, ":" + number, dir.string(), log);
}

XorgServer::XorgServer(XorgServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      display_(std::move(other.display_)),
      dir_(std::exchange(other.dir_, {})),
      log_(std::move(other.log_)) {}

XorgServer::~XorgServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, std::chrono::seconds(5))) kill();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void XorgServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

RunResult xrandr(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "xrandr"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env["DISPLAY"] = display;
  options.env["XAUTHORITY"] = std::nullopt;
  return run(argv, options);
}

}  // namespace testsupport
