// The recording task against a hub whose encoder the test plays: frames
// stamped from their arrival less their latency and always increasing, the
// notices that end a recording (by their "t", and only once a frame is in),
// the stop, and the refusal of a striped stream.
#include "record/recorder.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "hub/hub.h"

namespace {

namespace asio = boost::asio;
namespace record = qorl::record;
namespace hub = qorl::hub;
using namespace std::chrono_literals;

TEST(RecordFrames, StampsAreArrivalLessLatencyAndIncrease) {
  const struct {
    uint64_t elapsed, latency;
    std::optional<uint64_t> previous;
    uint64_t time;
  } cases[] = {
      {1000, 25, std::nullopt, 975},
      {10, 25, std::nullopt, 0},  // more latency than time since the start
      {10, 25, 0, 1},             // and the next one 1 ms after its predecessor
      {500, 0, 600, 601},
      {700, 100, 400, 600},
  };
  for (const auto& c : cases) EXPECT_EQ(record::frame_time(c.elapsed, c.latency, c.previous), c.time) << c.elapsed;
}

TEST(RecordFrames, NoticesEndARecordingByTheirKind) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"t":"hello","w":640,"h":480})", true},
      {R"({"t":"close"})", true},
      {R"({"t":"clip","d":"close"})", false},  // text copied on the desktop
      {R"({"t":"clip","d":"\"hello\""})", false},
      {R"({"t":"mic","on":false})", false},
      {R"({"t":"ping","s":1})", false},
      {R"({"t":1})", false},
      {R"("close")", false},
      {"not json", false},
  };
  for (const auto& [json, ends] : cases) EXPECT_EQ(record::ends_recording(json), ends) << json;
}

// A Video message: kind 1, key flag, frame sequence, capture-to-send time in
// 100 us units, padding to 16 bytes, then the access unit.
hub::Bytes video(uint32_t seq, bool key, uint32_t latency_100us, std::vector<uint8_t> au) {
  std::vector<uint8_t> m{1, uint8_t(key ? 1 : 0)};
  for (uint32_t v : {seq, latency_100us})
    for (int s = 24; s >= 0; s -= 8) m.push_back(uint8_t(v >> s));
  m.resize(16, 0);
  m.insert(m.end(), au.begin(), au.end());
  return std::make_shared<const std::vector<uint8_t>>(std::move(m));
}
const std::vector<uint8_t> kKey{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0, 0, 0, 1, 0x68, 0xCE,
                                0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21, 0x33};
const std::vector<uint8_t> kP{0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};

struct Recording {
  std::shared_ptr<hub::Hub> h = hub::Hub::create();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<record::Recorder> recorder = record::Recorder::create(h, 60s);
  std::shared_ptr<record::Signal> signal = std::make_shared<record::Signal>(io.get_executor());
  std::optional<record::Task> task;
  hub::ClientPtr client;
  std::jthread runner;

  std::optional<qorl::http::Response> begin(record::Duration length) {
    auto begun = record::begin(*recorder, signal, length, io.get_executor());
    if (auto* refused = std::get_if<qorl::http::Response>(&begun)) return *refused;
    task.emplace(std::move(std::get<record::Task>(begun)));
    client = h->clients_snapshot().back();
    runner = std::jthread([this] { io.run(); });
    return std::nullopt;
  }
  // The result, if it comes within `limit`.
  std::optional<record::Result> result(std::chrono::milliseconds limit) {
    return asio::co_spawn(io, task->recv(limit), asio::use_future).get();
  }
  ~Recording() {
    work.reset();
    io.stop();
  }
};

TEST(Recorder, AHelloEndsItOnlyOnceAFrameIsIn) {
  Recording r;
  ASSERT_FALSE(r.begin(60s));
  EXPECT_TRUE(r.client->video.load());
  EXPECT_FALSE(r.client->audio.load());
  r.client->send(hub::Out::text(R"({"t":"hello","w":640,"h":480})"));
  EXPECT_FALSE(r.result(300ms)) << "no frame yet: the hello is passed over";
  r.client->send(hub::Out::bin(video(1, true, 10, kKey)));
  r.client->send(hub::Out::text(R"({"t":"clip","d":"close"})"));
  r.client->send(hub::Out::bin(video(2, false, 10, kP)));
  EXPECT_FALSE(r.result(300ms)) << "clipboard text ends nothing";
  r.client->send(hub::Out::text(R"({"t":"hello","w":800,"h":600})"));
  auto got = r.result(10s);
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<qorl::mp4::File>(*got)) << std::get<std::string>(*got);
  const auto& file = std::get<qorl::mp4::File>(*got);
  ASSERT_GT(file.size(), 8u);
  EXPECT_EQ(std::string(file.begin() + 4, file.begin() + 8), "ftyp");
  // The recording left the hub once it ended.
  for (int i = 0; i < 100 && !r.h->clients_snapshot().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(r.h->clients_snapshot().empty());
}

TEST(Recorder, AStopOrTheDeadlineEndsIt) {
  {
    Recording r;
    ASSERT_FALSE(r.begin(60s));
    record::StopSender stop(r.signal);
    stop.send();
    auto got = r.result(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<std::string>(*got), "no frames were recorded");
  }
  {
    Recording r;
    ASSERT_FALSE(r.begin(200ms));
    auto got = r.result(10s);
    ASSERT_TRUE(got) << "ended by its deadline";
    EXPECT_EQ(std::get<std::string>(*got), "no frames were recorded");
  }
}

TEST(Recorder, AStripedStreamIsRefusedAndNothingJoins) {
  Recording r;
  r.h->set_stripes({hub::Stripe{0, 240}, hub::Stripe{240, 240}});
  auto refused = r.begin(60s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409u);
  EXPECT_EQ(std::string(refused->body), R"x({"error":"recording needs a single-stripe stream (--stripes 1)"})x");
  EXPECT_TRUE(r.h->clients_snapshot().empty());
}

}  // namespace
