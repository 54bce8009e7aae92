// The exec operation's latency for a trivial command against starting the
// same shell directly: `echo hi` a hundred times in a row and ten side by
// side through run_command, then as whole requests (read, logged, run, the
// answer posted to a loopback HTTP sink and acknowledged), then posix_spawn +
// waitpid of `sh -c "echo hi"` (and of `sh -lc`, the login shell exec uses)
// the same way.
//
// Usage: build/bench/devices_exec [rounds]   (default 100)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "devices/agent.h"
#include "devices/exec.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using kavro::devices::operations::ExecResult;

struct Figures {
  double median = 0;
  double p95 = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  return {at(0.5), at(0.95)};
}

// One exec through the agent's code; aborts on anything but "hi".
void check(const std::variant<ExecResult, kavro::devices::Error>& outcome) {
  const auto* result = std::get_if<ExecResult>(&outcome);
  if (!result || result->exit_code != 0 || result->stdout_text != "hi\n") {
    std::fprintf(stderr, "exec did not answer hi\n");
    std::exit(1);
  }
}

std::vector<double> exec_in_a_row(asio::thread_pool& pool, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    check(asio::co_spawn(pool, kavro::devices::operations::run_command("echo hi", std::nullopt, 60), asio::use_future).get());
    ms.push_back(Millis(Clock::now() - start).count());
  }
  return ms;
}

// `batches` times ten at once; each latency from the batch's start.
std::vector<double> exec_side_by_side(asio::thread_pool& pool, int batches) {
  std::vector<double> ms;
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    std::vector<std::future<std::variant<ExecResult, kavro::devices::Error>>> running;
    for (int i = 0; i < 10; ++i)
      running.push_back(
          asio::co_spawn(pool, kavro::devices::operations::run_command("echo hi", std::nullopt, 60), asio::use_future));
    for (auto& f : running) {
      check(f.get());
      ms.push_back(Millis(Clock::now() - start).count());
    }
  }
  return ms;
}

// Answers every HTTP request on a loopback port with an empty 200, each
// connection on a thread of its own; keeps the bodies' count.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "sink: cannot listen\n");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    std::thread([fd = fd_] {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) std::thread(serve, c).detach();
    }).detach();
  }
  int port() const { return port_; }

 private:
  static void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      const size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
        if (in.size() >= head + 4 + length) {
          static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)!::write(c, reply, sizeof reply - 1);
          break;
        }
      }
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
};

// One request through the agent's task: expiry, reading, the log line,
// the exec and the posted answer.
struct RequestRun {
  std::shared_ptr<kavro::devices::HttpClient> http;
  kavro::devices::protocol::StoredDevice device;
  kavro::devices::agent::EventOutput events =
      std::make_shared<const std::function<void(const kavro::devices::agent::AgentEvent&)>>(
          [](const kavro::devices::agent::AgentEvent&) {});
  std::shared_ptr<kavro::devices::Clock> clock = kavro::devices::real_clock();

  std::future<void> start(asio::thread_pool& pool, int n) const {
    kavro::devices::protocol::DeviceRequest request{"r" + std::to_string(n),
                                                     nlohmann::json::parse(R"({"type":"exec","command":"echo hi"})"),
                                                     "2999-01-01T00:00:00Z"};
    auto screen = std::make_shared<kavro::devices::screen::Screen>(http, pool.get_executor());
    return asio::co_spawn(pool, kavro::devices::agent::handle(request, http, device, "bench", events, screen, clock),
                          asio::use_future);
  }
};

std::vector<double> requests_in_a_row(asio::thread_pool& pool, const RequestRun& run, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run.start(pool, i).get();
    ms.push_back(Millis(Clock::now() - start).count());
  }
  return ms;
}

std::vector<double> requests_side_by_side(asio::thread_pool& pool, const RequestRun& run, int batches) {
  std::vector<double> ms;
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    std::vector<std::future<void>> running;
    for (int i = 0; i < 10; ++i) running.push_back(run.start(pool, b * 10 + i));
    for (auto& f : running) {
      f.get();
      ms.push_back(Millis(Clock::now() - start).count());
    }
  }
  return ms;
}

pid_t spawn_shell(const char* flag) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(flag), const_cast<char*>("echo hi"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "posix_spawn failed\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<double> direct_in_a_row(const char* flag, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    reap(spawn_shell(flag));
    ms.push_back(Millis(Clock::now() - start).count());
  }
  return ms;
}

std::vector<double> direct_side_by_side(const char* flag, int batches) {
  std::vector<double> ms;
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < 10; ++i) pids.push_back(spawn_shell(flag));
    for (pid_t pid : pids) {
      reap(pid);
      ms.push_back(Millis(Clock::now() - start).count());
    }
  }
  return ms;
}

void row(const char* name, const Figures& f) { std::printf("%-44s median %7.2f ms   p95 %7.2f ms\n", name, f.median, f.p95); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
  const int batches = std::max(1, rounds / 10);
  ::setenv("SHELL", "/bin/sh", 1);
  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));

  // One of each first, so that no figure carries the first start's costs.
  exec_in_a_row(pool, 1);
  direct_in_a_row("-c", 1);

  const Figures exec_row = figures(exec_in_a_row(pool, rounds));
  const Figures sh_row = figures(direct_in_a_row("-c", rounds));
  const Figures login_row = figures(direct_in_a_row("-lc", rounds));
  const Figures exec_ten = figures(exec_side_by_side(pool, batches));
  const Sink sink;
  RequestRun run;
  run.http = std::get<std::shared_ptr<kavro::devices::HttpClient>>(kavro::devices::http_client(pool.get_executor()));
  run.device = {"d", "bench", "http://127.0.0.1:" + std::to_string(sink.port()), "t"};
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  requests_in_a_row(pool, run, 1);
  const Figures request_row = figures(requests_in_a_row(pool, run, rounds));
  const Figures request_ten = figures(requests_side_by_side(pool, run, batches));
  const Figures sh_ten = figures(direct_side_by_side("-c", batches));
  const Figures login_ten = figures(direct_side_by_side("-lc", batches));

  std::printf("%d in a row\n", rounds);
  row("  run_command(\"echo hi\") (sh -lc, pipes)", exec_row);
  row("  request to posted answer (agent task)", request_row);
  row("  posix_spawn sh -c \"echo hi\" + waitpid", sh_row);
  row("  posix_spawn sh -lc \"echo hi\" + waitpid", login_row);
  std::printf("ten side by side, %d batches (latency from the batch's start)\n", batches);
  row("  run_command(\"echo hi\")", exec_ten);
  row("  request to posted answer (agent task)", request_ten);
  row("  posix_spawn sh -c + waitpid", sh_ten);
  row("  posix_spawn sh -lc + waitpid", login_ten);
  std::printf("ratio run_command / sh -c:  in a row %.2f (p95 %.2f), side by side %.2f (p95 %.2f)\n",
              exec_row.median / sh_row.median, exec_row.p95 / sh_row.p95, exec_ten.median / sh_ten.median,
              exec_ten.p95 / sh_ten.p95);
  std::printf("ratio run_command / sh -lc: in a row %.2f, side by side %.2f\n", exec_row.median / login_row.median,
              exec_ten.median / login_ten.median);
  std::printf("ratio request / sh -lc:     in a row %.2f (p95 %.2f), side by side %.2f (p95 %.2f)\n",
              request_row.median / login_row.median, request_row.p95 / login_row.p95,
              request_ten.median / login_ten.median, request_ten.p95 / login_ten.p95);
  pool.join();
  return 0;
}
