// A long run of the device agent under faults: `kavro devices start`
// against the tests' fake device service and tunnel relay, with requests
// coming all the time (shell commands quick, slow and timing out, files,
// the machine's information, screen shares with a viewer through the
// relay) and faults on a schedule: polls dropped, stalled, answered 500,
// with garbage bodies or with bytes that are no HTTP at all; answers
// dropped or stalled; requests already expired or for a disabled device;
// the relay refusing a share, its control connection closed or sent
// garbage, its data connections left silent.
//
//   agent_soak [--minutes 5]
//
// At the end, with the agent stopped by SIGTERM (status 0 expected):
// every request the agent received is answered exactly once, except those
// that had expired or came while the device was disabled (never answered);
// no process the agent started is left (the bench is the subreaper of its
// descendants, and every shell wrote its process group down); the
// credentials file is byte for byte what it was. The agent's RSS,
// descriptors and threads are sampled every 10 s, their growth printed as
// ratios from the first third to the last (the first 30 s left out).
//
// A benchmark, not a test: run it by hand.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc_stats.h"
#include "support/fake_relay.h"
#include "support/fake_service.h"
#include "support/qorl_server.h"
#include "support/subprocess.h"
#include "support/ws_client.h"
#include "support/xserver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using kavro::devices::testing::FakeRelay;
using kavro::devices::testing::FakeService;

std::vector<std::string> failures;

void fail(const std::string& what) {
  std::fprintf(stderr, "agent_soak: FAILURE: %s\n", what.c_str());
  failures.push_back(what);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using bench::entries;
using bench::status_kib;

struct Proc {
  int pid, ppid, pgrp;
  char state;
  std::string cmdline;
};

std::vector<Proc> processes() {
  std::vector<Proc> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(it->path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    Proc p{std::atoi(name.c_str()), 0, 0, '?', ""};
    rest >> p.state >> p.ppid >> p.pgrp;
    p.cmdline = read_file(it->path() / "cmdline");
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    out.push_back(p);
  }
  return out;
}

// What was asked, and what must come of it.
enum class Expect { Answer, Silence };

struct Asked {
  std::string kind;
  Expect expect;
  json check;  // for exec: the stdout expected, when known
};

struct Sample {
  long rss_kib, fds, threads;
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) {
      minutes = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: agent_soak [--minutes N]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Orphans of the agent's commands come to this process, where they can be seen.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(v);
  }

  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "service");
  fs::create_directories(dir.path() / "relay");
  FakeService service(dir.path() / "service");
  FakeRelay relay(dir.path() / "relay");
  if (service.port() == 0 || relay.public_port() == 0) {
    std::fprintf(stderr, "agent_soak: the fakes did not start\n");
    return 1;
  }
  auto xs = testsupport::XServer::start(320, 240);
  if (auto* e = std::get_if<std::string>(&xs)) {
    std::fprintf(stderr, "agent_soak: cannot start Xvfb: %s\n", e->c_str());
    return 1;
  }
  auto& x = std::get<testsupport::XServer>(xs);

  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  const fs::path credentials = config / "device.json";
  {
    std::ofstream(credentials) << json{{"deviceId", "d1"}, {"name", "desk"}, {"apiBaseUrl", service.url()},
                                       {"token", "tok"}}
                                      .dump();
  }
  fs::permissions(credentials, fs::perms::owner_read | fs::perms::owner_write);
  const std::string credentials_bytes = read_file(credentials);
  struct stat cred_stat {};
  ::stat(credentials.c_str(), &cred_stat);
  const fs::path pgroups = dir.path() / "pgroups";  // every shell's process group, one a line

  testsupport::Child agent({KAVRO_BIN, "devices", "--config-dir", config.string(), "start"},
                           {{"DISPLAY", x.display()},
                            {"HOME", dir.path().string()},
                            {"QORL_LOG_STYLE", "never"},
                            {"KAVRO_API_URL", std::nullopt}});
  const int agent_pid = agent.pid();
  std::printf("agent_soak: %.1f minutes, agent pid %d, service port %d, relay public port %d\n", minutes, agent_pid,
              service.port(), relay.public_port());
  std::fflush(stdout);

  std::map<std::string, Asked> asked;
  std::map<std::string, int> faults;
  std::mt19937 random(17);
  int next_id = 0;
  auto id_for = [&](const std::string& kind) { return kind + "-" + std::to_string(next_id++); };
  auto request = [&](const std::string& kind, const json& operation, Expect expect, json check = nullptr,
                     bool expired = false, bool enabled = true) {
    const std::string id = id_for(kind);
    asked[id] = Asked{kind, expect, std::move(check)};
    return json{{"body", FakeService::poll_body(enabled, id, operation,
                                                expired ? "2000-01-01T00:00:00Z" : "2999-01-01T00:00:00Z")}};
  };
  auto exec = [&](const std::string& command, std::optional<int> timeout = std::nullopt) {
    json op{{"type", "exec"}, {"command", "echo $$ >> '" + pgroups.string() + "'; " + command}};
    if (timeout) op["timeoutSeconds"] = *timeout;
    return op;
  };

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::milliseconds(long(minutes * 60000));
  std::vector<Sample> samples;
  auto next_sample = t0;
  uint64_t share_viewers = 0, share_frames = 0, share_hellos = 0;
  std::string share_id;  // the last share asked for, answered or not
  bool relay_clean = true;
  int round = 0;

  for (; Clock::now() < end; ++round) {
    json batch = json::array();
    // Ordinary requests.
    for (int i = 0; i < 3; ++i) {
      const int pick = int(random() % 100);
      if (pick < 55) {
        const std::string word = "w" + std::to_string(random());
        batch.push_back(request("echo", exec("echo " + word), Expect::Answer, word + "\n"));
      } else if (pick < 65) {
        batch.push_back(request("slow", exec("sleep 2; echo slow"), Expect::Answer, "slow\n"));
      } else if (pick < 72) {
        // A background child holding the pipes, past the time limit: the group is killed.
        batch.push_back(request("timeout", exec("sleep 40 & sleep 30; echo never", 1), Expect::Answer));
      } else if (pick < 80) {
        batch.push_back(request("info", json{{"type", "info"}}, Expect::Answer));
      } else if (pick < 88) {
        const std::string path = "soak-" + std::to_string(round) + ".txt";
        batch.push_back(request("write", json{{"type", "write_file"}, {"path", path}, {"contentBase64", "aGVsbG8="}},
                                Expect::Answer));
        batch.push_back(request("read", json{{"type", "read_file"}, {"path", path}}, Expect::Answer));
      } else if (pick < 94) {
        batch.push_back(request("list", json{{"type", "list_dir"}, {"path", "."}}, Expect::Answer));
      } else {
        batch.push_back(request("expired", exec("echo expired"), Expect::Silence, nullptr, true));
      }
    }
    // A fault of the service every third round.
    if (round % 3 == 1) {
      switch ((round / 3) % 8) {
        case 0:
          batch.push_back(json{{"drop", true}});
          ++faults["poll dropped"];
          break;
        case 1:
          batch.push_back(json{{"delay", 6}, {"body", FakeService::poll_body(true)}});
          ++faults["poll stalled 6 s"];
          break;
        case 2:
          batch.push_back(json{{"status", 500}, {"body", "oops"}});
          ++faults["poll answered 500"];
          break;
        case 3:
          batch.push_back(json{{"status", 200}, {"body", "{\"device\": {\"enabled\": tr\x01ue"}});
          ++faults["poll body garbage"];
          break;
        case 4:
          batch.push_back(json{{"raw", std::string("\x16\x03\x01\x02garbage, no HTTP\r\n\r\n", 23)}});
          ++faults["poll answered with bytes that are no HTTP"];
          break;
        case 5:
          batch.push_back(request("disabled", exec("echo disabled"), Expect::Silence, nullptr, false, false));
          ++faults["request while disabled"];
          break;
        case 6:
          service.script_respond(json{{"drop", true}});
          ++faults["answers dropped (one round)"];
          break;
        default:
          service.script_respond(json{{"delay", 3}, {"status", 200}});
          ++faults["answers stalled 3 s (one round)"];
      }
    } else if (round % 3 == 2) {
      service.script_respond(json{{"status", 200}});
    }
    // A share every 20 rounds, with a fault of the relay before every other.
    if (round % 20 == 0) {
      const int f = (round / 20) % 6;
      relay_clean = f % 2 == 0;
      if (f == 1) {
        relay.close_control();
        ++faults["relay control connection closed"];
      } else if (f == 3) {
        // Bytes 0x01 0x02 ... 0xff 0xfe: one byte per character (the text travels as UTF-8).
        relay.send_control("\x01\x02 GARBAGE\n\xc3\xbf\xc3\xbe\n", true);
        ++faults["relay control sent garbage"];
      } else if (f == 5) {
        relay.script_acquire(503, "busy");
        ++faults["relay refused the share (503)"];
      }
      const std::string id = id_for("share");
      share_id = id;
      asked[id] = Asked{"share", Expect::Answer, nullptr};
      batch.push_back(json{{"body", FakeService::poll_body(true, id,
                                                           json{{"type", "start_screen"}, {"pellmorUrl", relay.url()}})}});
    }
    if (round % 20 == 13) {
      batch.push_back(request("stop_screen", json{{"type", "stop_screen"}}, Expect::Answer));
    }
    service.script_polls(batch);

    // A viewer through the relay once the last share was answered.
    if (round % 20 == 4 && !share_id.empty()) {
      const auto answers = service.seen("/device-agent/requests/" + share_id + "/response");
      json answer = answers.empty() ? json() : json::parse(answers.back()["body"].get<std::string>(), nullptr, false);
      relay.script_acquire(200, R"({"token":"t","hostname":"127.0.0.1","control_port":{control},"url":"127.0.0.1:{public}"})");
      if (answer.is_object() && answer.value("ok", false)) {
        ++share_viewers;
        testsupport::WsClient ws(uint16_t(relay.public_port()), "/ws");
        bool hello = ws.open() && ws.next_of("hello", 10s);
        if (hello) {
          ++share_hellos;
          ws.send_text("v,1");
          for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
            auto m = ws.next(3s);
            if (!m) break;
            if (!m->text && m->data.size() > 16 && uint8_t(m->data[0]) == 1) ++share_frames;
          }
          ws.close();
        }
        if (!hello && relay_clean) fail("a viewer through the relay got no hello from the share " + share_id);
      }
    }
    // Drains the agent's output, samples it.
    agent.read_err_until("\x01", 10ms);
    if (Clock::now() >= next_sample) {
      const fs::path proc = "/proc/" + std::to_string(agent_pid);
      Sample s{status_kib(agent_pid, "VmRSS:"), entries(proc / "fd"), entries(proc / "task")};
      samples.push_back(s);
      std::printf("agent_soak: t=%5.0fs rss %6ld KiB fds %3ld threads %3ld | asked %zu\n",
                  std::chrono::duration<double>(Clock::now() - t0).count(), s.rss_kib, s.fds, s.threads,
                  asked.size());
      std::fflush(stdout);
      next_sample += 10s;
      if (::kill(agent_pid, 0) != 0) {
        fail("the agent died during the run");
        break;
      }
    }
    std::this_thread::sleep_for(700ms);
  }

  // Everything scripted is taken and answered; then SIGTERM.
  service.script_respond(json{{"status", 200}});
  auto missing = [&] {
    size_t n = 0;
    std::set<std::string> answered;
    for (auto& r : service.seen("/device-agent/requests/")) {
      const std::string path = r["path"].get<std::string>();
      if (r["method"] == "POST") answered.insert(path);
    }
    for (auto& [id, a] : asked) {
      if (a.expect == Expect::Answer && !answered.count("/device-agent/requests/" + id + "/response")) ++n;
    }
    return n;
  };
  for (int i = 0; i < 600 && missing() > 0; ++i) {
    agent.read_err_until("\x01", 10ms);
    std::this_thread::sleep_for(100ms);
  }
  agent.kill(SIGTERM);
  auto ended = agent.wait(30s);
  int exit_status = -1;
  if (!ended) {
    fail("the agent did not exit within 30 s of SIGTERM");
    agent.kill(SIGKILL);
  } else {
    exit_status = ended->status;
    if (ended->status != 0) fail("agent exit status " + std::to_string(ended->status));
  }

  // Every request answered once, or never as the rules say.
  std::map<std::string, std::vector<json>> posts;
  size_t polls = 0;
  for (auto& r : service.seen("/device-agent/requests")) {
    const std::string path = r["path"].get<std::string>();
    if (r["method"] == "GET") {
      ++polls;
      continue;
    }
    const std::string prefix = "/device-agent/requests/";
    const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - std::string("/response").size());
    posts[id].push_back(json::parse(r["body"].get<std::string>(), nullptr, false));
  }
  std::map<std::string, std::pair<int, int>> by_kind;  // kind -> (answered as expected, asked)
  size_t answered = 0, silent = 0;
  for (auto& [id, a] : asked) {
    const auto it = posts.find(id);
    const size_t n = it == posts.end() ? 0 : it->second.size();
    auto& k = by_kind[a.kind];
    ++k.second;
    if (a.expect == Expect::Silence) {
      if (n == 0) ++silent, ++k.first;
      else fail(id + " (" + a.kind + ") must go unanswered and was answered " + std::to_string(n) + " times");
      continue;
    }
    if (n != 1) {
      fail(id + " (" + a.kind + ") answered " + std::to_string(n) + " times");
      continue;
    }
    const json& body = it->second[0];
    bool right = body.is_object() && body.contains("ok");
    // A share may be refused (the relay's 503); a read may come before its write.
    if (right && a.kind != "share" && a.kind != "read") right = body["ok"] == true;
    const json result = body.is_object() && body.contains("result") && body["result"].is_object() ? body["result"]
                                                                                                  : json::object();
    if (right && a.check.is_string()) right = result.value("stdout", "") == a.check.get<std::string>();
    if (right && a.kind == "timeout") right = result.value("timedOut", false);
    if (!right) fail(id + " (" + a.kind + ") answered wrongly: " + body.dump().substr(0, 300));
    ++answered;
    ++k.first;
  }
  for (auto& [id, bodies] : posts) {
    if (!asked.count(id)) fail("an answer to a request never asked: " + id);
  }

  // Nothing the agent started is left: no shell's group, no orphan, no
  // streaming child.
  std::this_thread::sleep_for(1s);
  std::set<int> groups;
  {
    std::ifstream in(pgroups);
    for (int g; in >> g;) groups.insert(g);
  }
  size_t left = 0, reaped = 0;
  for (const Proc& p : processes()) {
    // Killed orphans come to this process (the subreaper) to be collected:
    // dead, not left running.
    if (p.state == 'Z' && p.ppid == ::getpid()) {
      ::waitpid(p.pid, nullptr, WNOHANG);
      ++reaped;
      continue;
    }
    const bool in_group = groups.count(p.pgrp) > 0;
    const bool orphan = p.ppid == ::getpid() && p.cmdline.find("fake_") == std::string::npos &&
                        p.cmdline.find("Xvfb") == std::string::npos;
    const bool streaming = p.cmdline.find("allowed-hosts=127.0.0.1:" + std::to_string(relay.public_port())) !=
                           std::string::npos;
    if (in_group || orphan || streaming) {
      ++left;
      fail("left running: pid " + std::to_string(p.pid) + " group " + std::to_string(p.pgrp) + ": " + p.cmdline);
      ::kill(p.pid, SIGKILL);
    }
  }
  // The credentials file: the same bytes, the same file.
  struct stat after {};
  const bool cred_same = read_file(credentials) == credentials_bytes && ::stat(credentials.c_str(), &after) == 0 &&
                         after.st_ino == cred_stat.st_ino && (after.st_mode & 0777) == 0600;
  if (!cred_same) fail("the credentials file changed");

  // Growth, first third to last.
  // The first 30 s (three samples) left out: the agent starts up then.
  auto ratio = [&](long Sample::*f) {
    const size_t skip = std::min<size_t>(3, samples.size() / 2), n = samples.size() - skip;
    const size_t third = std::max<size_t>(1, n / 3);
    double a = 0, b = 0;
    for (size_t i = 0; i < third && n > 0; ++i) {
      a += double(samples[skip + i].*f);
      b += double(samples[samples.size() - 1 - i].*f);
    }
    return a > 0 ? b / a : 0.0;
  };
  std::printf("\nagent_soak summary (%.1f minutes, %d rounds, %zu samples)\n", minutes, round, samples.size());
  std::printf("  %-40s %zu\n", "polls seen by the service", polls);
  std::printf("  %-40s %zu (%zu answered once, %zu rightly unanswered)\n", "requests delivered", asked.size(),
              answered, silent);
  for (auto& [kind, k] : by_kind) std::printf("    %-38s %d of %d as the rules say\n", kind.c_str(), k.first, k.second);
  std::string f;
  for (auto& [name, n] : faults) f += name + " x" + std::to_string(n) + "; ";
  std::printf("  %-40s %s\n", "faults injected", f.c_str());
  std::printf("  %-40s %llu viewers, %llu hellos, %llu video messages\n", "through the relay",
              (unsigned long long)share_viewers, (unsigned long long)share_hellos, (unsigned long long)share_frames);
  if (!samples.empty()) {
    std::printf("  %-40s %ld -> %ld KiB, last/first third x%.3f\n", "agent RSS", samples.front().rss_kib,
                samples.back().rss_kib, ratio(&Sample::rss_kib));
    std::printf("  %-40s %ld -> %ld, last/first third x%.3f\n", "agent descriptors", samples.front().fds,
                samples.back().fds, ratio(&Sample::fds));
    std::printf("  %-40s %ld -> %ld, last/first third x%.3f\n", "agent threads", samples.front().threads,
                samples.back().threads, ratio(&Sample::threads));
  }
  std::printf("  %-40s %d\n", "exit status on SIGTERM", exit_status);
  std::printf("  %-40s %zu (%zu killed orphans collected by the bench)\n", "processes left after the run", left,
              reaped);
  std::printf("  %-40s %s\n", "credentials file", cred_same ? "intact" : "CHANGED");
  std::printf("  %-40s %zu\n", "failures", failures.size());
  for (size_t i = 0; i < failures.size() && i < 30; ++i) std::printf("    - %s\n", failures[i].c_str());
  std::printf("agent_soak: %s\n", failures.empty() ? "ok" : "FAILED");
  return failures.empty() ? 0 : 1;
}
