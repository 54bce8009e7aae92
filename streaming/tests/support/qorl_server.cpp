#include "support/qorl_server.h"

#include <cstdlib>
#include <regex>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavro-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::optional<std::string>> server_env(const std::filesystem::path& home) {
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"QORL_TLS_DIR", std::nullopt},
      {"QORL_PASSWORD", std::nullopt},
      {"QORL_BASIC_AUTH_PASSWORD", std::nullopt},
      {"QORL_LOG", std::nullopt},
      {"QORL_LOG_STYLE", "never"},
      {"KAVRO_QORL_STOP_WITH_AGENT", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"COMPUTERNAME", std::nullopt},
      {"HOSTNAME", std::nullopt},
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"ALL_PROXY", std::nullopt},
  };
}

QorlServer::QorlServer(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
                       bool wait_for_listening) {
  auto full_env = server_env(home_.path());
  if (!env.count("DISPLAY")) {
    auto started = XServer::start(640, 480);
    if (auto* error = std::get_if<std::string>(&started)) throw std::runtime_error("cannot start Xvfb: " + *error);
    x_ = std::make_unique<XServer>(std::move(std::get<XServer>(started)));
    full_env["DISPLAY"] = x_->display();
  }
  for (auto& [k, v] : env) full_env[k] = v;
  std::vector<std::string> argv{KAVRO_BIN, "qorl"};
  bool has_port = false;
  for (const auto& a : args) has_port = has_port || a.rfind("--port", 0) == 0;
  if (!has_port) argv.insert(argv.end(), {"--port", "0"});
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(argv, full_env);
  if (!wait_for_listening) return;
  std::string err = child_->read_err_until("listening on ", std::chrono::seconds(20));
  err = child_->read_err_until("\n", std::chrono::milliseconds(200));
  std::smatch m;
  static const std::regex listening(R"(listening on https?://.*:(\d+)\n)");
  if (std::regex_search(err, m, listening)) port_ = static_cast<uint16_t>(std::stoi(m[1]));
}

std::string QorlServer::log(std::chrono::milliseconds wait) { return child_->read_err_until("\x01", wait); }

bool QorlServer::wait_log(const std::string& needle, std::chrono::milliseconds wait) {
  return child_->read_err_until(needle, wait).find(needle) != std::string::npos;
}

std::string QorlServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

RunResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env["http_proxy"] = std::nullopt;
  o.env["https_proxy"] = std::nullopt;
  return run(argv, o);
}

}  // namespace testsupport
