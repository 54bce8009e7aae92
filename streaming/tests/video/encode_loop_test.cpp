// The encode dispatcher with real x264 stripes: which stripes are encoded,
// the Video header, who receives a frame, and what is counted.
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/media.h"
#include "video/encode_loop.h"

namespace qorl::video {
namespace {

using hub::ClientPtr;
using hub::OutQueue;
using mac::capture::Band;
using std::chrono::milliseconds;

TEST(VideoHeader, FieldsAreBigEndianInPlace) {
  uint8_t out[16];
  std::memset(out, 0xee, sizeof out);
  write_header({true, true, 0x01020304, 10000, 2, 4, 3, 1088}, out);
  const uint8_t want[16] = {1, 3, 1, 2, 3, 4, 0, 0, 0x27, 0x10, 2, 4, 3, 0, 0x04, 0x40};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(want, want + 16));
}

TEST(VideoHeader, StripeBitrateAndCaptureToSendTime) {
  struct Kbps {
    uint32_t target;
    size_t stripes;
    uint32_t want;
  };
  for (const Kbps& c : {Kbps{8000, 1, 16000}, Kbps{8000, 4, 4000}, Kbps{2, 4, 1}, Kbps{0, 3, 1},
                        Kbps{4294967295u, 1, 4294967295u}}) {
    EXPECT_EQ(stripe_kbps(c.target, c.stripes), c.want) << c.target << " over " << c.stripes;
  }
  EXPECT_EQ(cts_units(std::chrono::seconds(1)), 10000u);
  EXPECT_EQ(cts_units(std::chrono::microseconds(199)), 1u);
  EXPECT_EQ(cts_units(std::chrono::hours(24 * 5)), 4294967295u);
  EXPECT_EQ(cts_units(std::chrono::microseconds(-5)), 0u);
}

// Two 64-row stripes of a 64x128 picture, encoded for real.
class Dispatch : public ::testing::Test {
 protected:
  static constexpr uint32_t kW = 64, kH = 128;

  void SetUp() override {
    hub = hub::Hub::create();
    hub->target_kbps = 2000;
    VideoConfig vc;
    std::vector<Stripe> stripes;
    for (uint64_t y : {0, 64}) {
      auto s = make_stripe(vc, kW, y, 64, 2);
      ASSERT_TRUE(std::holds_alternative<Stripe>(s));
      stripes.push_back(std::move(std::get<Stripe>(s)));
    }
    auto [tx, rx] = chan::unbounded<PoolItem>();
    pool_rx = std::move(rx);
    dispatcher = std::make_unique<EncodeDispatcher>(std::move(stripes), hub, 24.0f, 16.0f, tx);
  }

  ClientPtr viewer(bool synced = true) {
    auto q = std::make_shared<OutQueue>();
    ClientPtr c = hub->add_client(q);
    c->video = true;
    c->synced = synced;
    return c;
  }

  Job job(std::optional<Band> band, bool key = false, bool refine = false, bool clear = false) {
    Job j;
    j.captured_at = hub::Clock::now() - milliseconds(3);
    j.frame = convert::I420(kW, kH);
    std::fill(j.frame.y.begin(), j.frame.y.end(), static_cast<uint8_t>(40 + 7 * frames++));
    j.slot = frames % 2;
    j.band = band;
    j.force_keyframe = key;
    j.refine = refine;
    j.clear_pending = clear;
    return j;
  }

  // The binary messages queued to a client, in order.
  static std::vector<std::vector<uint8_t>> messages(const ClientPtr& c) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& o : c->tx->take_all()) {
      if (auto* b = std::get_if<hub::Out::Bin>(&o.value)) out.push_back(*b->bytes);
    }
    return out;
  }
  static uint32_t be32(const std::vector<uint8_t>& m, size_t at) {
    return uint32_t{m[at]} << 24 | uint32_t{m[at + 1]} << 16 | uint32_t{m[at + 2]} << 8 | m[at + 3];
  }

  std::shared_ptr<hub::Hub> hub;
  chan::Receiver<PoolItem> pool_rx;
  std::unique_ptr<EncodeDispatcher> dispatcher;
  int frames = 0;
};

TEST_F(Dispatch, AFrameWithoutWorkOnlyGivesItsBufferBack) {
  ClientPtr c = viewer();
  dispatcher->handle(job(std::nullopt));
  auto back = pool_rx.try_recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, 1u);
  EXPECT_EQ(back->second.width, kW);
  EXPECT_TRUE(messages(c).empty());
  EXPECT_EQ(hub->counters.encoded.load(), 0u);
  EXPECT_EQ(dispatcher->seq(), 0u);
}

TEST_F(Dispatch, KeyframeReachesEveryStripeWithItsHeader) {
  ClientPtr c = viewer(false);
  dispatcher->handle(job(std::nullopt, true));
  auto got = messages(c);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& m = got[i];
    ASSERT_GT(m.size(), 16u);
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ(m[1], 1) << "keyframe, not a refine";
    EXPECT_EQ(be32(m, 2), 1u) << "the first frame carries 1";
    EXPECT_LT(be32(m, 6), 10000u);
    EXPECT_GE(be32(m, 6), 30u) << "captured 3 ms earlier";
    EXPECT_EQ(m[10], i);
    EXPECT_EQ(m[11], 2);
    EXPECT_EQ(m[12], 2);
    EXPECT_EQ(m[13], 0);
    EXPECT_EQ(m[14] << 8 | m[15], i * 64);
    EXPECT_EQ((std::vector<uint8_t>(m.begin() + 16, m.begin() + 20)), (std::vector<uint8_t>{0, 0, 0, 1}));
  }
  EXPECT_TRUE(c->synced);
  const std::vector<hub::Inflight> inflight = c->inflight();
  ASSERT_EQ(inflight.size(), 1u);
  EXPECT_EQ(inflight.front().seq, 1u);
  EXPECT_EQ(inflight.front().bytes, got[0].size() + got[1].size());
  EXPECT_EQ(hub->counters.keyframes.load(), 1u);
  EXPECT_EQ(hub->counters.encoded.load(), 1u);
  EXPECT_EQ(hub->counters.bytes.load(), got[0].size() + got[1].size());
  EXPECT_TRUE(pool_rx.try_recv());
}

TEST_F(Dispatch, OnlyStripesUnderTheBandAreEncoded) {
  ClientPtr c = viewer();
  dispatcher->handle(job(std::nullopt, true));
  messages(c);
  struct Case {
    Band band;
    std::vector<uint8_t> stripes;
  };
  for (const Case& k : {Case{{64, 100}, {1}}, Case{{10, 64}, {0}}, Case{{63, 65}, {0, 1}}}) {
    dispatcher->handle(job(k.band));
    std::vector<uint8_t> got;
    for (const auto& m : messages(c)) {
      got.push_back(m[10]);
      EXPECT_EQ(m[12], k.stripes.size());
    }
    EXPECT_EQ(got, k.stripes) << k.band.y0 << ".." << k.band.y1;
  }
  EXPECT_EQ(dispatcher->seq(), 4u);
}

TEST_F(Dispatch, RefineEncodesPendingStripesAndClearPendingResets) {
  ClientPtr c = viewer();
  dispatcher->handle(job(Band{70, 80}));
  EXPECT_EQ(dispatcher->pending(), (std::vector<bool>{false, true}));
  messages(c);

  dispatcher->handle(job(std::nullopt, false, true));
  auto refine = messages(c);
  ASSERT_EQ(refine.size(), 1u);
  EXPECT_EQ(refine[0][10], 1);
  EXPECT_EQ(refine[0][1] & 2, 2) << "refine bit";

  // A last paintover frame with a band: cleared, then set again under the band.
  dispatcher->handle(job(Band{0, 8}, false, true, true));
  EXPECT_EQ(dispatcher->pending(), (std::vector<bool>{true, false}));
}

TEST_F(Dispatch, AStripeWhoseRefineChangedNothingLeavesThePendingSet) {
  ClientPtr c = viewer();
  // One picture throughout: the refine passes converge.
  auto still = [&](std::optional<Band> band, bool key, bool refine) {
    Job j = job(band, key, refine);
    std::fill(j.frame.y.begin(), j.frame.y.end(), uint8_t{90});
    return j;
  };
  dispatcher->handle(still(Band{0, kH}, true, false));
  EXPECT_EQ(dispatcher->pending(), (std::vector<bool>{true, true}));
  int passes = 0;
  while (dispatcher->pending() != std::vector<bool>{false, false} && passes < 20) {
    dispatcher->handle(still(std::nullopt, false, true));
    ++passes;
  }
  EXPECT_LE(passes, 6) << "converged stripes keep being refined";
  // The empty pictures were still sent: the stream stays whole.
  EXPECT_EQ(hub->counters.encoded.load(), uint64_t(passes) + 1);
  messages(c);
  // Nothing pending: a refine pass encodes nothing.
  dispatcher->handle(still(std::nullopt, false, true));
  EXPECT_TRUE(messages(c).empty());
  // Damage puts a stripe back, and an empty picture of a stripe under the
  // band does not take it out.
  dispatcher->handle(still(Band{70, 80}, false, true));
  EXPECT_EQ(dispatcher->pending(), (std::vector<bool>{false, true}));
}

// Refining a still screen at 1, 4 and 8 stripes: the paintover passes (every
// macroblock marked) bring every stripe to paintover quality; once the
// refiner marks nothing, each stripe's pass comes out empty and the stripe
// stops being encoded.
TEST(Refine, StillStripesReachPaintoverQualityAndStop) {
  constexpr uint32_t kW = 1280, kH = 768;
  constexpr int kPaintovers = 12;
  testsupport::TempDir dir;
  testsupport::Screen screen(kW, kH);
  const size_t macroblocks = size_t{kW / 16} * (kH / 16);
  const auto all = std::make_shared<const std::vector<uint8_t>>(macroblocks, 1);
  const auto none = std::make_shared<const std::vector<uint8_t>>(macroblocks, 0);
  for (uint32_t count : {1u, 4u, 8u}) {
    SCOPED_TRACE(::testing::Message() << count << " stripes");
    auto hub = hub::Hub::create();
    hub->target_kbps = 8000;
    const uint32_t rows = kH / count;
    std::vector<Stripe> stripes;
    for (uint32_t i = 0; i < count; ++i) {
      auto s = make_stripe(VideoConfig{}, kW, uint64_t{i} * rows, rows, count);
      ASSERT_TRUE(std::holds_alternative<Stripe>(s));
      stripes.push_back(std::move(std::get<Stripe>(s)));
    }
    auto [pool_tx, pool_rx] = chan::unbounded<PoolItem>();
    const VideoConfig vc;
    EncodeDispatcher dispatcher(std::move(stripes), hub, vc.crf, vc.paintover_crf, pool_tx);
    auto q = std::make_shared<OutQueue>();
    ClientPtr c = hub->add_client(q);
    c->video = true;
    std::deque<hub::Out> sent;
    auto send = [&](bool key, std::shared_ptr<const std::vector<uint8_t>> map) {
      Job j;
      j.captured_at = hub::Clock::now();
      j.frame = screen.frame();
      if (key) j.band = Band{0, kH};
      j.force_keyframe = key;
      j.refine = !key;
      j.mb_map = std::move(map);
      dispatcher.handle(std::move(j));
      while (pool_rx.try_recv()) {
      }
      for (auto& o : q->take_all()) sent.push_back(std::move(o));
    };
    send(true, nullptr);
    for (int i = 0; i < kPaintovers; ++i) send(false, all);
    // The refiner marks nothing more: stripes whose pass comes out empty
    // leave the pending set. (x264 may still touch up a few macroblocks of
    // a stripe for a while; the burst's end clears those.)
    int passes = 0;
    std::vector<size_t> last_size(count, 0);
    while (dispatcher.pending() != std::vector<bool>(count, false) && passes < 10) {
      const size_t before = sent.size();
      send(false, none);
      ++passes;
      for (size_t k = before; k < sent.size(); ++k) {
        if (auto* b = std::get_if<hub::Out::Bin>(&sent[k].value)) last_size[(*b->bytes)[10]] = b->bytes->size();
      }
      for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(dispatcher.pending()[i], last_size[i] > kHeaderBytes + EncodeDispatcher::kEmptyPictureBytes)
            << "stripe " << i << " after pass " << passes << ", picture of " << last_size[i] << " bytes";
      }
    }
    if (count > 1) {
      EXPECT_LE(passes, 3) << "refine passes before every stripe converged";
    }

    // Each stripe's stream decoded: the pass from which it stays at
    // paintover quality.
    std::vector<std::vector<std::vector<uint8_t>>> units(count);
    for (auto& o : sent) {
      if (auto* b = std::get_if<hub::Out::Bin>(&o.value)) units[(*b->bytes)[10]].push_back(*b->bytes);
    }
    for (uint32_t i = 0; i < count; ++i) {
      const std::string path = dir.file("s" + std::to_string(count) + "_" + std::to_string(i) + ".h264");
      testsupport::write_file(path, units[i], kHeaderBytes);
      testsupport::DecodedFrames decoded(path);
      std::vector<uint8_t> picture(testsupport::frame_bytes(kW, rows));
      int n = 0, good_from = -1;
      double db = 0;
      while (decoded.read(picture)) {
        db = testsupport::psnr(testsupport::sse_against(picture, screen.frame(), i * rows, rows), double(picture.size()));
        if (db < 50.0) good_from = -1;
        else if (good_from < 0) good_from = n;
        ++n;
      }
      EXPECT_GE(n, 2) << "stripe " << i;
      EXPECT_GE(db, 50.0) << "stripe " << i;
      EXPECT_GE(good_from, 0) << "stripe " << i;
      EXPECT_LE(good_from, 8) << "stripe " << i << ": paintover passes before 50 dB";
      std::printf("%u stripes, stripe %u: %.1f dB from pass %d\n", count, i, db, good_from);
    }
  }
}

TEST_F(Dispatch, UnsyncedClientsWaitForAWholeKeyframe) {
  ClientPtr synced = viewer();
  ClientPtr fresh = viewer(false);
  fresh->add_inflight({hub::Clock::now(), 1, 99});  // stale
  ClientPtr audio_only = hub->add_client(std::make_shared<OutQueue>());

  dispatcher->handle(job(Band{0, 8}));
  EXPECT_EQ(messages(synced).size(), 1u);
  EXPECT_TRUE(messages(fresh).empty());
  EXPECT_FALSE(fresh->synced);

  dispatcher->handle(job(std::nullopt, true));
  EXPECT_EQ(messages(fresh).size(), 2u);
  EXPECT_TRUE(fresh->synced);
  ASSERT_EQ(fresh->inflight().size(), 1u);
  EXPECT_EQ(fresh->inflight().front().seq, 2u);
  EXPECT_TRUE(messages(audio_only).empty());
}

TEST_F(Dispatch, AHopelessClientIsToldToGo) {
  testsupport::LogCapture log("qorl::video");
  ClientPtr at_limit = viewer();
  ClientPtr beyond = viewer();
  for (uint32_t i = 0; i < 600; ++i) at_limit->add_inflight({hub::Clock::now(), 1, i});
  for (uint32_t i = 0; i < 601; ++i) beyond->add_inflight({hub::Clock::now(), 1, i});

  dispatcher->handle(job(Band{0, 8}));
  EXPECT_EQ(at_limit->inflight().size(), 601u);
  EXPECT_EQ(messages(at_limit).size(), 1u);

  auto out = beyond->tx->take_all();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<hub::Out::Text>(out[0].value));
  EXPECT_EQ(std::get<hub::Out::Text>(out[0].value).json, R"({"t":"close"})");
  EXPECT_EQ(beyond->inflight().size(), 601u);
  EXPECT_EQ(log.sink->lines.back().second, "client " + std::to_string(beyond->id) + " hopelessly behind; dropping");
}

TEST_F(Dispatch, SequenceNumbersWrap) {
  ClientPtr c = viewer();
  dispatcher->set_seq(4294967294u);
  dispatcher->handle(job(Band{0, 8}));
  dispatcher->handle(job(std::nullopt));  // nothing to do: no number used
  dispatcher->handle(job(Band{0, 8}));
  auto got = messages(c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(be32(got[0], 2), 4294967295u);
  EXPECT_EQ(be32(got[1], 2), 0u);
}

TEST(EncodeLoop, EndsWhenTheJobChannelCloses) {
  auto hub = hub::Hub::create();
  hub->target_kbps = 1000;
  VideoConfig vc;
  std::vector<Stripe> stripes;
  auto s = make_stripe(vc, 32, 0, 32, 1);
  ASSERT_TRUE(std::holds_alternative<Stripe>(s));
  stripes.push_back(std::move(std::get<Stripe>(s)));
  auto [job_tx, job_rx] = chan::bounded<Job>(1);
  auto [pool_tx, pool_rx] = chan::unbounded<PoolItem>();
  std::thread encode(encode_loop, std::move(job_rx), pool_tx, std::move(stripes), hub, 24.0f, 16.0f);
  for (int i = 0; i < 3; ++i) {
    Job j;
    j.captured_at = hub::Clock::now();
    j.frame = convert::I420(32, 32);
    j.slot = i % 2;
    j.force_keyframe = true;
    ASSERT_TRUE(job_tx.send(std::move(j)));
  }
  job_tx = chan::Sender<Job>();
  encode.join();
  int back = 0;
  while (pool_rx.try_recv()) ++back;
  EXPECT_EQ(back, 3);
  EXPECT_EQ(hub->counters.encoded.load(), 3u);
}

}  // namespace
}  // namespace qorl::video
