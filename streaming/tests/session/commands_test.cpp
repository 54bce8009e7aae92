// Viewer text commands, checked on what reaches the input thread's channel,
// the microphone relay and the hub.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <sstream>

#include "session/commands.h"
#include "support/app_state.h"
#include "support/hub_peer.h"

namespace qorl::server {
namespace {

using mac::input::InputEvent;

// A readable form of an input event, for comparing tables.
std::string show(const InputEvent& e) {
  std::ostringstream o;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, InputEvent::Move>) o << "move " << v.x << " " << v.y;
        if constexpr (std::is_same_v<T, InputEvent::Button>) o << "button " << int(v.button) << (v.down ? " down" : " up");
        if constexpr (std::is_same_v<T, InputEvent::Scroll>) o << "scroll " << v.dx << " " << v.dy;
        if constexpr (std::is_same_v<T, InputEvent::ScrollPx>) o << "scrollpx " << v.dx << " " << v.dy;
        if constexpr (std::is_same_v<T, InputEvent::Key>) o << "key " << v.keysym << (v.down ? " down" : " up");
        if constexpr (std::is_same_v<T, InputEvent::ReleaseAll>) o << "release";
        if constexpr (std::is_same_v<T, InputEvent::Shutdown>) o << "shutdown";
        if constexpr (std::is_same_v<T, InputEvent::Pause>) o << "pause";
        if constexpr (std::is_same_v<T, InputEvent::Clipboard>) {
          if (auto* t = std::get_if<mac::desktop::ClipContent::Text>(&v.content.value)) o << "clip '" << t->text << "'";
        }
      },
      e.value);
  return o.str();
}

struct Harness : testsupport::TestState {
  std::shared_ptr<hub::OutQueue> queue = std::make_shared<hub::OutQueue>();
  hub::ClientPtr client;
  RttSamples samples;

  explicit Harness(bool read_only = false) : TestState(read_only) { client = state.hub->add_client(queue); }
  std::vector<std::string> run(const std::string& text) {
    handle_text(state, client, text, samples);
    std::vector<std::string> out;
    while (auto e = input_rx.try_recv()) out.push_back(show(*e));
    while (auto m = mic_rx.try_recv()) out.push_back(m->kind == mic::MicMsg::Kind::Start ? "mic start" : "mic stop");
    return out;
  }
  bool woke() {
    uint8_t b[64];
    bool any = false;
    while (::read(state.hub->wake_fd(), b, sizeof b) > 0) any = true;
    return any;
  }
};

TEST(Commands, InputEventsFromText) {
  struct Case {
    std::string text;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"m,10,20", {"move 10 20"}},
      {"m, 10 ,20", {"move 10 20"}},
      {"m,\u00a010\u3000,-20", {"move 10 -20"}},
      {"m,+5,-2147483648", {"move 5 -2147483648"}},
      {"m,1,2,3", {"move 1 2"}},
      {"m,10", {}},
      {"m,10,x", {}},
      {"m,2147483648,1", {}},
      {"m,--1,1", {}},
      {"m,-,1", {}},
      {"m,0x10,1", {}},
      {"b,1,1", {"button 1 down"}},
      {"b,1,2", {"button 1 up"}},
      {"b,3,0", {"button 3 up"}},
      {"b,256,1", {}},
      {"b,-1,1", {}},
      {"s,-3,4", {"scroll -3 4"}},
      {"sp,1.5,-2e1", {"scrollpx 1.5 -20"}},
      {"sp,inf,1", {}},
      {"sp,1,NaN", {}},
      {"sp,-+1,1", {}},
      {"k,65307,1", {"key 65307 down"}},
      {"k,97,0", {"key 97 up"}},
      {"k,-97,1", {}},
      {"r", {"release"}},
      {"r,anything", {"release"}},
      {"c", {"clip ''"}},
      {"c,a,b", {"clip 'a,b'"}},
      {"c, x ", {"clip ' x '"}},
      {"mi,1", {"mic start"}},
      {"mi,0", {"mic stop"}},
      {"mi", {"mic stop"}},
      {"mi,1,1", {"mic stop"}},
      {"A,1", {}},
      {"x", {}},
      {"kfx", {}},
      {"", {}},
      {"M,1,2", {}},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.text), c.events) << "'" << c.text << "'";
  }
}

TEST(Commands, ReadOnlyObeysOnlyStreamCommands) {
  Harness h(true);
  for (const char* ignored : {"m,1,2", "r", "c,x", "mi,1", "sz,800,600", "ds,1", "k,97,1", "b,1,1"}) {
    EXPECT_TRUE(h.run(ignored).empty()) << ignored;
  }
  EXPECT_FALSE(h.woke());
  h.run("v,1");
  EXPECT_TRUE(h.client->video);
  EXPECT_TRUE(h.woke());
  h.run("kf");
  EXPECT_TRUE(h.woke());
  h.run("po,9");
  EXPECT_GE(h.client->min_rtt_ms, 1u);
  h.run("a,5");
  EXPECT_TRUE(h.woke());
}

TEST(Commands, StreamSwitches) {
  struct Case {
    std::string text;
    bool video;
  };
  for (const Case& c : std::vector<Case>{{"v,1", true}, {"v", false}, {"v,0", false}, {"v,true", false},
                                         {"v, 1", false}, {"v,1,1", false}, {"v,01", false}}) {
    Harness h;
    h.client->video = !c.video;
    h.client->synced = true;
    h.client->want_key = false;
    h.client->add_inflight({hub::Clock::now(), 1, 1});
    h.run(c.text);
    EXPECT_EQ(h.client->video.load(), c.video) << c.text;
    EXPECT_TRUE(h.woke()) << c.text;
    // Switching on starts over: nothing in flight, not synced, a key frame wanted.
    EXPECT_EQ(h.client->synced.load(), !c.video) << c.text;
    EXPECT_EQ(h.client->want_key.load(), c.video) << c.text;
    EXPECT_EQ(h.client->inflight().empty(), c.video) << c.text;
  }
  Harness h;
  h.state.audio_enabled = true;
  h.run("au,1");
  EXPECT_TRUE(h.client->audio);
  EXPECT_FALSE(h.woke());
  h.run("au,2");
  EXPECT_FALSE(h.client->audio);
  h.state.audio_enabled = false;
  h.run("au,1");
  EXPECT_FALSE(h.client->audio);

  h.client->synced = true;
  h.client->want_key = false;
  h.client->add_inflight({hub::Clock::now(), 1, 2});
  h.run("kf,whatever");
  EXPECT_FALSE(h.client->synced);
  EXPECT_TRUE(h.client->want_key);
  EXPECT_EQ(h.client->inflight().size(), 1u) << "a key frame request keeps the frames in flight";
  EXPECT_TRUE(h.woke());
}

TEST(Commands, AcknowledgementsRetireFrames) {
  Harness h;
  for (uint32_t s = 1; s <= 3; ++s) h.client->add_inflight({hub::Clock::now(), 100, s});
  h.run("a,x");
  EXPECT_FALSE(h.woke());
  h.run("a, 2 ");
  EXPECT_TRUE(h.woke());
  EXPECT_EQ(h.client->backlog(hub::Clock::now()).first, 1u);
  EXPECT_LT(h.client->rtt().min_ms, 1000.0);
}

TEST(Commands, PingAnswersKeepTheMinimumOfTwenty) {
  Harness h;
  h.state.started -= std::chrono::seconds(10);
  auto now_us = [&] { return micros_since(h.state.started, std::chrono::steady_clock::now()); };
  h.run("po," + std::to_string(now_us() + 10'000'000));  // a stamp from the future: 1 ms
  EXPECT_EQ(h.client->min_rtt_ms, 1u);
  h.run("po,abc");
  EXPECT_EQ(h.samples.size(), 1u);
  // 24 more samples of at least 50 ms: the 1 ms sample drops out after 20 newer ones.
  for (int i = 0; i < 24; ++i) {
    uint64_t n = now_us();
    uint64_t back = 50'000 + static_cast<uint64_t>(i) * 1000;
    h.run("po," + std::to_string(n > back ? n - back : 0));
  }
  EXPECT_EQ(h.samples.size(), 20u);
  EXPECT_GE(h.client->min_rtt_ms, 50u);
  EXPECT_EQ(h.client->min_rtt_ms, *std::min_element(h.samples.begin(), h.samples.end()));
}

TEST(Commands, InputGate) {
  Harness h;
  // Below the floor (a display switch closed this client): dropped.
  hub::TestPeer::set_input_floor(*h.state.hub, h.client->id + 1);
  EXPECT_TRUE(h.run("m,1,1").empty());
  hub::TestPeer::set_input_floor(*h.state.hub, 0);
  EXPECT_EQ(h.run("m,1,1").size(), 1u);
  // No input thread: dropped, the session goes on.
  h.state.hub->reset_input();
  EXPECT_TRUE(h.run("k,97,1").empty());
}

TEST(Commands, BinaryMessages) {
  struct Case {
    std::string bytes;
    bool read_only;
    std::vector<std::string> events;
  };
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  const std::vector<Case> cases = {
      {"\x11" + png, false, {"clip png 8"}},
      {std::string("\x12\xfc\xff\xfe", 4), false, {"mic opus 3"}},
      {std::string("\x13\x01\x00\x02\x00", 5), false, {"mic pcm 4"}},
      {"\x11", false, {}},  // a kind without a payload
      {"", false, {}},
      {"\x10xx", false, {}},  // not a kind a viewer sends
      {"\xffxx", false, {}},
      {"\x11" + png, true, {}},
      {"\x12xx", true, {}},
  };
  for (const auto& c : cases) {
    Harness h(c.read_only);
    auto owner = std::make_shared<std::string>(c.bytes);
    handle_binary(h.state, h.client, owner, *owner);
    std::vector<std::string> got;
    while (auto e = h.input_rx.try_recv()) {
      auto* clip = std::get_if<InputEvent::Clipboard>(&e->value);
      auto* image = clip ? std::get_if<mac::desktop::ClipContent::Png>(&clip->content.value) : nullptr;
      got.push_back(image ? "clip png " + std::to_string(image->bytes.size()) : show(*e));
    }
    while (auto m = h.mic_rx.try_recv()) {
      EXPECT_EQ(m->client, h.client->id);
      // The microphone reads the samples in place, in the message the owner keeps.
      EXPECT_EQ(static_cast<const void*>(m->bytes.data()), owner->data() + 1);
      got.push_back(std::string(m->kind == mic::MicMsg::Kind::Opus ? "mic opus " : "mic pcm ") +
                    std::to_string(m->bytes.size()));
    }
    EXPECT_EQ(got, c.events) << "kind " << (c.bytes.empty() ? -1 : static_cast<uint8_t>(c.bytes[0]));
  }
}

TEST(Commands, ResizeRequests) {
  Harness h;
  h.state.resize_allowed = true;
  h.state.hub->width = 1280;
  h.state.hub->height = 800;
  h.run("sz,1000,700");  // no fit limits: nothing
  EXPECT_FALSE(h.woke());
  h.state.hub->set_fit_limits(std::pair<uint32_t, uint32_t>{1600, 900});
  h.run("sz,1000,700");
  EXPECT_TRUE(h.woke());
  EXPECT_EQ(h.state.hub->pending_resize(), (std::pair<uint32_t, uint32_t>{1600, 900}));  // no mode sizes published
  h.state.hub->width = 1600;
  h.state.hub->height = 900;
  h.run("sz,1000,700");
  EXPECT_TRUE(h.woke());  // equal to the current size: nothing pending, still a wake-up
  EXPECT_FALSE(h.state.hub->pending_resize());
  h.run("sz,1000");
  EXPECT_FALSE(h.woke());
  hub::TestPeer::set_input_floor(*h.state.hub, h.client->id + 1);
  h.run("sz,1000,700");
  EXPECT_FALSE(h.woke());
  h.state.resize_allowed = false;
  hub::TestPeer::set_input_floor(*h.state.hub, 0);
  h.run("sz,1000,700");
  EXPECT_FALSE(h.woke());
}

TEST(Commands, DisplaySwitchThatDidNotHappenSendsHello) {
  Harness h;
  h.client->want_key = false;
  for (const char* ignored : {"ds", "ds, 2", "ds,2,3", "ds,x", "ds,-1"}) {
    h.run(ignored);
    EXPECT_TRUE(h.queue->take_all().empty()) << ignored;
  }
  h.run("ds,+2");  // no such display: a warning and a fresh hello
  auto out = h.queue->take_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<hub::Out::Text>(out[0].value).json, h.state.hub->hello());
  EXPECT_TRUE(h.client->want_key);
  EXPECT_TRUE(h.woke());
}

TEST(ParseNum, Table) {
  EXPECT_EQ(parse_num<uint8_t>("255"), 255);
  EXPECT_EQ(parse_num<uint8_t>("+0"), 0);
  EXPECT_EQ(parse_num<uint8_t>("-0"), std::nullopt);
  EXPECT_EQ(parse_num<int32_t>("-0"), 0);
  EXPECT_EQ(parse_num<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_num<uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_num<uint32_t>(" \t7\n"), 7u);
  EXPECT_EQ(parse_num<double>("-.5"), -0.5);
  EXPECT_EQ(parse_num<double>("-inf"), -INFINITY);
  EXPECT_EQ(parse_num<double>("1e"), std::nullopt);
  EXPECT_EQ(parse_num<double>("++1"), std::nullopt);
}

}  // namespace
}  // namespace qorl::server
