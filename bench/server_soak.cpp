// A long mixed run of the real server under faults: does it hold, leak
// nothing and lose nothing?
//
//   server_soak [--minutes 30] [--fault-every 20] [--skip-x-death] [--x-death-only]
//
// `kavro qorl` runs on a private Xvfb (with moving content) and a private
// PulseAudio (noise played into it), its shared folder on a small tmpfs.
// Load, all the time: a good viewer (video and sound, acknowledging every
// frame) that must keep getting frames; viewers joining and leaving; viewers
// that never read; a viewer spamming keyframe requests; one that never reads
// and spams keyframe requests beside the good one for the whole run; typing,
// clicking and moving ("k", "m", "b"); the clipboard both ways (xclip on the
// desktop, "c,text" from a viewer); /screenshot, /wait, /stats,
// /files/list; recordings started and stopped; uploads, downloads and zips
// in parallel. Faults, one at a time in turn every --fault-every seconds:
// PulseAudio killed and started again, the disk filled under uploads, slow
// clients holding connections (heads sent a byte at a time, downloads read
// slowly, an upload that stalls), viewers dropped in the middle of a frame,
// uploads broken off. At the end: SIGTERM, exit status 0 expected.
//
// Every 10 s it samples the server's RSS, open descriptors and threads and
// prints their growth from the first third of the run to the last as
// ratios (the first 30 s, while the load starts, left out). It checks that every accepted upload is on disk byte for byte,
// that no refused one leaves its temporary (.part) file, that every
// recording decodes with ffmpeg, and that the good viewer's stream never
// stalls. Then, unless --skip-x-death, the X server dying: a second server
// whose Xvfb is killed must end with "video restart failed: ..." and
// status 1.
//
// A benchmark, not a test: run it by hand. It needs root for the tmpfs
// (without it the disk-full fault is skipped, and says so).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "proc_stats.h"
#include "support/net.h"
#include "support/noise.h"
#include "support/pulse_server.h"
#include "support/qorl_server.h"
#include "support/subprocess.h"
#include "support/ws_client.h"
#include "support/xserver.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr int kWidth = 800, kHeight = 600;
constexpr uint64_t kTmpfsBytes = 32ull << 20;

// ---- what happened ----

struct Counts {
  std::atomic<uint64_t> requests{0}, viewers{0}, frames{0}, good_frames{0}, good_audio{0}, commands{0};
  std::atomic<uint64_t> uploads_ok{0}, uploads_refused{0}, downloads{0}, zips{0}, screenshots{0}, waits{0};
  std::atomic<uint64_t> recordings{0}, recordings_checked{0}, clip_in{0}, clip_out{0};
  std::atomic<uint64_t> slow_heads_cut{0}, stalled_uploads{0};
  std::atomic<long> good_max_gap_ms{0};
};
Counts counts;

std::mutex failures_mu;
std::vector<std::string> failures;
std::map<std::string, int> faults;

void fail(const std::string& what) {
  std::lock_guard lock(failures_mu);
  std::fprintf(stderr, "server_soak: FAILURE: %s\n", what.c_str());
  failures.push_back(what);
}

void note_fault(const std::string& name) {
  std::lock_guard lock(failures_mu);
  ++faults[name];
  std::fprintf(stderr, "server_soak: fault: %s\n", name.c_str());
}

void atomic_max(std::atomic<long>& a, long v) {
  long cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}

// Sleeps up to `d`; false when asked to stop meanwhile.
bool nap(std::stop_token stop, std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(50ms, end - Clock::now()));
  }
  return !stop.stop_requested();
}

uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return uint32_t(uint8_t(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Reads the next message; a frame's first message is counted and
// acknowledged. False when the connection ended.
bool acknowledge(testsupport::WsClient& ws, uint32_t& last) {
  auto m = ws.next(3s);
  if (!m) return false;
  if (m->text || m->data.size() <= 16 || uint8_t(m->data[0]) != 1) return true;
  const uint32_t seq = be32(m->data, 2);
  if (seq != last) {
    last = seq;
    ++counts.frames;
    ws.send_text("a," + std::to_string(seq));
  }
  return true;
}

// ---- the server's process ----

using bench::entries;
using bench::status_kib;

struct Sample {
  double t;  // seconds since the start
  long rss_kib, fds, threads;
};

// ---- HTTP through curl ----

struct Got {
  int status = 0;  // 0: no reply
  std::string body;
  std::string err;
};

// curl with `args` before the URL; the body in memory (or in `out`).
Got http(const std::string& url, std::vector<std::string> args = {}, const std::string& out = "",
         std::chrono::seconds limit = 30s) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", std::to_string(limit.count()),
                                "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!out.empty()) argv.insert(argv.end(), {"-o", out});
  argv.push_back(url);
  testsupport::RunOptions o;
  o.env = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}};
  o.timeout = limit + 10s;
  auto r = testsupport::run(argv, o);
  ++counts.requests;
  Got g;
  const size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return g;
  g.status = std::atoi(r.out.c_str() + nl + 1);
  g.body = r.out.substr(0, nl);
  g.err = r.err;
  return g;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Temporary files an upload of `name` into `folder` would leave.
std::vector<fs::path> parts_of(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> out;
  std::error_code ec;
  const std::string prefix = "." + name + ".";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    if (f.rfind(prefix, 0) == 0 && f.size() > 5 && f.substr(f.size() - 5) == ".part") out.push_back(it->path());
  }
  return out;
}

std::vector<fs::path> all_parts(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    if (f.size() > 5 && f.substr(f.size() - 5) == ".part") out.push_back(it->path());
  }
  return out;
}

// ---- the desktop ----

// A gradient with a block that walks across it and changes colour, ten
// times a second: the video never goes still.
class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Painter() {
    thread_ = {};
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

 private:
  void run(std::stop_token stop) {
    const Window root = DefaultRootWindow(d_);
    GC gc = XCreateGC(d_, root, 0, nullptr);
    std::mt19937 random(5);
    for (int step = 0; !stop.stop_requested(); ++step) {
      XSetForeground(d_, gc, 0x203040 + (step % 64) * 0x010101);
      XFillRectangle(d_, root, gc, 0, 0, kWidth, kHeight);
      for (int i = 0; i < 40; ++i) {
        XSetForeground(d_, gc, random() & 0xffffff);
        XFillRectangle(d_, root, gc, int(random() % (kWidth - 40)), int(random() % (kHeight - 40)), 40, 24);
      }
      XSync(d_, False);
      std::this_thread::sleep_for(100ms);
    }
    XFreeGC(d_, gc);
  }
  Display* d_;
  std::jthread thread_;
};

// ---- raw viewers: never reading, or dropped in the middle of a frame ----

class RawViewer {
 public:
  explicit RawViewer(uint16_t port) : ws_(io_) {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    open_ = !ec;
    if (open_) ++counts.viewers;
  }
  ~RawViewer() { reset(); }
  bool open() const { return open_; }
  bool send(const std::string& text) {
    if (!open_) return false;
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    if (ec) open_ = false;
    return !ec;
  }
  // Reads `n` raw bytes off the socket, under the WebSocket framing: the
  // next frame's first bytes.
  size_t read_raw(size_t n) {
    std::string buf(n, '\0');
    size_t got = 0;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    while (got < n) {
      boost::system::error_code ec;
      const size_t k = socket.read_some(asio::buffer(buf.data() + got, n - got), ec);
      if (ec) break;
      got += k;
    }
    return got;
  }
  // Closes with a reset: no closing handshake, no FIN.
  void reset() {
    if (!open_) return;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    ::linger l{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    boost::system::error_code ec;
    socket.close(ec);
    open_ = false;
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  bool open_ = false;
};

// ---- the soak ----

struct Soak {
  uint16_t port = 0;
  int pid = 0;
  std::string display;
  fs::path root;     // the shared folder (tmpfs)
  fs::path uploads;  // root/Downloads
  fs::path work;     // the bench's own files
  bool tmpfs = false;
  Env pulse_env;  // for pacat

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::mutex clip_mu;
  std::string last_desktop_clip;  // what xclip last put on the desktop

  // -- viewers --

  // Video and sound, every frame acknowledged; its stream must not stall.
  void good_viewer(std::stop_token stop) {
    while (!stop.stop_requested()) {
      testsupport::WsClient ws(port, "/ws");
      if (!ws.open() || !ws.next_of("hello", 10s) || !ws.send_text("v,1") || !ws.send_text("au,1")) {
        fail("the good viewer could not connect");
        if (!nap(stop, 2s)) return;
        continue;
      }
      ++counts.viewers;
      uint32_t last = 0;
      auto last_frame = Clock::now();
      bool started = false;
      while (!stop.stop_requested()) {
        auto m = ws.next(5s);
        if (!m) {
          if (!stop.stop_requested()) fail("the good viewer's connection ended");
          break;
        }
        if (m->text) {
          if (m->data.find(R"("t":"clip")") != std::string::npos) {
            auto j = nlohmann::json::parse(m->data, nullptr, false);
            if (!j.is_discarded() && j.contains("d")) {
              std::lock_guard lock(clip_mu);
              if (j["d"] == last_desktop_clip) ++counts.clip_out;
            }
          }
          continue;
        }
        if (m->data.empty()) continue;
        if (uint8_t(m->data[0]) == 2) ++counts.good_audio;
        if (m->data.size() <= 16 || uint8_t(m->data[0]) != 1) continue;
        const uint32_t seq = be32(m->data, 2);
        if (seq == last) continue;
        last = seq;
        const auto now = Clock::now();
        if (started) atomic_max(counts.good_max_gap_ms, long((now - last_frame) / 1ms));
        started = true;
        last_frame = now;
        ++counts.good_frames;
        ++counts.frames;
        ws.send_text("a," + std::to_string(seq));
      }
      ws.close();
    }
  }

  // Viewers that come, watch a while (acknowledging) and leave, some
  // cleanly and some by a reset.
  void churn(std::stop_token stop, uint32_t seed) {
    std::mt19937 random(seed);
    while (nap(stop, std::chrono::milliseconds(200 + random() % 800))) {
      testsupport::WsClient ws(port, "/ws");
      if (!ws.open() || !ws.next_of("hello", 10s) || !ws.send_text("v,1")) {
        fail("a joining viewer got no hello");
        continue;
      }
      ++counts.viewers;
      const auto until = Clock::now() + std::chrono::milliseconds(500 + random() % 3000);
      uint32_t last = 0;
      while (Clock::now() < until && !stop.stop_requested()) {
        if (!acknowledge(ws, last)) break;
      }
      if (random() % 2) ws.close();  // else dropped with the object
    }
  }

  // Asks for video and never reads; gone after a while.
  void never_reader(std::stop_token stop, uint32_t seed) {
    std::mt19937 random(seed);
    while (nap(stop, 1s)) {
      RawViewer v(port);
      if (!v.open() || !v.send("v,1")) {
        fail("a never-reading viewer could not connect");
        continue;
      }
      if (!nap(stop, std::chrono::seconds(10 + random() % 30))) return;
    }
  }

  // Reads and acknowledges, and asks for a keyframe every 20 ms.
  void kf_spammer(std::stop_token stop) {
    while (nap(stop, 500ms)) {
      testsupport::WsClient ws(port, "/ws");
      if (!ws.open() || !ws.next_of("hello", 10s) || !ws.send_text("v,1")) {
        fail("the keyframe spammer could not connect");
        continue;
      }
      ++counts.viewers;
      const auto until = Clock::now() + 30s;
      auto next_kf = Clock::now();
      uint32_t last = 0;
      while (Clock::now() < until && !stop.stop_requested()) {
        if (Clock::now() >= next_kf) {
          ws.send_text("kf");
          ++counts.commands;
          next_kf += 20ms;
        }
        if (!acknowledge(ws, last)) break;
      }
      ws.close();
    }
  }

  // Never reads and asks for a keyframe every 10 ms, the whole run.
  void never_reading_spammer(std::stop_token stop) {
    while (!stop.stop_requested()) {
      RawViewer v(port);
      if (!v.open() || !v.send("v,1")) {
        fail("the never-reading spammer could not connect");
        if (!nap(stop, 1s)) return;
        continue;
      }
      while (nap(stop, 10ms) && v.send("kf")) ++counts.commands;
    }
  }

  // Typing, clicking and moving, reading what comes back.
  void input(std::stop_token stop) {
    std::mt19937 random(3);
    while (!stop.stop_requested()) {
      testsupport::WsClient ws(port, "/ws");
      if (!ws.open() || !ws.next_of("hello", 10s)) {
        fail("the typing viewer could not connect");
        if (!nap(stop, 1s)) return;
        continue;
      }
      ++counts.viewers;
      while (!stop.stop_requested()) {
        const int x = int(random() % kWidth), y = int(random() % kHeight);
        const uint32_t key = 'a' + random() % 26;
        bool ok = ws.send_text("m," + std::to_string(x) + "," + std::to_string(y));
        if (random() % 4 == 0) ok = ok && ws.send_text("b,1,1") && ws.send_text("b,1,0");
        ok = ok && ws.send_text("k," + std::to_string(key) + ",1") && ws.send_text("k," + std::to_string(key) + ",0");
        counts.commands += 4;
        if (!ok || !ws.next_of("ping", 3s)) {
          if (!stop.stop_requested()) fail("the typing viewer's connection ended");
          break;
        }
      }
      ws.close();
    }
  }

  // The clipboard both ways: the desktop's copy (xclip) to the good viewer,
  // a viewer's copy ("c,text") to the desktop.
  void clipboard(std::stop_token stop) {
    auto ws = std::make_unique<testsupport::WsClient>(port, "/ws");
    if (!ws->open() || !ws->next_of("hello", 10s)) {
      fail("the clipboard viewer could not connect");
      return;
    }
    ++counts.viewers;
    const Env xenv{{"DISPLAY", display}};
    for (int n = 0; nap(stop, 2500ms); ++n) {
      const std::string text = "soak-" + std::to_string(n) + "-" + std::to_string(::getpid());
      if (n % 2 == 0) {
        {
          std::lock_guard lock(clip_mu);
          last_desktop_clip = text;
        }
        testsupport::RunOptions o;
        o.env = xenv;
        o.input = text;
        // xclip keeps the selection from a child of its own until another owner takes it.
        auto r = testsupport::run({"/usr/bin/xclip", "-selection", "clipboard", "-i"}, o);
        if (r.status != 0) fail("xclip -i: " + r.err);
      } else {
        if (!ws->send_text("c," + text)) {
          fail("the clipboard viewer's connection ended");
          return;
        }
        ++counts.commands;
        bool arrived = false;
        for (int i = 0; i < 40 && !arrived && !stop.stop_requested(); ++i) {
          testsupport::RunOptions o;
          o.env = xenv;
          o.timeout = 5s;
          auto r = testsupport::run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, o);
          arrived = r.status == 0 && r.out == text;
          if (!arrived) std::this_thread::sleep_for(100ms);
        }
        if (arrived) ++counts.clip_in;
        else if (!stop.stop_requested()) fail("a viewer's copy did not reach the desktop: " + text);
      }
      // Keep reading: pings (every 500 ms) and the desktop's copies come to
      // this viewer too.
      for (const auto until = Clock::now() + 1s; Clock::now() < until;) {
        if (ws->next(3s)) continue;
        if (stop.stop_requested()) return;
        fail("the clipboard viewer's connection ended");
        ws = std::make_unique<testsupport::WsClient>(port, "/ws");
        if (!ws->open() || !ws->next_of("hello", 10s)) return;
        ++counts.viewers;
      }
    }
    ws->close();
  }

  // /screenshot, /wait, /stats, /healthz and /files/list in turn.
  void agent_calls(std::stop_token stop) {
    const fs::path png = work / "shot.png";
    for (int n = 0; nap(stop, 300ms); ++n) {
      switch (n % 4) {
        case 0: {
          auto g = http(url("/screenshot"), {}, png.string());
          if (g.status != 200 || read_file(png).substr(1, 3) != "PNG") {
            fail("/screenshot: " + std::to_string(g.status) + " " + g.err);
          } else {
            ++counts.screenshots;
          }
          break;
        }
        case 1: {
          auto g = http(url(n % 8 == 1 ? "/wait?timeout=2000" : "/wait?change=1&timeout=2000"));
          auto j = nlohmann::json::parse(g.body, nullptr, false);
          if (g.status != 200 || j.is_discarded() || !j.contains("seq")) fail("/wait: " + std::to_string(g.status));
          else ++counts.waits;
          break;
        }
        case 2: {
          auto g = http(url("/stats"));
          if (g.status != 200) fail("/stats: " + std::to_string(g.status));
          g = http(url("/healthz"));
          if (g.status != 200) fail("/healthz: " + std::to_string(g.status));
          break;
        }
        default: {
          auto g = http(url("/files/list?path=dl"));
          if (g.status != 200) fail("/files/list: " + std::to_string(g.status));
        }
      }
    }
  }

  // A recording started and stopped, or a short one asked for whole; every
  // clip must decode.
  void recordings(std::stop_token stop) {
    std::mt19937 random(9);
    for (int n = 0; nap(stop, 2s); ++n) {
      const fs::path mp4 = work / ("rec-" + std::to_string(n) + ".mp4");
      Got got;
      if (n % 3 == 2) {
        got = http(url("/record?seconds=3"), {}, mp4.string());
      } else {
        auto started = http(url("/record/start"), {"-X", "POST"});
        auto j = nlohmann::json::parse(started.body, nullptr, false);
        if (started.status != 200 || j.is_discarded() || !j.contains("id")) {
          fail("/record/start: " + std::to_string(started.status) + " " + started.body);
          continue;
        }
        if (!nap(stop, std::chrono::seconds(3 + random() % 10))) {
          http(url("/record/stop?id=" + j["id"].dump()), {"-X", "POST"}, mp4.string());
          break;
        }
        got = http(url("/record/stop?id=" + j["id"].dump()), {"-X", "POST"}, mp4.string());
      }
      if (got.status != 200) {
        fail("a recording: " + std::to_string(got.status) + " " + read_file(mp4).substr(0, 200));
        continue;
      }
      ++counts.recordings;
      // Frame times are the capture's, in milliseconds: frames closer than
      // ffmpeg's default output tick (1/60 s, or the file's average rate)
      // make it complain about the null muxer's timestamps, though nothing
      // is wrong in the file's own time base; so the decode is checked in
      // that time base (as the recording tests do), and must be silent.
      testsupport::RunOptions o;
      o.timeout = 60s;
      auto r = testsupport::run({"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-i", mp4.string(), "-enc_time_base",
                                 "-1", "-f", "null", "-"},
                                o);
      if (r.status != 0 || !r.err.empty()) {
        const fs::path kept = fs::temp_directory_path() / ("server_soak-bad-" + std::to_string(n) + ".mp4");
        fs::copy_file(mp4, kept, fs::copy_options::overwrite_existing);
        fail("a recording does not decode (kept as " + kept.string() + "): " + r.err.substr(0, 200));
      } else {
        ++counts.recordings_checked;
      }
      fs::remove(mp4);
    }
  }

  // One upload of `size` bytes named `name`: accepted means on disk byte for
  // byte, refused means no temporary file left. False on anything else.
  bool upload(const std::string& name, size_t size, uint32_t seed, std::vector<std::string> extra = {}) {
    const fs::path src = work / ("up-" + name);
    std::ofstream(src, std::ios::binary) << testsupport::noise(size, seed);
    std::vector<std::string> args{"-H", "X-Qorl-Upload: 1", "-T", src.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto g = http(url("/files/upload?name=" + name), args);
    const std::string sent = read_file(src);
    fs::remove(src);
    if (g.status == 200) {
      auto j = nlohmann::json::parse(g.body, nullptr, false);
      if (j.is_discarded() || !j.contains("path")) {
        fail("upload " + name + ": 200 without a path: " + g.body);
        return false;
      }
      const fs::path dest = root / j["path"].get<std::string>();
      const std::string stored = read_file(dest);
      fs::remove(dest);
      if (stored != sent) {
        fail("upload " + name + ": accepted but stored " + std::to_string(stored.size()) + " of " +
             std::to_string(sent.size()) + " bytes, or other bytes");
        return false;
      }
      ++counts.uploads_ok;
      return true;
    }
    if (g.status == 0 && extra.empty()) {
      fail("upload " + name + ": no reply: " + g.err);
      return false;
    }
    ++counts.uploads_refused;
    // The reply comes after the temporary file is gone.
    if (auto left = parts_of(uploads, name); !left.empty()) {
      fail("upload " + name + " refused (" + std::to_string(g.status) + ") left " + left[0].string());
      return false;
    }
    return true;
  }

  void uploader(std::stop_token stop, uint32_t seed) {
    std::mt19937 random(seed);
    for (int n = 0; nap(stop, 100ms); ++n) {
      const size_t size = 1 + random() % (2 << 20);
      upload("u" + std::to_string(seed) + "-" + std::to_string(n) + ".bin", size, random());
    }
  }

  void downloader(std::stop_token stop) {
    const std::string big = read_file(root / "dl" / "big.bin");
    const fs::path out = work / "down.bin", zip = work / "down.zip";
    for (int n = 0; nap(stop, 200ms); ++n) {
      if (n % 2 == 0) {
        auto g = http(url("/files/download?path=dl/big.bin"), {n % 4 == 0 ? "--http1.1" : "--http2-prior-knowledge"},
                      out.string());
        if (g.status != 200 || read_file(out) != big) fail("a download differs: " + std::to_string(g.status));
        else ++counts.downloads;
      } else {
        auto g = http(url("/files/download?path=dl/tree"), {}, zip.string());
        testsupport::RunOptions o;
        auto t = testsupport::run({"/usr/bin/unzip", "-tqq", zip.string()}, o);
        if (g.status != 200 || t.status != 0) fail("a zip does not test whole: " + t.out + t.err);
        else ++counts.zips;
      }
    }
  }

  // Plays noise into the default output, started again when PulseAudio goes.
  void noise_player(std::stop_token stop) {
    while (nap(stop, 500ms)) {
      testsupport::RunOptions o;
      o.env = pulse_env;
      o.timeout = 15s;
      testsupport::run({"/bin/sh", "-c",
                        "head -c 2880000 /dev/urandom | pacat --raw --format=s16le --rate=48000 --channels=2 "
                        "--volume=8000"},
                       o);
    }
  }

  // -- faults --

  // A request head sent a byte every 2 s: the server gives up on it after 30 s.
  void slow_head() {
    const int fd = testsupport::connect_loopback(port);
    if (fd < 0) {
      fail("a slow client could not connect");
      return;
    }
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaa";
    bool cut = false;
    for (size_t i = 0; i < head.size() && !cut; ++i) {
      if (::send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1) cut = true;
      std::this_thread::sleep_for(2s);
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) cut = true;
    }
    if (cut) ++counts.slow_heads_cut;
    else fail("a request head trickling in for 60 s was not cut off");
    ::close(fd);
  }

  // An upload that sends part of its body and then nothing: given up after
  // 30 s of silence, its temporary file gone.
  void stalled_upload(int n) {
    const int fd = testsupport::connect_loopback(port);
    if (fd < 0) {
      fail("a stalled upload could not connect");
      return;
    }
    const std::string name = "stall-" + std::to_string(n) + ".bin";
    const std::string head = "PUT /files/upload?name=" + name +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Qorl-Upload: 1\r\nContent-Length: 1000000\r\n\r\n";
    const std::string body = testsupport::noise(65536, uint32_t(n));
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    ++counts.requests;
    timeval tv{45, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char reply[512];
    const auto sent_at = Clock::now();
    const ssize_t k = ::recv(fd, reply, sizeof reply, 0);
    const int error = errno;
    const long waited = long((Clock::now() - sent_at) / 1s);
    ::close(fd);
    if (k < 0) {
      fail("a stalled upload was still held after " + std::to_string(waited) + " s (" + std::strerror(error) + ")");
      return;
    }
    {
      std::lock_guard lock(failures_mu);
      std::fprintf(stderr, "server_soak: a stalled upload was given up after %ld s: %s\n", waited,
                   k == 0 ? "connection closed without a reply" : std::string(reply, size_t(k)).substr(0, 40).c_str());
    }
    ++counts.stalled_uploads;
    ++counts.uploads_refused;
    // Given up without a reply, the connection closes before the temporary
    // file goes: a moment for that.
    bool clean = false;
    for (int t = 0; t < 50 && !clean; ++t) {
      clean = parts_of(uploads, name).empty();
      if (!clean) std::this_thread::sleep_for(100ms);
    }
    if (!clean) fail("a stalled upload left " + parts_of(uploads, name)[0].string());
  }

  void slow_clients() {
    note_fault("slow clients");
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([this] { slow_head(); });
    static std::atomic<int> stalls{0};
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { stalled_upload(stalls++); });
    // Downloads read at 50 kB/s for 20 s, then gone.
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([this] {
        http(url("/files/download?path=dl/big.bin"), {"--limit-rate", "50k"}, "/dev/null", 20s);
        http(url("/files/download?path=dl/tree"), {"--limit-rate", "50k"}, "/dev/null", 20s);
      });
    }
  }

  void drop_mid_frame() {
    note_fault("viewers dropped mid-frame");
    for (int i = 0; i < 6; ++i) {
      RawViewer v(port);
      if (!v.open() || !v.send("v,1")) {
        fail("a viewer to drop could not connect");
        continue;
      }
      v.send("kf");
      // Past the hello into the video, then gone in the middle of a message.
      v.read_raw(size_t(2000 + i * 3000));
      v.reset();
    }
  }

  void broken_uploads() {
    note_fault("uploads broken off");
    for (int i = 0; i < 3; ++i) {
      static std::atomic<int> n{0};
      const std::string name = "broken-" + std::to_string(n++) + ".bin";
      const fs::path src = work / name;
      std::ofstream(src, std::ios::binary) << testsupport::noise(4 << 20, 77);
      // curl at 200 kB/s, killed after 2 s.
      testsupport::RunOptions o;
      o.timeout = 2s;
      o.env = {{"http_proxy", std::nullopt}};
      testsupport::run({"/usr/bin/curl", "-sS", "--noproxy", "*", "--limit-rate", "200k", "-H", "X-Qorl-Upload: 1",
                        "-T", src.string(), url("/files/upload?name=" + name)},
                       o);
      ++counts.requests;
      fs::remove(src);
      // The server sees the connection end at once; give it a moment.
      bool clean = false;
      for (int t = 0; t < 50 && !clean; ++t) {
        clean = parts_of(uploads, name).empty() && !fs::exists(uploads / name);
        if (!clean) std::this_thread::sleep_for(100ms);
      }
      ++counts.uploads_refused;
      if (!clean) fail("a broken-off upload left something behind: " + name);
    }
  }

  // Fills the tmpfs to within 256 KiB while uploads of 1 MiB go on beside the
  // regular ones; they are refused (or fit) and leave nothing.
  void disk_full() {
    if (!tmpfs) {
      note_fault("disk full (SKIPPED: no tmpfs)");
      return;
    }
    note_fault("disk full");
    const fs::path filler = root / ".filler";
    struct statvfs v {};
    if (::statvfs(root.c_str(), &v) != 0) return;
    const uint64_t free_bytes = uint64_t(v.f_bavail) * v.f_frsize;
    if (free_bytes > (256u << 10)) {
      std::ofstream f(filler, std::ios::binary);
      const std::string block(1 << 20, 'f');
      for (uint64_t left = free_bytes - (256u << 10); left > 0 && f;) {
        const size_t k = size_t(std::min<uint64_t>(left, block.size()));
        f.write(block.data(), std::streamsize(k));
        left -= k;
      }
    }
    std::vector<std::jthread> threads;
    static std::atomic<int> n{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([this, i] {
        const int k = n++;
        upload("full-" + std::to_string(k) + ".bin", 1 << 20, uint32_t(1000 + k));
      });
    }
    threads.clear();
    std::this_thread::sleep_for(3s);  // the regular uploaders meet the full disk too
    fs::remove(filler);
  }

  std::unique_ptr<testsupport::PulseServer> pulse;
  fs::path pulse_link;

  // Points the server's socket path at a running PulseAudio.
  bool start_pulse() {
    auto started = testsupport::PulseServer::start();
    if (auto* e = std::get_if<std::string>(&started)) {
      fail("PulseAudio did not start: " + *e);
      return false;
    }
    pulse = std::move(std::get<std::unique_ptr<testsupport::PulseServer>>(started));
    const fs::path tmp = pulse_link.string() + ".new";
    fs::remove(tmp);
    fs::create_symlink(pulse->socket(), tmp);
    fs::rename(tmp, pulse_link);
    return true;
  }

  // The sound's return is checked only while the run goes on: a restart just
  // before the end has its viewer stopped under it.
  void restart_pulse(std::stop_token stop) {
    note_fault("PulseAudio killed and restarted");
    pulse->kill();
    pulse.reset();
    std::this_thread::sleep_for(3s);
    if (!start_pulse()) return;
    const uint64_t audio_before = counts.good_audio;
    // The server tries again every 2 s; the noise player starts again too.
    const auto restarted = Clock::now();
    for (int i = 0; i < 300; ++i) {
      if (stop.stop_requested()) {
        std::fprintf(stderr, "server_soak: the run ended before the sound's return was checked\n");
        return;
      }
      if (counts.good_audio > audio_before + 50) {
        std::fprintf(stderr, "server_soak: sound back %.1f s after PulseAudio's restart\n",
                     std::chrono::duration<double>(Clock::now() - restarted).count());
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    fail("no sound reached the good viewer within 30 s of PulseAudio's restart (" +
         std::to_string(counts.good_audio - audio_before) + " packets)");
  }
};

// ---- the X server dying ----

bool x_death_check(std::string& detail) {
  auto started = testsupport::XServer::start(320, 240);
  if (auto* e = std::get_if<std::string>(&started)) {
    detail = "cannot start Xvfb: " + *e;
    return false;
  }
  auto x = std::make_unique<testsupport::XServer>(std::move(std::get<testsupport::XServer>(started)));
  testsupport::QorlServer server({"--enable-basic-auth=false", "--audio-enabled=false"}, {{"DISPLAY", x->display()}});
  if (!server.listening()) {
    detail = "the server did not start: " + server.log();
    return false;
  }
  testsupport::WsClient ws(server.port(), "/ws");
  ws.next_of("hello", 10s);
  ws.send_text("v,1");
  ws.next(2s);
  x->kill();
  auto ended = server.child().wait(30s);
  if (!ended) {
    detail = "still running 30 s after its X server was killed";
    return false;
  }
  const std::string& err = ended->err;
  const size_t at = err.find("video restart failed: ");
  std::string line;
  if (at != std::string::npos) line = err.substr(at, err.find('\n', at) - at);
  detail = "exit status " + std::to_string(ended->status) + (ended->signal ? " signal " + std::to_string(ended->signal) : "") +
           (line.empty() ? "; no \"video restart failed\" line; last log: " + err.substr(err.size() > 600 ? err.size() - 600 : 0)
                         : "; \"" + line + "\"");
  return ended->status == 1 && !line.empty();
}

// ---- figures ----

struct Growth {
  double rss, fds, threads;
};

// The samples of the first 30 s are left out: the server's buffers, x264's
// and the viewers' queues fill while the load starts.
Growth growth(const std::vector<Sample>& all) {
  std::vector<Sample> s;
  for (const Sample& x : all) {
    if (x.t >= 30) s.push_back(x);
  }
  if (s.empty()) return {0, 0, 0};
  const size_t third = std::max<size_t>(1, s.size() / 3);
  auto mean = [&](size_t from, size_t to, long Sample::*f) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(s[i].*f);
    return sum / double(std::max<size_t>(1, to - from));
  };
  auto ratio = [&](long Sample::*f) {
    const double first = mean(0, third, f), last = mean(s.size() - third, s.size(), f);
    return first > 0 ? last / first : 0.0;
  };
  return {ratio(&Sample::rss_kib), ratio(&Sample::fds), ratio(&Sample::threads)};
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 30;
  int fault_every = 20;
  bool x_death = true, x_death_only = false;
  std::set<std::string> only, fault_names;  // empty: all
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) minutes = std::atof(argv[++i]);
    else if (a == "--fault-every" && i + 1 < argc) fault_every = std::max(5, std::atoi(argv[++i]));
    else if (a == "--skip-x-death") x_death = false;
    else if (a == "--x-death-only") x_death_only = true;
    else if (a == "--load" && i + 1 < argc) {
      std::stringstream names(argv[++i]);
      for (std::string n; std::getline(names, n, ',');) only.insert(n);
    } else if (a == "--faults" && i + 1 < argc) {
      std::stringstream names(argv[++i]);
      for (std::string n; std::getline(names, n, ',');) fault_names.insert(n);
    }
    else {
      std::fprintf(stderr, "usage: server_soak [--minutes N] [--fault-every S] [--skip-x-death] [--x-death-only]\n"
                   "                   [--load good,churn,never,kf,both,input,clip,agent,rec,up,down,noise]\n"
                   "                   [--faults pulse,disk,slow,drop,broken|none]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  if (x_death_only) {
    std::string detail;
    const bool ok = x_death_check(detail);
    std::printf("server_soak: X server killed: %s: %s\n", ok ? "ok" : "FAILED", detail.c_str());
    return ok ? 0 : 1;
  }

  testsupport::TempDir dir;
  Soak soak;
  soak.work = dir.path() / "work";
  soak.root = dir.path() / "share";
  fs::create_directories(soak.work);
  fs::create_directories(soak.root);
  const std::string size_opt = "size=" + std::to_string(kTmpfsBytes);
  soak.tmpfs = ::mount("tmpfs", soak.root.c_str(), "tmpfs", 0, size_opt.c_str()) == 0;
  if (!soak.tmpfs) {
    std::printf("server_soak: cannot mount a tmpfs here (%s): the disk-full fault is skipped\n", std::strerror(errno));
  }
  struct Unmount {
    Soak& s;
    ~Unmount() {
      if (s.tmpfs) ::umount2(s.root.c_str(), MNT_DETACH);
    }
  } unmount{soak};
  soak.uploads = soak.root / "Downloads";
  fs::create_directories(soak.uploads);
  fs::create_directories(soak.root / "dl" / "tree" / "sub");
  std::ofstream(soak.root / "dl" / "big.bin", std::ios::binary) << testsupport::noise(3 << 20, 1);
  for (int i = 0; i < 6; ++i) {
    std::ofstream(soak.root / "dl" / "tree" / (i % 2 ? "sub" : "") / ("f" + std::to_string(i) + ".txt"))
        << std::string(size_t(100000 + i * 20000), char('a' + i));
  }

  auto xs = testsupport::XServer::start(kWidth, kHeight);
  if (auto* e = std::get_if<std::string>(&xs)) {
    std::fprintf(stderr, "server_soak: cannot start Xvfb: %s\n", e->c_str());
    return 1;
  }
  auto& x = std::get<testsupport::XServer>(xs);
  soak.display = x.display();
  soak.pulse_link = dir.path() / "pulse-native";
  if (!soak.start_pulse()) return 1;
  soak.pulse_env = soak.pulse->client_env();
  soak.pulse_env["PULSE_SERVER"] = "unix:" + soak.pulse_link.string();

  const Env env{{"DISPLAY", x.display()},
                {"PULSE_SERVER", "unix:" + soak.pulse_link.string()},
                {"PULSE_COOKIE", (dir.path() / "cookie").string()}};
  testsupport::QorlServer server({"--enable-basic-auth=false", "--framerate", "30", "--files-root", soak.root.string(),
                                  "--max-record-seconds", "30"},
                                 env);
  if (!server.listening()) {
    std::fprintf(stderr, "server_soak: the server did not start:\n%s\n", server.log().c_str());
    return 1;
  }
  soak.port = server.port();
  soak.pid = server.child().pid();
  Painter painter(x.display());
  if (!painter.ok()) {
    std::fprintf(stderr, "server_soak: cannot draw on %s\n", x.display().c_str());
    return 1;
  }
  std::printf("server_soak: %.1f minutes on %dx%d (%s), server pid %d, port %d, a fault every %d s\n", minutes, kWidth,
              kHeight, soak.tmpfs ? "shared folder on a 32 MiB tmpfs" : "no tmpfs", soak.pid, soak.port, fault_every);
  std::fflush(stdout);

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::milliseconds(long(minutes * 60000));
  std::vector<Sample> samples;
  std::string log;
  size_t log_warn = 0, log_err = 0;
  auto drain_log = [&] {
    log = server.log(10ms);  // also keeps the server's pipe from filling
  };
  {
    std::vector<std::jthread> load;
    auto run = [&](const char* name, auto body) {
      if (only.empty() || only.count(name)) load.emplace_back(body);
    };
    run("good", [&](std::stop_token s) { soak.good_viewer(s); });
    for (uint32_t i = 0; i < 3; ++i) run("churn", [&, i](std::stop_token s) { soak.churn(s, 100 + i); });
    for (uint32_t i = 0; i < 2; ++i) run("never", [&, i](std::stop_token s) { soak.never_reader(s, 200 + i); });
    run("kf", [&](std::stop_token s) { soak.kf_spammer(s); });
    run("both", [&](std::stop_token s) { soak.never_reading_spammer(s); });
    run("input", [&](std::stop_token s) { soak.input(s); });
    run("clip", [&](std::stop_token s) { soak.clipboard(s); });
    run("agent", [&](std::stop_token s) { soak.agent_calls(s); });
    run("rec", [&](std::stop_token s) { soak.recordings(s); });
    for (uint32_t i = 0; i < 3; ++i) run("up", [&, i](std::stop_token s) { soak.uploader(s, 300 + i); });
    run("down", [&](std::stop_token s) { soak.downloader(s); });
    run("noise", [&](std::stop_token s) { soak.noise_player(s); });

    // Faults run on their own thread, one after another; samples here.
    std::vector<std::function<void(std::stop_token)>> rota;
    auto fault = [&](const char* name, std::function<void(std::stop_token)> f) {
      if (fault_names.empty() || fault_names.count(name)) rota.push_back(std::move(f));
    };
    fault("pulse", [&](std::stop_token s) { soak.restart_pulse(s); });
    fault("disk", [&](std::stop_token) { soak.disk_full(); });
    fault("slow", [&](std::stop_token) { soak.slow_clients(); });
    fault("drop", [&](std::stop_token) { soak.drop_mid_frame(); });
    fault("broken", [&](std::stop_token) { soak.broken_uploads(); });
    std::jthread fault_thread([&](std::stop_token s) {
      for (size_t i = 0; !rota.empty() && nap(s, std::chrono::seconds(fault_every)); ++i) rota[i % rota.size()](s);
    });

    auto next_sample = t0;
    while (Clock::now() < end) {
      if (Clock::now() >= next_sample) {
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        const fs::path proc = "/proc/" + std::to_string(soak.pid);
        Sample s{t, status_kib(soak.pid, "VmRSS:"), entries(proc / "fd"), entries(proc / "task")};
        samples.push_back(s);
        std::printf("server_soak: t=%5.0fs rss %6ld KiB fds %4ld threads %3ld | frames %llu (good %llu, gap max %ld ms) "
                    "requests %llu uploads %llu/%llu viewers %llu failures %zu\n",
                    t, s.rss_kib, s.fds, s.threads, (unsigned long long)counts.frames.load(),
                    (unsigned long long)counts.good_frames.load(), counts.good_max_gap_ms.load(),
                    (unsigned long long)counts.requests.load(), (unsigned long long)counts.uploads_ok.load(),
                    (unsigned long long)counts.uploads_refused.load(), (unsigned long long)counts.viewers.load(),
                    failures.size());
        std::fflush(stdout);
        next_sample += 10s;
        if (::kill(soak.pid, 0) != 0) {
          fail("the server died during the run");
          break;
        }
      }
      drain_log();
      std::this_thread::sleep_for(200ms);
    }
    std::printf("server_soak: stopping the load\n");
    std::fflush(stdout);
    fault_thread.request_stop();
    for (auto& t : load) t.request_stop();
    // Joined as the vectors go (the slow-client fault may take up to a minute).
    std::jthread drainer([&](std::stop_token s) {
      while (nap(s, 500ms)) drain_log();
    });
    fault_thread = {};
    load.clear();
  }
  drain_log();
  const auto stats = http(soak.url("/stats"));
  auto sj = nlohmann::json::parse(stats.body, nullptr, false);
  const uint64_t encoded = sj.is_discarded() ? 0 : sj.value("encoded", uint64_t{0});
  const uint64_t keyframes = sj.is_discarded() ? 0 : sj.value("keyframes", uint64_t{0});

  // Left behind by refused or broken uploads, with everything quiet.
  for (const auto& p : all_parts(soak.root)) fail("a temporary file was left: " + p.string());

  const long hwm = status_kib(soak.pid, "VmHWM:");
  server.child().kill(SIGTERM);
  auto ended = server.child().wait(20s);
  int exit_status = -1;
  if (!ended) {
    fail("the server did not exit within 20 s of SIGTERM");
  } else {
    exit_status = ended->status;
    log = ended->err;
    if (ended->status != 0) fail("exit status on SIGTERM: " + std::to_string(ended->status));
  }
  for (size_t at = 0; (at = log.find(" WARN ", at)) != std::string::npos; ++at) ++log_warn;
  for (size_t at = 0; (at = log.find(" ERROR ", at)) != std::string::npos; ++at) ++log_err;

  std::string x_detail = "skipped";
  bool x_ok = true;
  if (x_death) x_ok = x_death_check(x_detail);
  if (!x_ok) fail("X server killed: " + x_detail);

  const Growth g = growth(samples);
  const double run_s = std::chrono::duration<double>(Clock::now() - t0).count();
  auto u = [](const std::atomic<uint64_t>& v) { return (unsigned long long)v.load(); };
  std::printf("\nserver_soak summary (%.1f minutes of load, %zu samples)\n", minutes, samples.size());
  std::printf("  %-44s %llu\n", "HTTP requests made", u(counts.requests));
  std::printf("  %-44s %llu\n", "viewers connected", u(counts.viewers));
  std::printf("  %-44s %llu (%llu keyframes)\n", "frames encoded by the server", (unsigned long long)encoded,
              (unsigned long long)keyframes);
  std::printf("  %-44s %llu (good viewer %llu, longest gap %ld ms)\n", "frames received by reading viewers",
              u(counts.frames), u(counts.good_frames), counts.good_max_gap_ms.load());
  std::printf("  %-44s %llu\n", "audio packets to the good viewer", u(counts.good_audio));
  std::printf("  %-44s %llu\n", "viewer commands sent", u(counts.commands));
  std::printf("  %-44s %llu desktop->viewer, %llu viewer->desktop\n", "clipboard copies arrived", u(counts.clip_out),
              u(counts.clip_in));
  std::printf("  %-44s %llu screenshots, %llu waits\n", "agent endpoints", u(counts.screenshots), u(counts.waits));
  std::printf("  %-44s %llu made, %llu decode with ffmpeg\n", "recordings", u(counts.recordings),
              u(counts.recordings_checked));
  std::printf("  %-44s %llu accepted byte-identical, %llu refused or broken (none left a .part)\n", "uploads",
              u(counts.uploads_ok), u(counts.uploads_refused));
  std::printf("  %-44s %llu downloads identical, %llu zips test whole\n", "downloads", u(counts.downloads), u(counts.zips));
  std::printf("  %-44s %llu heads cut off, %llu stalled uploads answered\n", "slow clients", u(counts.slow_heads_cut),
              u(counts.stalled_uploads));
  {
    std::lock_guard lock(failures_mu);
    std::string f;
    for (auto& [name, n] : faults) f += name + " x" + std::to_string(n) + "; ";
    std::printf("  %-44s %s\n", "faults injected", f.c_str());
  }
  if (!samples.empty()) {
    const Sample& a = samples.front();
    const Sample& b = samples.back();
    std::printf("  %-44s %ld -> %ld KiB (VmHWM %ld), last/first third x%.3f\n", "server RSS", a.rss_kib, b.rss_kib, hwm,
                g.rss);
    std::printf("  %-44s %ld -> %ld, last/first third x%.3f\n", "open descriptors", a.fds, b.fds, g.fds);
    std::printf("  %-44s %ld -> %ld, last/first third x%.3f\n", "threads", a.threads, b.threads, g.threads);
  }
  std::printf("  %-44s %zu WARN, %zu ERROR lines\n", "server log", log_warn, log_err);
  std::printf("  %-44s %d\n", "exit status on SIGTERM", exit_status);
  std::printf("  %-44s %s%s\n", "X server killed", !x_death ? "" : x_ok ? "ok: " : "FAILED: ", x_detail.c_str());
  const bool grew = g.rss > 1.05 || g.fds > 1.05 || g.threads > 1.05;
  if (grew) std::printf("  growth over 5%% from the first third to the last (see the ratios above)\n");
  std::printf("  %-44s %zu\n", "failures", failures.size());
  for (size_t i = 0; i < failures.size() && i < 30; ++i) std::printf("    - %s\n", failures[i].c_str());
  std::printf("server_soak: %s (%.0f s)\n", failures.empty() && !grew ? "ok" : "FAILED", run_s);
  return failures.empty() && !grew ? 0 : 1;
}
