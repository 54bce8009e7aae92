#include "support/xorg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

  const std::string out_path = (dir / "stderr.txt").string();
  auto launched = launch_x_server(
      {{"Xorg", "-config", config, "-configdir", config_dir.string(), "-noreset", "-nolisten", "tcp", "-logfile", log},
       out_path,
       std::chrono::seconds(30)},
      [&] {
        std::string why;
        if (!fs::exists(log))
          why += " (is it installed?)";
        else if (geteuid() != 0)
          why += " (it needs root)";
        return why + log_excerpt(fs::exists(log) ? log : out_path);
      });
  if (auto* error = std::get_if<std::string>(&launched)) return *error;
  auto [pid, display] = std::get<std::pair<int, std::string>>(launched);
  cleanup.keep = true;
  return XorgServer(pid, display, dir.string(), log);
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

std::optional<std::pair<int, int>> screen_size(const std::string& display) {
  auto r = xrandr(display, {});
  if (r.status != 0) return std::nullopt;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(" current ");
    if (line.rfind("Screen 0:", 0) == 0 && at != std::string::npos) {
      int w = 0, h = 0;
      if (std::sscanf(line.c_str() + at, " current %d x %d", &w, &h) == 2) return std::pair{w, h};
    }
  }
  return std::nullopt;
}

}  // namespace testsupport
