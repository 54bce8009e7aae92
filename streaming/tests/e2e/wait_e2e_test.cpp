// GET /wait on the real server over a private Xvfb: waits that settle, time
// out or end at a change inside or only outside their region, the counter
// handed from one wait to the next, and the refusals of bad values.
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Last: it brings Xlib.
#include "support/server_on_xvfb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::QorlServer;

struct Reply {
  int status = 0;
  std::string head;  // the header lines, lower case
  nlohmann::ordered_json body;
};

class WaitE2E : public testsupport::ServerOnXvfb {
 protected:
  void SetUp() override {
    ServerOnXvfb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Everything drawn so far has been seen and has settled.
    ASSERT_EQ(get("/wait?idle=300").status, 200);
  }

  Reply get(const std::string& path, const std::string& method = "GET") {
    auto r = method == "HEAD" ? testsupport::curl({"-I", server_->url(path)})
                              : testsupport::curl({"-i", "-X", method, server_->url(path)});
    Reply out;
    const size_t split = r.out.find("\r\n\r\n");
    out.head = r.out.substr(0, split);
    for (char& c : out.head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (out.head.size() > 12) out.status = std::stoi(out.head.substr(9, 3));
    if (split != std::string::npos && method != "HEAD")
      out.body = nlohmann::ordered_json::parse(r.out.substr(split + 4), nullptr, false);
    return out;
  }
  // The same request in the background.
  std::future<Reply> get_later(const std::string& path) {
    return std::async(std::launch::async, [this, path] { return get(path); });
  }

  // A filled rectangle in a colour of its own each time.
  void draw(int x, int y, int w, int h) {
    colour_ = (colour_ * 7 + 0x132547) & 0xffffff;
    fill(x, y, w, h, colour_);
  }
  unsigned long colour_ = 0x204060;
};

TEST_F(WaitE2E, AStillScreenSettlesAndAChangeWaitTimesOut) {
  Reply idle = get("/wait");
  ASSERT_EQ(idle.status, 200) << idle.head;
  EXPECT_NE(idle.head.find("content-type: application/json"), std::string::npos);
  EXPECT_NE(idle.head.find("cache-control: no-store"), std::string::npos);
  ASSERT_TRUE(idle.body.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : idle.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"changed", "timed_out", "seq", "waited_ms"}));
  EXPECT_EQ(idle.body["changed"], false);
  EXPECT_EQ(idle.body["timed_out"], false);
  EXPECT_GE(idle.body["waited_ms"].get<uint64_t>(), 300u) << "an idle wait lasts at least its idle time";

  Reply change = get("/wait?change=1&timeout=500");
  EXPECT_EQ(change.body["changed"], false);
  EXPECT_EQ(change.body["timed_out"], true);
  EXPECT_GE(change.body["waited_ms"].get<uint64_t>(), 500u);
  EXPECT_EQ(change.body["seq"], idle.body["seq"]);

  // idle longer than timeout always times out.
  Reply longer = get("/wait?idle=1000&timeout=500");
  EXPECT_EQ(longer.body["timed_out"], true);
  // "0" and "false" mean idle mode; an empty value, "no" or "False" change mode.
  for (const char* value : {"0", "false"}) EXPECT_EQ(get(std::string("/wait?timeout=2000&change=") + value).body["timed_out"], false) << value;
  for (const char* value : {"", "no", "False"})
    EXPECT_EQ(get(std::string("/wait?idle=0&timeout=400&change=") + value).body["timed_out"], true) << value;
  EXPECT_EQ(get("/wait", "HEAD").status, 200);
}

TEST_F(WaitE2E, AChangeWaitEndsAtAChangeInItsRegionOnly) {
  const uint64_t seq = get("/wait?change=1&timeout=0").body["seq"];
  // Outside the watched rectangle: no answer until the time limit.
  auto outside = get_later("/wait?change=1&timeout=1500&region=0,0,100,%20100");
  std::this_thread::sleep_for(300ms);
  draw(400, 300, 50, 50);
  Reply o = outside.get();
  EXPECT_EQ(o.body["changed"], false) << o.body;
  EXPECT_EQ(o.body["timed_out"], true);
  EXPECT_GT(o.body["seq"].get<uint64_t>(), seq) << "the screen changed elsewhere";

  // Inside it: the answer comes with the change. The counter is taken first,
  // so a request that reaches the server only after the drawing still
  // waits beyond the counter before it.
  const std::string before = get("/wait?change=1&timeout=0").body["seq"].dump();
  auto inside = get_later("/wait?change=1&timeout=10000&region=0,0,100,100&since=" + before);
  std::this_thread::sleep_for(300ms);
  draw(20, 20, 30, 30);
  Reply i = inside.get();
  EXPECT_EQ(i.body["changed"], true) << i.body;
  EXPECT_EQ(i.body["timed_out"], false);
  EXPECT_LT(i.body["waited_ms"].get<uint64_t>(), 10000u);

  // A since before that change answers at once; the reply's seq waits for
  // the next one.
  Reply at_once = get("/wait?change=1&region=0,0,100,100&since=" + std::to_string(seq));
  EXPECT_EQ(at_once.body["changed"], true);
  EXPECT_EQ(at_once.body["timed_out"], false);
  const std::string next = at_once.body["seq"].dump();
  Reply later = get("/wait?change=1&timeout=500&region=0,0,100,100&since=" + next);
  EXPECT_EQ(later.body["changed"], false);
  EXPECT_EQ(later.body["timed_out"], true);

  // The ten visible columns of a region hanging over the right edge count.
  const std::string before_edge = get("/wait?change=1&timeout=0").body["seq"].dump();
  auto edge = get_later("/wait?change=1&timeout=10000&region=630,0,100,100&since=" + before_edge);
  std::this_thread::sleep_for(300ms);
  draw(632, 10, 4, 4);
  EXPECT_EQ(edge.get().body["changed"], true);
}

TEST_F(WaitE2E, BadValuesAreRefusedWithTheirReason) {
  const struct {
    const char* query;
    const char* error;
  } cases[] = {
      {"idle=-5", "idle must be a whole number of milliseconds"},
      {"idle=1.5", "idle must be a whole number of milliseconds"},
      {"idle=", "idle must be a whole number of milliseconds"},
      {"idle=%2B", "idle must be a whole number of milliseconds"},
      {"idle=+300", "idle must be a whole number of milliseconds"},  // a literal + is a space
      {"idle=99999999999999999999", "idle must be a whole number of milliseconds"},
      {"timeout=x", "timeout must be a whole number of milliseconds"},
      {"idle=x&timeout=x", "idle must be a whole number of milliseconds"},
      {"region=0,0,0,10", "region must be x,y,w,h"},
      {"region=1,2,3", "region must be x,y,w,h"},
      {"region=1,2,3,4,", "region must be x,y,w,h"},
      {"region=1,2,3,4,5", "region must be x,y,w,h"},
      {"region=1,2,-3,4", "region must be x,y,w,h"},
      {"region=640,0,10,10", "region is off screen"},
      {"region=0,480,10,10", "region is off screen"},
      {"since=abc", "since must be a seq from an earlier /wait or screenshot"},
      {"region=1,2,3&since=abc", "region must be x,y,w,h"},
  };
  for (const auto& c : cases) {
    Reply r = get(std::string("/wait?") + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, (nlohmann::ordered_json{{"error", c.error}})) << c.query;
    EXPECT_NE(r.head.find("cache-control: no-store"), std::string::npos) << c.query;
  }
  // Accepted forms: an escaped plus, spaces after commas, a huge timeout
  // (capped; this one ends at once by its condition).
  EXPECT_EQ(get("/wait?idle=%2B0&timeout=99999999&region=%2B1,%202,3,4").status, 200);
  // The server keeps serving.
  EXPECT_EQ(get("/wait?idle=0").status, 200);
}

}  // namespace
