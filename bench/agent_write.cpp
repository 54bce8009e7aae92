// The device agent's memory for one large `write_file`: `kavro devices
// start` against the tests' fake device service, handed a write of N MiB of
// random bytes (4/3 as much base64 in one poll reply). Its resident memory
// at rest beforehand, its peak (VmHWM) once the write is answered, and the
// peak against the file's size; the file is checked byte for byte.
//
// Usage: build/bench/agent_write [MiB]   (default 100)
//
// A benchmark, not a test: run it by hand.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "devices/operations.h"
#include "proc_stats.h"
#include "support/fake_service.h"
#include "support/qorl_server.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using kavro::devices::testing::FakeService;

// The lines the fake's log gained after `offset` (it also holds the whole
// scripted reply, too large to read again and again).
std::string log_after(const fs::path& log, std::streamoff offset) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 100;
  if (mib <= 0) {
    std::fprintf(stderr, "usage: agent_write [MiB]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(v);
  }

  testsupport::TempDir dir;
  FakeService service(dir.path());
  if (service.port() == 0) {
    std::fprintf(stderr, "agent_write: the fake service did not start\n");
    return 1;
  }
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  std::ofstream(config / "device.json") << json{{"deviceId", "d1"}, {"name", "desk"}, {"apiBaseUrl", service.url()},
                                                {"token", "tok"}}
                                               .dump();

  std::string bytes(size_t(mib) << 20, '\0');
  std::mt19937_64 random(37);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(&bytes[i], &v, 8);
  }
  const fs::path target = dir.path() / "out" / "blob.bin";
  std::string reply = FakeService::poll_body(
      true, "r-big", {{"type", "write_file"}, {"path", target.string()}, {"contentBase64", kavro::devices::operations::encode_base64(bytes)}});
  const size_t reply_size = reply.size();

  testsupport::Child agent({KAVRO_BIN, "devices", "--config-dir", config.string(), "start"},
                           {{"HOME", dir.path().string()}, {"KAVRO_API_URL", std::nullopt}});
  const int pid = agent.pid();
  // At rest: connected and polling with nothing to do.
  if (!kavro::devices::testing::eventually([&] { return service.seen("/device-agent/requests?").size() >= 2; }, 30s)) {
    std::fprintf(stderr, "agent_write: the agent never polled\n");
    return 1;
  }
  const long rest_kib = bench::status_kib(pid, "VmRSS:");

  const auto answered_from = fs::file_size(service.log_path());
  service.script_polls(json::array({{{"body", std::move(reply)}}}));
  const auto started = std::chrono::steady_clock::now();
  const auto answered = [&] {
    return log_after(service.log_path(), static_cast<std::streamoff>(answered_from))
               .find("/device-agent/requests/r-big/response") != std::string::npos;
  };
  if (!kavro::devices::testing::eventually(answered, 300s)) {
    std::fprintf(stderr, "agent_write: the write was never answered\n");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak_kib = bench::status_kib(pid, "VmHWM:");
  const long after_kib = bench::status_kib(pid, "VmRSS:");
  agent.kill(SIGTERM);
  agent.wait(10s);

  std::ifstream in(target, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  if (written != bytes) {
    std::fprintf(stderr, "agent_write: the file written differs from what was sent\n");
    return 1;
  }

  const double file_kib = double(bytes.size()) / 1024;
  std::printf("agent_write: %ld MiB file, %.1f MiB poll reply, written and answered in %.1f s\n", mib,
              double(reply_size) / (1 << 20), seconds);
  std::printf("agent_write: agent RSS KiB: at rest %ld, peak (VmHWM) %ld, after %ld\n", rest_kib, peak_kib, after_kib);
  std::printf("agent_write: peak / file size: %.2f; (peak - at rest) / file size: %.2f\n", double(peak_kib) / file_kib,
              double(peak_kib - rest_kib) / file_kib);
  return 0;
}
