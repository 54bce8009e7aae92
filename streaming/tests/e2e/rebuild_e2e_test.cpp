// A torn-down pipeline takes its threads with it, end to end: the real binary
// on a private Xorg with the dummy driver rebuilds its video pipeline ten
// times (the display's mode switched back and forth behind its back, each
// rebuild seen by a viewer as a new hello), and afterwards runs exactly the
// threads it ran after the first build: no encode, stripe or capture
// delivery thread of an old pipeline is left.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/qorl_server.h"
#include "support/threads.h"
#include "support/ws_client.h"
#include "support/xorg.h"
#include "support/xserver.h"

namespace {

using namespace std::chrono_literals;
using testsupport::QorlServer;
using testsupport::WsClient;

using Names = std::vector<std::string>;

// The server's threads by name, sorted, so two lists compare as multisets.
Names sorted_names(const std::string& pid) {
  Names names = testsupport::thread_names(pid);
  std::sort(names.begin(), names.end());
  return names;
}

size_t count_of(const Names& names, const std::string& name) {
  return size_t(std::count(names.begin(), names.end(), name));
}

// "name xN, ..." for failure messages.
std::string describe(const Names& names) {
  std::map<std::string, int> counts;
  for (const auto& n : names) ++counts[n];
  std::string out;
  for (const auto& [name, n] : counts) out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return out;
}

// Reads until a hello of w x h; false when none came within `within`.
// The whole time left goes to each read: a read that times out leaves the
// connection unusable, and a rebuild on a loaded machine can take seconds.
bool hello_of(WsClient& ws, int w, int h, std::chrono::seconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    auto text = ws.next_of("hello", std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (!text) return false;
    auto hello = nlohmann::ordered_json::parse(*text);
    if (hello["w"] == w && hello["h"] == h) return true;
  }
  return false;
}

// The thread list once it has settled: the display lookup a build makes runs
// on a short-lived thread ("displays") that may still be finishing when the
// hello goes out, and a thread that has just been joined can linger in /proc
// for a moment. A stripe thread carries the name of the encode thread that
// started it until it names itself, which on a loaded machine can take a
// while. Waits (generously) for two equal readings without a lookup thread
// and with one "encode"; nullopt when the list never settled (as with an
// encode thread left over from an old pipeline).
std::optional<Names> settled_names(const std::string& pid) {
  Names last;
  for (int i = 0; i < 100; ++i) {
    Names now = sorted_names(pid);
    if (now == last && count_of(now, "displays") == 0 && count_of(now, "encode") == 1) return now;
    last = std::move(now);
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(RebuildE2E, TenRebuildsLeaveNoThreadOfAnOldPipeline) {
  std::unique_ptr<testsupport::XorgServer> x;
  START_XORG_OR_SKIP(x, testsupport::XorgOptions{});
  ASSERT_EQ(testsupport::screen_size(x->display()), (std::pair{1920, 1080}));
  // Three stripes: every build starts the encode thread and three stripe
  // threads (x264's slice threads, two per stripe, come and go with each
  // encode).
  QorlServer server({"--enable-basic-auth=false", "--stripes", "3", "--encoder-threads", "2"},
                    {{"DISPLAY", x->display()}});
  ASSERT_TRUE(server.listening()) << server.log();
  const std::string pid = std::to_string(server.child().pid());

  WsClient ws(server.port(), "/ws");
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(hello_of(ws, 1920, 1080, 20s)) << server.log();

  const auto first = settled_names(pid);
  ASSERT_TRUE(first) << "the thread list never settled: " << describe(sorted_names(pid));
  // The pipeline's threads are there to be counted.
  EXPECT_EQ(count_of(*first, "capture"), 1u) << describe(*first);
  EXPECT_EQ(count_of(*first, "encode"), 1u) << describe(*first);
  EXPECT_EQ(count_of(*first, "qorl.capture"), 1u) << describe(*first);
  for (const char* stripe : {"enc-0", "enc-1", "enc-2"}) EXPECT_GE(count_of(*first, stripe), 1u) << describe(*first);

  // Ten rebuilds, each seen through its hello at the new size; the tenth
  // brings the first mode back, so the same layout and encoders are built.
  const struct {
    const char* mode;
    int w, h;
  } modes[] = {{"1280x720", 1280, 720}, {"1920x1080", 1920, 1080}};
  for (int i = 0; i < 10; ++i) {
    const auto& m = modes[i % 2];
    SCOPED_TRACE(std::string("rebuild ") + std::to_string(i + 1) + " to " + m.mode);
    auto r = testsupport::xrandr(x->display(), {"--output", "DUMMY0", "--mode", m.mode});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(hello_of(ws, m.w, m.h, 20s)) << server.log();
  }
  // Each build logs its "capturing WxH @ N fps, preset P threads T" line once.
  const std::string log = server.log();
  size_t builds = 0;
  for (size_t at = log.find(" fps, preset "); at != std::string::npos; at = log.find(" fps, preset ", at + 1)) ++builds;
  EXPECT_EQ(builds, 11u) << "the first build and ten rebuilds\n" << log;

  const auto after = settled_names(pid);
  ASSERT_TRUE(after) << "the thread list never settled: " << describe(sorted_names(pid));
  EXPECT_EQ(*after, *first) << "after the first build: " << describe(*first)
                            << "\nafter ten rebuilds:    " << describe(*after);
}

}  // namespace
