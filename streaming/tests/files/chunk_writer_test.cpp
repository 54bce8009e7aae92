// The sink under a zipped folder: how the archive's bytes are cut into
// chunks, and how a writer learns that nobody takes them any more.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "files/zip_folder.h"

namespace qorl::files {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ChunkWriter, CutsAtTheChunkSizeAtEachFlushAndWhenDropped) {
  auto [tx, rx] = chan::bounded<ZipChunk>(100);
  {
    ChunkWriter w(tx);
    tx = chan::Sender<ZipChunk>();  // the writer's is the only sending end left
    const std::string a(kChunkSize - 1, 'a');
    EXPECT_FALSE(w.write(bytes(a)));
    EXPECT_FALSE(rx.try_recv()) << "nothing before the buffer is full";
    // One write that takes it past the size goes whole, as one chunk.
    EXPECT_FALSE(w.write(bytes(std::string(10, 'b'))));
    EXPECT_FALSE(w.write(bytes("end of entry")));
    EXPECT_FALSE(w.flush());
    EXPECT_FALSE(w.flush()) << "an empty buffer sends nothing";
    EXPECT_FALSE(w.write(bytes("central directory")));
  }
  std::vector<std::string> got;
  while (auto c = rx.recv(1s)) {
    EXPECT_FALSE(c->error);
    got.push_back(c->bytes);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), kChunkSize + 9);
  EXPECT_EQ(got[1], "end of entry");
  EXPECT_EQ(got[2], "central directory");
  EXPECT_TRUE(rx.disconnected());
}

TEST(ChunkWriter, AGoneBodyCancelsAndAStalledOneTimesOut) {
  {
    auto [tx, rx] = chan::bounded<ZipChunk>(kChunksQueued);
    ChunkWriter w(tx);
    EXPECT_FALSE(w.write(bytes("x")));
    rx = chan::Receiver<ZipChunk>();
    EXPECT_EQ(w.flush(), "download cancelled");
    EXPECT_FALSE(w.stalled());
  }
  {
    auto [tx, rx] = chan::bounded<ZipChunk>(kChunksQueued);
    ChunkWriter w(tx, 200ms);
    for (size_t i = 0; i < kChunksQueued; ++i) {
      EXPECT_FALSE(w.write(bytes("chunk")));
      EXPECT_FALSE(w.flush());
    }
    EXPECT_FALSE(w.write(bytes("one too many")));
    EXPECT_EQ(w.flush(), "download stalled: the client took nothing for 0 s");
    EXPECT_TRUE(w.stalled());
  }
  {
    // A writer waiting for room wakes when the body goes.
    auto [tx, rx] = chan::bounded<ZipChunk>(1);
    ChunkWriter w(tx);
    EXPECT_FALSE(w.write(bytes("fills the channel")));
    EXPECT_FALSE(w.flush());
    std::thread closer([rx = std::move(rx)]() mutable {
      std::this_thread::sleep_for(100ms);
      rx = chan::Receiver<ZipChunk>();
    });
    EXPECT_FALSE(w.write(bytes("waits")));
    EXPECT_EQ(w.flush(), "download cancelled");
    closer.join();
  }
}

}  // namespace
}  // namespace qorl::files
