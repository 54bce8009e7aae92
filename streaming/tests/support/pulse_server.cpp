#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "support/xserver.h"

namespace testsupport {

std::variant<std::unique_ptr<PulseServer>, std::string> PulseServer::start() {
  char tmpl[] = "/tmp/kavro-pulse-XXXXXX";
  if (!mkdtemp(tmpl)) return std::string("mkdtemp failed");
  std::unique_ptr<PulseServer> s(new PulseServer);
  s->dir_ = tmpl;
  s->socket_ = s->dir_ + "/native";
  for (const char* sub : {"/run", "/home"}) std::filesystem::create_directories(s->dir_ + sub);
  if (auto failed = s->launch()) return *failed;
  return s;
}

std::optional<std::string> PulseServer::restart() {
  kill();
  return launch();
}

std::optional<std::string> PulseServer::launch() {
  const std::string script = dir_ + "/server.pa";
  {
    std::ofstream f(script);
    f << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
      << "load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers\n"
      << "load-module module-null-sink sink_name=loopback rate=48000 sink_properties=device.description=Loopback\n"
      << "load-module module-remap-source source_name=mic master=loopback.monitor"
         " source_properties=device.description=Microphone\n"
      << "set-default-sink speakers\n";
  }
  // Everything the child needs is made before fork.
  std::vector<std::string> args{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--no-cpu-limit",
                                "--log-target=stderr", "-F", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string run_dir = dir_ + "/run", home = dir_ + "/home", log_file = dir_ + "/server.log";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // A test process that dies without its destructors takes the server along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    unsetenv("PULSE_SERVER");
    unsetenv("DISPLAY");
    const int devnull = open("/dev/null", O_RDONLY);
    const int out = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (devnull >= 0) dup2(devnull, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  // Ready once a client is answered.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    RunOptions o;
    o.env = client_env();
    o.timeout = std::chrono::seconds(10);
    if (std::filesystem::exists(socket_) && run({"/usr/bin/pactl", "info"}, o).status == 0) return std::nullopt;
    if (reap(pid, std::chrono::milliseconds(0))) {
      pid_ = -1;
      return "pulseaudio exited: " + log();
    }
    if (std::chrono::steady_clock::now() > end) return "pulseaudio did not answer within 30 s: " + log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::map<std::string, std::optional<std::string>> PulseServer::client_env() const {
  return {{"PULSE_SERVER", server()},
          {"HOME", dir_ + "/home"},
          {"XDG_RUNTIME_DIR", dir_ + "/run"},
          {"PULSE_COOKIE", dir_ + "/home/cookie"},
          {"DISPLAY", std::nullopt}};
}

void PulseServer::use_in_this_process() const {
  setenv("PULSE_SERVER", server().c_str(), 1);
  // The client library reads (and may make) a cookie; keep it in our folder.
  setenv("PULSE_COOKIE", (dir_ + "/home/cookie").c_str(), 1);
}

void PulseServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

std::string PulseServer::log() const {
  std::ifstream f(dir_ + "/server.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, std::chrono::seconds(3))) kill();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
