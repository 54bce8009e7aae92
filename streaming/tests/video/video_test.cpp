// The video pipeline over the scripted capture source with real encoders:
// stripe layouts, a build, and frames reaching a viewer.
#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/fake.h"
#include "platform/fake/fake_stream.h"
#include "support/fake_display.h"
#include "support/log_capture.h"
#include "video/capture_loop.h"
#include "video/video.h"

namespace qorl::video {
namespace {

namespace fake = platform::fake;
using Layout = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(StripeLayout, Examples) {
  struct Case {
    uint32_t height, stripes;
    Layout want;
  };
  Layout sixteen_of_1080;
  for (uint32_t y = 0; y <= 960; y += 80) sixteen_of_1080.emplace_back(y, 80);
  sixteen_of_1080.emplace_back(1040, 40);
  Layout sixteen_of_1964;
  for (uint32_t y = 0; y < 1920; y += 128) sixteen_of_1964.emplace_back(y, 128);
  sixteen_of_1964.emplace_back(1920, 44);
  const Case cases[] = {
      {1080, 1, {{0, 1080}}},
      {1080, 2, {{0, 544}, {544, 536}}},
      {1080, 3, {{0, 368}, {368, 368}, {736, 344}}},
      {1080, 4, {{0, 272}, {272, 272}, {544, 272}, {816, 264}}},
      {1080, 16, sixteen_of_1080},
      {1080, 0, {{0, 1080}}},
      {1080, 20, sixteen_of_1080},
      {1964, 16, sixteen_of_1964},
      {8, 4, {{0, 8}}},
      {0, 4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(stripe_layout(c.height, c.stripes), c.want) << c.height << " / " << c.stripes;
}

class Pipeline : public ::testing::Test {
 protected:
  static constexpr uint32_t kW = 256, kH = 128;
  void SetUp() override {
    // As in the server: a frame's wake-up written while a capturer is being
    // dropped meets a closed pipe and must only fail.
    std::signal(SIGPIPE, SIG_IGN);
    testsupport::use_one_fake_display(kW, kH);
  }
};

TEST_F(Pipeline, AViewerReceivesKeyframesFromTheFakeSource) {
  auto hub = hub::Hub::create();
  std::atomic<bool> stop{false};
  std::thread source([&] {
    uint8_t shade = 20;
    while (!stop) {
      auto b = std::make_shared<fake::Nv12Buffer>(kW, kH);
      std::fill(b->y.begin(), b->y.end(), shade += 3);
      fake::deliver(fake::screen_sample(b, std::vector<std::optional<platform::DirtyRect>>{
                                                   platform::DirtyRect{0, 0, kW, 16}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  VideoConfig config;
  config.stripes = 2;
  auto built = build(config, hub);
  ASSERT_TRUE(std::holds_alternative<video::Pipeline>(built)) << std::get<std::string>(built);
  auto& p = std::get<video::Pipeline>(built);
  EXPECT_EQ(hub->width.load(), kW);
  EXPECT_EQ(hub->stripes().size(), 2u);

  auto q = std::make_shared<hub::OutQueue>();
  auto client = hub->add_client(q);
  client->video = true;
  std::optional<std::string> ended;
  std::thread loop([&] { ended = capture_loop(*p.capturer, config, hub, std::move(p.job_tx), std::move(p.pool_rx)); });

  size_t messages = 0;
  uint32_t last_seq = 0;
  for (int i = 0; i < 200 && messages < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& o : q->take_all()) {
      auto* b = std::get_if<hub::Out::Bin>(&o.value);
      if (!b) continue;
      ++messages;
      const auto& m = *b->bytes;
      last_seq = uint32_t{m[2]} << 24 | uint32_t{m[3]} << 16 | uint32_t{m[4]} << 8 | m[5];
      client->on_ack(last_seq, hub::Clock::now());
    }
  }
  EXPECT_GE(messages, 6u);
  EXPECT_GE(last_seq, 2u);
  hub->request_resize(kW, kH);
  hub->wake();
  loop.join();
  EXPECT_FALSE(ended);
  stop = true;
  source.join();
}

// Frames for whichever fake stream runs, at its size, until stopped.
class FakeSource {
 public:
  FakeSource()
      : thread_([this] {
          while (!stop_) {
            if (auto info = fake::stream_info()) {
              auto b = std::make_shared<fake::Nv12Buffer>(info->config.width, info->config.height);
              fake::deliver(fake::screen_sample(b, std::nullopt));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~FakeSource() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The supervisor's display switch over two scripted displays.
class Switch : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    fake::set_displays({fake::Display{1, {0, 0, kW, kH}, fake::mode(kW, kH, kW), std::nullopt},
                        fake::Display{2, {kW, 0, 320, 192}, fake::mode(320, 192, 320), std::nullopt}});
    hub = hub::Hub::create();
    auto built = build(VideoConfig{}, hub);
    ASSERT_TRUE(std::holds_alternative<video::Pipeline>(built));
    supervisor = std::make_unique<Supervisor>(std::move(std::get<video::Pipeline>(built)), VideoConfig{}, hub,
                                              std::nullopt);
  }

  // Leaves a switch request in the hub, as "ds" does from a viewer admitted
  // after any earlier switch; the acknowledgement sender that went to the
  // input thread is the test's to answer, drop or keep.
  chan::Sender<mac::input::Ack> request(uint32_t display) {
    hub->set_input(input_tx);
    EXPECT_TRUE(hub->request_display_switch(display, hub->next_id.load()));
    EXPECT_FALSE(hub->has_input()) << "lent to the switch";
    auto event = input.second.try_recv();
    if (!event || !std::holds_alternative<mac::input::InputEvent::Pause>(event->value)) {
      ADD_FAILURE() << "no pause sent to the input thread";
      return {};
    }
    return std::move(std::get<mac::input::InputEvent::Pause>(event->value).ack);
  }

  std::string warning() {
    for (const auto& [level, text] : log.sink->lines) {
      if (level == spdlog::level::warn) return text;
    }
    return "";
  }

  FakeSource source;
  std::shared_ptr<hub::Hub> hub;
  std::unique_ptr<Supervisor> supervisor;
  std::pair<chan::Sender<mac::input::InputEvent>, chan::Receiver<mac::input::InputEvent>> input =
      chan::unbounded<mac::input::InputEvent>();
  chan::Sender<mac::input::InputEvent>& input_tx = input.first;
  testsupport::LogCapture log{"qorl::video"};
};

TEST_F(Switch, AnAcknowledgedSwitchRebuildsOnTheNewDisplay) {
  auto ack = request(2);
  hub->request_resize(100, 100);  // dropped by the switch
  ack.send({});
  EXPECT_FALSE(supervisor->step());
  EXPECT_EQ(mac::display(), 2u);
  EXPECT_EQ(hub->width.load(), 320u);
  EXPECT_EQ(hub->height.load(), 192u);
  EXPECT_FALSE(hub->pending_resize());
  EXPECT_FALSE(hub->pending_display_switch());
  EXPECT_TRUE(hub->has_input()) << "the input sender is back";
}

TEST_F(Switch, FailuresRestoreThePreviousDisplay) {
  struct Case {
    const char* name;
    uint32_t display;
    bool answer, drop;
    std::string warning;
  };
  const Case cases[] = {
      {"no acknowledgement within 2 s", 2, false, false,
       "display switch: timed out waiting on channel; restoring the previous display"},
      {"input thread gone", 2, false, true,
       "display switch: channel is empty and sending half is closed; restoring the previous display"},
      {"display gone", 9, true, false, "display switch: display is no longer connected; restoring the previous display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.sink->lines.clear();
    auto ack = request(c.display);
    if (c.answer) ack.send({});
    if (c.drop) ack = chan::Sender<mac::input::Ack>();
    EXPECT_FALSE(supervisor->step());
    EXPECT_EQ(warning(), c.warning);
    EXPECT_EQ(mac::display(), 1u);
    EXPECT_EQ(hub->width.load(), kW);
    EXPECT_TRUE(hub->has_input());
  }
}

TEST_F(Switch, AResizeWithoutAModeListOnlyRebuilds) {
  hub->request_resize(100, 100);
  EXPECT_FALSE(supervisor->step());
  EXPECT_FALSE(hub->pending_resize());
  EXPECT_EQ(hub->width.load(), kW);
  EXPECT_EQ(fake::set_mode_calls().size(), 0u);
}

}  // namespace
}  // namespace qorl::video
