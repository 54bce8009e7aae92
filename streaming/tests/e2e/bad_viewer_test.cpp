// Misbehaving viewers against the real binary streaming a private Xvfb: one
// that spams keyframe requests and acknowledges frames it never got, frames
// twice and frames in broken form, and one that switches video on and then
// never reads. A well-behaved viewer beside them must keep a contiguous
// stream that ffmpeg decodes without an error into the screen's last colour,
// and the server must stay up.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/qorl_server.h"
#include "support/subprocess.h"
#include "support/video_checks.h"
#include "support/ws_client.h"
#include "support/xserver.h"

namespace {

using namespace std::chrono_literals;
using testsupport::QorlServer;
using testsupport::be32;
using testsupport::hex;
using testsupport::Rgb;
using testsupport::set_root;
using testsupport::WsClient;
using testsupport::WsMessage;
using Clock = std::chrono::steady_clock;

// Mid-range colours: after 4:2:0 and the encoder each comes back within 4.
constexpr Rgb kColours[] = {{0xcc, 0x66, 0x33}, {0x44, 0xaa, 0x66}, {0x99, 0x33, 0x99},
                            {0x66, 0x99, 0xcc}, {0xbb, 0xbb, 0x44}, {0x33, 0x66, 0xcc}};

// Acknowledgements that name no frame at all; the server must ignore them.
const std::vector<std::string> kMalformedAcks = {"a", "a,", "a,x", "a,-1", "a,1.5", "a,4294967296", "a,--3", "a,0x10"};

bool is_video(const WsMessage& m) { return !m.text && m.data.size() > 16 && uint8_t(m.data[0]) == 1; }

// Moving content: the root window changes colour every 100 ms until the
// painter goes.
class Painter {
 public:
  explicit Painter(std::string display)
      : thread_([this, display](std::stop_token stop) {
          for (size_t i = 0; !stop.stop_requested(); ++i) {
            testsupport::run({"/usr/bin/xsetroot", "-display", display, "-solid", hex(kColours[i % std::size(kColours)])});
            std::this_thread::sleep_for(100ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

// A well-behaved viewer: acknowledges each frame once, as its first message
// arrives, and keeps every stripe's access units for ffmpeg.
struct GoodViewer {
  WsClient ws;
  nlohmann::json hello;
  std::map<int, std::vector<std::string>> units;  // stripe -> access units
  std::vector<uint32_t> seqs;
  size_t keyframes = 0;  // frames whose first message was a keyframe

  explicit GoodViewer(uint16_t port) : ws(port, "/ws") {}

  bool start() {
    if (!ws.open()) return false;
    auto h = ws.next_of("hello");
    if (!h) return false;
    hello = nlohmann::json::parse(*h);
    return ws.send_text("v,1");
  }

  // Waits are over a second: the server pings every 500 ms, and a read that
  // times out would end the connection.
  void receive_for(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      auto m = ws.next(2s);
      ASSERT_TRUE(m) << "the good viewer's connection ended";
      if (m->text) {
        auto j = nlohmann::json::parse(m->data);
        if (j["t"] == "hello") hello = j;
        continue;
      }
      if (!is_video(*m)) continue;
      const uint32_t seq = be32(m->data, 2);
      if (seqs.empty() || seqs.back() != seq) {
        seqs.push_back(seq);
        if (uint8_t(m->data[1]) & 1) ++keyframes;
        ASSERT_TRUE(ws.send_text("a," + std::to_string(seq)));
      }
      units[uint8_t(m->data[10])].push_back(m->data.substr(16));
    }
  }

  // The first break in the sequence numbers, or "".
  std::string gap() const {
    for (size_t i = 1; i < seqs.size(); ++i) {
      if (seqs[i] != seqs[i - 1] + 1) {
        return "frame " + std::to_string(seqs[i - 1]) + " followed by " + std::to_string(seqs[i]);
      }
    }
    return "";
  }

  // What is wrong with the stream so far: every stripe must decode with
  // ffmpeg -xerror and its last picture be `want` (within 4 per channel).
  // "" when all is well.
  std::string decode_problem(Rgb want, const std::filesystem::path& dir) const {
    const int w = hello["w"].get<int>();
    const auto& stripes = hello["stripes"];
    for (size_t s = 0; s < stripes.size(); ++s) {
      const std::string where = "stripe " + std::to_string(s) + ": ";
      auto it = units.find(int(s));
      if (it == units.end()) return where + "no video";
      const std::string in = (dir / "stripe.h264").string(), out = (dir / "stripe.rgb").string();
      {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        for (const auto& u : it->second) f << u;
      }
      // Every picture is decoded (and checked); only the last is written out.
      const std::string last = "select=eq(n\\," + std::to_string(it->second.size() - 1) + ")";
      auto r = testsupport::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-xerror", "-y", "-i", in, "-vf",
                                 last, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", out});
      if (r.status != 0 || !r.err.empty()) return where + "ffmpeg: " + r.err;
      std::ifstream f(out, std::ios::binary);
      std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const size_t frame = size_t(w) * stripes[s][1].get<int>() * 3;
      if (frame == 0 || all.size() != frame) {
        return where + "decoded " + std::to_string(all.size()) + " bytes, not one picture";
      }
      for (size_t p = all.size() - frame; p < all.size(); p += 3) {
        if (std::abs(all[p] - want.r) > 4 || std::abs(all[p + 1] - want.g) > 4 || std::abs(all[p + 2] - want.b) > 4) {
          Rgb got{all[p], all[p + 1], all[p + 2]};
          return where + "pixel " + std::to_string((p - (all.size() - frame)) / 3) + " is " + hex(got) +
                 ", not " + hex(want);
        }
      }
    }
    return "";
  }
};

// What the keyframe spammer did and got.
struct Misbehaviour {
  std::atomic<uint64_t> rounds{0}, frames{0}, keyframes{0};
  std::atomic<bool> dropped{false};
};

// In a loop until stopped: acknowledges its latest frame twice, asks for a
// keyframe, acknowledges frame 0 (long retired), frames far ahead of the
// stream and broken numbers, then reads one message.
void misbehave(WsClient& ws, std::stop_token stop, Misbehaviour& out) {
  uint32_t last = 0;
  while (!stop.stop_requested()) {
    std::vector<std::string> commands;
    if (last != 0) commands.insert(commands.end(), 2, "a," + std::to_string(last));
    commands.insert(commands.end(), {"kf", "a,0", "a," + std::to_string(last + 1000), "a,999999"});
    commands.insert(commands.end(), kMalformedAcks.begin(), kMalformedAcks.end());
    for (const auto& c : commands) {
      if (!ws.send_text(c)) {
        out.dropped = true;
        return;
      }
    }
    auto m = ws.next(2s);
    if (!m) {
      out.dropped = true;
      return;
    }
    ++out.rounds;
    if (!is_video(*m)) continue;
    const uint32_t seq = be32(m->data, 2);
    if (seq != last) {
      ++out.frames;
      if (uint8_t(m->data[1]) & 1) ++out.keyframes;
    }
    last = seq;
  }
}

void expect_healthy(QorlServer& server) {
  auto health = testsupport::curl({server.url("/healthz")});
  EXPECT_EQ(health.status, 0) << health.err;
  EXPECT_EQ(health.out, "ok") << server.log();
}

TEST(BadViewer, KeyframeSpamAndBogusAcksLeaveTheGoodStreamIntact) {
  std::unique_ptr<testsupport::XServer> x;
  START_XVFB_OR_SKIP(x, 640, 480);
  QorlServer server({"--enable-basic-auth=false", "--stripes", "2"}, {{"DISPLAY", x->display()}});
  ASSERT_TRUE(server.listening()) << server.log();

  GoodViewer good(server.port());
  ASSERT_TRUE(good.start());
  WsClient bad(server.port(), "/ws");
  ASSERT_TRUE(bad.open());
  ASSERT_TRUE(bad.next_of("hello"));
  ASSERT_TRUE(bad.send_text("v,1"));

  const Rgb last = {0x33, 0x66, 0xcc};
  Misbehaviour spam;
  {
    std::jthread spammer([&](std::stop_token stop) { misbehave(bad, stop, spam); });
    {
      Painter painter(x->display());
      good.receive_for(3s);
    }
    set_root(x->display(), last);
    good.receive_for(1500ms);
  }
  ASSERT_FALSE(HasFatalFailure());

  expect_healthy(server);
  EXPECT_FALSE(spam.dropped) << "the server ended the spamming viewer's connection";
  // The stream makes keyframes only when asked, so more than the first one
  // shows the requests were obeyed, for the spammer and for everyone.
  EXPECT_GT(spam.keyframes.load(), 1u) << spam.rounds << " rounds, " << spam.frames << " frames";
  EXPECT_GT(good.keyframes, 1u) << good.seqs.size() << " frames";
  ASSERT_FALSE(good.seqs.empty());
  EXPECT_EQ(good.gap(), "");
  testsupport::TempDir dir;
  EXPECT_EQ(good.decode_problem(last, dir.path()), "") << good.seqs.size() << " frames";
}

TEST(BadViewer, OneThatNeverReadsDoesNotStopTheOthers) {
  std::unique_ptr<testsupport::XServer> x;
  START_XVFB_OR_SKIP(x, 640, 480);
  QorlServer server({"--enable-basic-auth=false", "--stripes", "2"}, {{"DISPLAY", x->display()}});
  ASSERT_TRUE(server.listening()) << server.log();

  GoodViewer good(server.port());
  ASSERT_TRUE(good.start());
  ASSERT_NO_FATAL_FAILURE(good.receive_for(1s));

  // Video on, then not a byte read nor a frame acknowledged.
  WsClient deaf(server.port(), "/ws");
  ASSERT_TRUE(deaf.open());
  ASSERT_TRUE(deaf.send_text("v,1"));

  testsupport::TempDir dir;
  // Two changes: the second comes after the deaf viewer has already held
  // the stream back once.
  for (Rgb want : {kColours[1], kColours[2]}) {
    ASSERT_NO_FATAL_FAILURE(set_root(x->display(), want));
    const size_t before = good.seqs.size();
    std::string problem = "no frame after the change";
    for (auto end = Clock::now() + 12s; Clock::now() < end && !problem.empty();) {
      ASSERT_NO_FATAL_FAILURE(good.receive_for(1s));
      if (good.seqs.size() > before) problem = good.decode_problem(want, dir.path());
    }
    EXPECT_EQ(problem, "") << "colour " << hex(want);
  }
  // The deaf viewer did hold frames back, until the server gave up on it.
  EXPECT_TRUE(server.wait_log(" stalled (", 1s));
  expect_healthy(server);
  EXPECT_EQ(good.gap(), "");
}

// An X bitmap of random bits, `side` pixels square: tiled over the root it
// makes keyframes of a hundred kilobytes and more.
std::filesystem::path noise_bitmap(const std::filesystem::path& dir, int side, unsigned seed) {
  const auto path = dir / ("noise" + std::to_string(seed) + ".xbm");
  std::ofstream out(path);
  out << "#define n_width " << side << "\n#define n_height " << side << "\nstatic unsigned char n_bits[] = {";
  std::srand(seed);
  for (int i = 0; i < side * side / 8; ++i) out << (i ? "," : "") << (std::rand() & 0xff);
  out << "};\n";
  return path;
}

TEST(BadViewer, OneThatReadsNothingForAMinuteIsClosed) {
  std::unique_ptr<testsupport::XServer> x;
  START_XVFB_OR_SKIP(x, 640, 480);
  QorlServer server({"--enable-basic-auth=false"}, {{"DISPLAY", x->display()}});
  ASSERT_TRUE(server.listening()) << server.log();
  testsupport::TempDir dir;
  const auto a = noise_bitmap(dir.path(), 256, 1), b = noise_bitmap(dir.path(), 256, 2);
  testsupport::run({"/usr/bin/xsetroot", "-display", x->display(), "-bitmap", a.string()});

  // Video on, keyframes asked for, and not a byte read: its buffers fill
  // with the first keyframes, and from then on it takes nothing.
  WsClient deaf(server.port(), "/ws", 4096);
  ASSERT_TRUE(deaf.open());
  ASSERT_TRUE(deaf.send_text("v,1"));
  const auto start = Clock::now();
  bool closed = false;
  for (int i = 0; Clock::now() - start < 100s && !closed; ++i) {
    testsupport::run({"/usr/bin/xsetroot", "-display", x->display(), "-bitmap", (i % 2 ? a : b).string()});
    deaf.send_text("kf");
    closed = server.wait_log("has read nothing for 60 s; closing", 1s);
  }
  ASSERT_TRUE(closed) << server.log();
  EXPECT_GE(Clock::now() - start, 60s) << "closed before a minute without reading";
  EXPECT_TRUE(deaf.ended_within(10s)) << "the connection is still open";
  expect_healthy(server);
}

}  // namespace
