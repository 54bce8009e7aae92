#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hub/hub.h"

namespace qorl::hub {
namespace {

using std::chrono::milliseconds;

struct Fixture {
  std::shared_ptr<Hub> hub = Hub::create();
  Instant t0 = Clock::now();
  std::shared_ptr<OutQueue> queue = std::make_shared<OutQueue>();
  ClientPtr client = hub->add_client(queue, t0);

  void in_flight(uint32_t seq, uint64_t bytes, milliseconds sent_at) {
    client->add_inflight({t0 + sent_at, bytes, seq});
  }
  std::vector<uint32_t> seqs() {
    std::vector<uint32_t> out;
    for (const auto& f : client->inflight()) out.push_back(f.seq);
    return out;
  }
};

bool drain_wake(int fd) {
  uint8_t buf[64];
  bool any = false;
  while (::read(fd, buf, sizeof buf) > 0) any = true;
  return any;
}

TEST(Hub, IdsStartAtOneAndAreNeverReused) {
  Fixture f;
  EXPECT_EQ(f.client->id, 1u);
  auto second = f.hub->add_client(std::make_shared<OutQueue>());
  EXPECT_EQ(second->id, 2u);
  drain_wake(f.hub->wake_fd());
  f.hub->remove_client(2);
  EXPECT_TRUE(drain_wake(f.hub->wake_fd()));
  f.hub->remove_client(99);  // not registered: nothing changes, still a wake-up
  EXPECT_TRUE(drain_wake(f.hub->wake_fd()));
  EXPECT_EQ(f.hub->clients_snapshot().size(), 1u);
  EXPECT_EQ(f.hub->add_client(std::make_shared<OutQueue>())->id, 3u);
}

TEST(ClientAck, RetiresUpToTheFrameAndMeasuresItsRoundTrip) {
  Fixture f;
  for (uint32_t s = 5; s <= 8; ++s) f.in_flight(s, 1000 * s, milliseconds(10 * s));
  f.client->on_ack(7, f.t0 + milliseconds(100));
  EXPECT_EQ(f.seqs(), std::vector<uint32_t>{8});
  EXPECT_DOUBLE_EQ(f.client->rtt().min_ms, 30.0);  // frame 7, sent at 70 ms
  EXPECT_DOUBLE_EQ(f.client->rtt().queue_ms, 0.0);
  EXPECT_EQ(f.client->delivery().acked, 5000u + 6000 + 7000);
  EXPECT_EQ(f.client->backlog(f.t0 + milliseconds(95)), (std::pair<size_t, uint64_t>{1, 15}));
}

TEST(ClientAck, OlderOrDuplicateFramesMeasureNothing) {
  Fixture f;
  for (uint32_t s = 5; s <= 8; ++s) f.in_flight(s, 100, milliseconds(0));
  f.client->on_ack(4, f.t0 + milliseconds(600));
  EXPECT_EQ(f.seqs(), (std::vector<uint32_t>{5, 6, 7, 8}));
  EXPECT_EQ(f.client->rtt().min_ms, std::numeric_limits<double>::max());
  // The delivery window still closes after 0.5 s, at a rate of 0.
  EXPECT_EQ(f.client->delivery().rate_bps, 0.0);
  EXPECT_EQ(f.client->delivery().since, f.t0 + milliseconds(600));
  // A duplicate of a retired frame retires older ones but measures no round trip.
  f.client->on_ack(6, f.t0 + milliseconds(610));
  f.client->on_ack(6, f.t0 + milliseconds(620));
  EXPECT_EQ(f.seqs(), (std::vector<uint32_t>{7, 8}));
  EXPECT_DOUBLE_EQ(f.client->rtt().min_ms, 610.0);
}

TEST(ClientAck, WrapsAround) {
  Fixture f;
  f.in_flight(4294967295u, 1, milliseconds(0));
  f.in_flight(0, 1, milliseconds(0));
  f.in_flight(1, 1, milliseconds(0));
  f.in_flight(2, 1, milliseconds(0));
  f.client->on_ack(1, f.t0 + milliseconds(5));
  EXPECT_EQ(f.seqs(), std::vector<uint32_t>{2});
}

TEST(ClientAck, MinimumAgesOutAndQueueDelaySmooths) {
  Fixture f;
  f.in_flight(1, 0, milliseconds(0));
  f.client->on_ack(1, f.t0 + milliseconds(20));  // first round trip is the minimum
  f.in_flight(2, 0, milliseconds(1000));
  f.client->on_ack(2, f.t0 + milliseconds(1050));  // 50 ms: queue delay 0.3 * 30
  EXPECT_DOUBLE_EQ(f.client->rtt().min_ms, 20.0);
  EXPECT_DOUBLE_EQ(f.client->rtt().queue_ms, 9.0);
  // Ten whole seconds after the minimum, a larger round trip replaces it.
  f.in_flight(3, 0, milliseconds(10000));
  f.client->on_ack(3, f.t0 + milliseconds(10040));
  EXPECT_DOUBLE_EQ(f.client->rtt().min_ms, 40.0);
  EXPECT_DOUBLE_EQ(f.client->rtt().queue_ms, 0.7 * 9.0);
}

TEST(ClientAck, DeliveryRateWindows) {
  Fixture f;
  f.in_flight(1, 125000, milliseconds(0));
  f.client->on_ack(1, f.t0 + milliseconds(1000));  // 1 Mbit in 1 s: first window taken as is
  EXPECT_DOUBLE_EQ(f.client->delivery().rate_bps, 1e6);
  f.in_flight(2, 62500, milliseconds(1000));
  f.client->on_ack(2, f.t0 + milliseconds(2000));  // 0.5 Mbit/s window: 60/40 smoothing
  EXPECT_DOUBLE_EQ(f.client->delivery().rate_bps, 0.6 * 1e6 + 0.4 * 5e5);
  f.in_flight(3, 1000, milliseconds(2000));
  f.client->on_ack(3, f.t0 + milliseconds(2100));  // under 0.5 s: window stays open
  EXPECT_EQ(f.client->delivery().acked, 1000u);
  EXPECT_EQ(f.client->backlog(f.t0), (std::pair<size_t, uint64_t>{0, 0}));
}

TEST(Hub, HelloKeysInOrder) {
  Fixture f;
  EXPECT_EQ(f.hub->hello(), R"({"t":"hello","w":0,"h":0,"stripes":[]})");
  f.hub->info_set("displays", {{"selected", 1}});
  f.hub->info_set("resize", {{"scale", 1}});
  f.hub->info_set("os", "linux");
  f.hub->info_set("audio", true);
  f.hub->info_set("resize", {{"scale", 2}});  // keeps its place
  f.hub->width = 1280;
  f.hub->height = 720;
  f.hub->set_stripes({{0, 368}, {368, 352}});
  EXPECT_EQ(f.hub->hello(),
            R"({"displays":{"selected":1},"resize":{"scale":2},"os":"linux","audio":true,"t":"hello","w":1280,)"
            R"("h":720,"stripes":[[0,368],[368,352]]})");
  // Removing moves the last key into the removed key's place.
  f.hub->info_remove("resize");
  EXPECT_EQ(f.hub->hello().substr(0, 45), R"({"displays":{"selected":1},"audio":true,"os":)");
}

TEST(Hub, RestartClientsResetsAndSendsHello) {
  Fixture f;
  f.client->want_key = false;
  f.client->synced = true;
  f.in_flight(1, 1, milliseconds(0));
  f.hub->restart_clients();
  EXPECT_TRUE(f.client->want_key);
  EXPECT_FALSE(f.client->synced);
  EXPECT_TRUE(f.seqs().empty());
  auto out = f.queue->take_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<Out::Text>(out[0].value).json, f.hub->hello());
}

TEST(Client, ResyncForgetsFramesInFlightAskKeyframeKeepsThem) {
  struct Case {
    const char* name;
    void (Client::*step)();
    std::vector<uint32_t> left;
  };
  for (const Case& c : {Case{"resync", &Client::resync, {}}, Case{"ask_keyframe", &Client::ask_keyframe, {1, 2}}}) {
    Fixture f;
    f.client->synced = true;
    f.client->want_key = false;
    f.in_flight(1, 1, milliseconds(0));
    f.in_flight(2, 1, milliseconds(0));
    ((*f.client).*c.step)();
    EXPECT_FALSE(f.client->synced) << c.name;
    EXPECT_TRUE(f.client->want_key) << c.name;
    EXPECT_EQ(f.seqs(), c.left) << c.name;
  }
}

// A viewer that asks for a keyframe before every frame and acknowledges
// none: its frames in flight still add up to kHopeless, then it gets one
// close notice and no more video, however long the frames keep coming.
TEST(Hub, KeyframeRequestsDoNotLiftTheBoundOnAViewerThatNeverAcknowledges) {
  Fixture f;
  f.client->video = true;
  auto frame = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 0, 0});
  for (uint32_t seq = 1; seq <= kHopeless + 50; ++seq) {
    f.client->ask_keyframe();
    f.hub->send_video({frame}, Inflight{f.t0, 3, seq}, true);
  }
  size_t frames = 0, notices = 0;
  for (const Out& out : f.queue->take_all()) {
    if (std::holds_alternative<Out::Bin>(out.value)) ++frames;
    if (const auto* t = std::get_if<Out::Text>(&out.value); t && t->json == kCloseNotice) ++notices;
  }
  EXPECT_EQ(frames, kHopeless + 1);
  EXPECT_EQ(notices, 1u);

  // Caught up (everything acknowledged), then beyond again: another notice.
  f.client->on_ack(kHopeless + 1, f.t0);
  for (uint32_t seq = kHopeless + 51; seq <= 2 * kHopeless + 100; ++seq) {
    f.hub->send_video({frame}, Inflight{f.t0, 3, seq}, false);
  }
  frames = notices = 0;
  for (const Out& out : f.queue->take_all()) {
    if (std::holds_alternative<Out::Bin>(out.value)) ++frames;
    if (const auto* t = std::get_if<Out::Text>(&out.value); t && t->json == kCloseNotice) ++notices;
  }
  EXPECT_EQ(frames, kHopeless + 1);
  EXPECT_EQ(notices, 1u);
}

TEST(Hub, ClipTextAndScreenshotWaiters) {
  Fixture f;
  EXPECT_FALSE(f.hub->clip_text());
  EXPECT_TRUE(f.hub->set_clip_text("a"));
  EXPECT_FALSE(f.hub->set_clip_text("a")) << "the same text again changes nothing";
  EXPECT_TRUE(f.hub->set_clip_text("b"));
  EXPECT_EQ(f.hub->clip_text(), "b");
  // The waiters are taken all at once, each to be answered once.
  boost::asio::io_context io;
  auto [tx1, rx1] = oneshot::make<std::shared_ptr<const record::Snapshot>>(io.get_executor());
  auto [tx2, rx2] = oneshot::make<std::shared_ptr<const record::Snapshot>>(io.get_executor());
  f.hub->add_snapshot_waiter(std::move(tx1));
  f.hub->add_snapshot_waiter(std::move(tx2));
  EXPECT_EQ(f.hub->take_snapshot_waiters().size(), 2u);
  EXPECT_TRUE(f.hub->take_snapshot_waiters().empty());
}

TEST(Hub, DisplaySwitchPause) {
  Fixture f;
  // No input thread: refused.
  EXPECT_FALSE(f.hub->request_display_switch(2, 1));
  EXPECT_FALSE(f.hub->pending_display_switch());
  auto [tx, rx] = chan::unbounded<mac::input::InputEvent>();
  f.hub->set_input(tx);
  auto later = f.hub->add_client(std::make_shared<OutQueue>());  // id 2
  drain_wake(f.hub->wake_fd());
  ASSERT_TRUE(f.hub->request_display_switch(7, 1));
  EXPECT_TRUE(drain_wake(f.hub->wake_fd()));
  EXPECT_EQ(f.hub->pending_display_switch(), 7u);
  auto req = f.hub->take_display_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->display, 7u);
  EXPECT_FALSE(f.hub->pending_display_switch());
  EXPECT_FALSE(f.hub->has_input());
  EXPECT_EQ(f.hub->input_floor(), 3u);
  EXPECT_TRUE(f.hub->clients_snapshot().empty());
  auto sent = f.queue->take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<Out::Text>(sent[0].value).json, R"({"t":"close"})");
  // The input thread got the pause; its acknowledgement reaches the request.
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  auto* pause = std::get_if<mac::input::InputEvent::Pause>(&ev->value);
  ASSERT_NE(pause, nullptr);
  pause->ack.send({});
  EXPECT_TRUE(req->ack.try_recv());
  // A second switch while one is pending is refused; so is a client below the floor.
  EXPECT_FALSE(f.hub->request_display_switch(7, 5));
  f.hub->set_input(req->input);
  EXPECT_FALSE(f.hub->request_display_switch(7, 2));
  EXPECT_FALSE(f.hub->pending_display_switch());
  EXPECT_EQ(f.hub->add_client(std::make_shared<OutQueue>())->id, 3u);
}

TEST(Hub, PauseWithTheInputThreadGoneLeavesInputAsItWas) {
  Fixture f;
  {
    auto [tx, rx] = chan::unbounded<mac::input::InputEvent>();
    f.hub->set_input(tx);
  }  // the receiver is gone
  EXPECT_FALSE(f.hub->request_display_switch(2, 1));
  EXPECT_TRUE(f.hub->has_input());
  EXPECT_EQ(f.hub->input_floor(), 0u);
  EXPECT_EQ(f.hub->clients_snapshot().size(), 1u);
  EXPECT_FALSE(f.hub->pending_display_switch());
}

TEST(OutQueue, ClosedQueueDropsAndNotifiesOutsideTheLock) {
  OutQueue q;
  int notified = 0;
  q.set_notify([&] {
    ++notified;
    EXPECT_EQ(q.size(), 1u);  // would deadlock if called under the lock
  });
  EXPECT_TRUE(q.push(Out::text("a")));
  EXPECT_EQ(notified, 1);
  q.close();
  EXPECT_FALSE(q.push(Out::text("b")));
  EXPECT_EQ(q.size(), 0u);
}

Bytes bin(std::vector<uint8_t> bytes) { return std::make_shared<const std::vector<uint8_t>>(std::move(bytes)); }

// What a queue holds: the text, or the binary message's first two bytes.
std::vector<std::string> contents(OutQueue& q) {
  std::vector<std::string> out;
  for (const Out& o : q.take_all()) {
    if (const auto* t = std::get_if<Out::Text>(&o.value)) {
      out.push_back(t->json);
    } else {
      const auto& b = *std::get<Out::Bin>(o.value).bytes;
      out.push_back("bin " + std::to_string(b[0]) + "." + std::to_string(b[1]));
    }
  }
  return out;
}

TEST(Hub, ANewCursorReplacesAnOlderOneAClientHasNotTaken) {
  Fixture f;
  f.client->send(Out::bin(bin({1, 0})));  // video
  f.hub->send_cursor(bin({3, 1}));
  f.client->send(Out::text("notice"));
  f.hub->send_cursor(bin({3, 2}));
  EXPECT_EQ(contents(*f.queue), (std::vector<std::string>{"bin 1.0", "notice", "bin 3.2"}));

  // Taken: the next one is queued as usual, and a new viewer is given the
  // latest.
  f.hub->send_cursor(bin({3, 3}));
  EXPECT_EQ(contents(*f.queue), (std::vector<std::string>{"bin 3.3"}));
  auto later = std::make_shared<OutQueue>();
  f.hub->replay_cursor(*f.hub->add_client(later));
  EXPECT_EQ(contents(*later), (std::vector<std::string>{"bin 3.3"}));

  f.queue->close();
  EXPECT_FALSE(f.queue->push_latest(Out::bin(bin({3, 4}))));
}

TEST(OutQueue, ATextOfAKindReplacesOnlyItsOwnKindStillWaiting) {
  OutQueue q;
  q.push(Out::text("plain"));
  q.push_latest(Out::text("ping 1", kPingText));
  q.push_latest(Out::text("clip 1", kClipText));
  q.push(Out::bin(bin({1, 0})));
  q.push_latest(Out::text("ping 2", kPingText));
  q.push_latest(Out::text("plain 2"));  // no kind: replaces nothing
  q.push_latest(Out::text("clip 2", kClipText));
  EXPECT_EQ(contents(q), (std::vector<std::string>{"plain", "bin 1.0", "ping 2", "plain 2", "clip 2"}));
  // Taken: the next one waits again.
  q.push_latest(Out::text("ping 3", kPingText));
  EXPECT_EQ(contents(q), std::vector<std::string>{"ping 3"});
}

TEST(Hub, AViewerThatNeverReadsHoldsAtMostHalfASecondOfAudio) {
  Fixture f;
  auto deaf = std::make_shared<OutQueue>();
  f.hub->add_client(deaf);  // never asked for audio
  f.client->audio = true;
  // Two seconds of 10 ms messages, with video in between.
  for (int i = 0; i < 200; ++i) {
    f.hub->send_audio(bin({2, uint8_t(i)}));
    if (i % 3 == 0) f.client->send(Out::bin(bin({1, 0})));
  }
  EXPECT_EQ(f.queue->queued_of_kind(2), kMaxQueuedAudio);
  EXPECT_EQ(f.queue->queued_of_kind(1), 67u) << "video is never held back by it";
  EXPECT_EQ(deaf->size(), 0u);
  // Once it reads, sound flows again from where it is now.
  const auto taken = contents(*f.queue);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), "bin 2.49"), 1) << "the first half second is what it holds";
  f.hub->send_audio(bin({2, 200}));
  EXPECT_EQ(contents(*f.queue), std::vector<std::string>{"bin 2.200"});
}

}  // namespace
}  // namespace qorl::hub
