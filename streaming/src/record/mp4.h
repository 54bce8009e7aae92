// The MP4 file of a recording: the H.264 access units the stream sent, as they
// were sent (nothing is re-encoded), packed into one self-contained file held
// in memory. One video track with a millisecond timescale, and the "moov" box
// before a single "mdat" chunk so that a player can start from the first byte.
//
// Plain data in, bytes or an error text out; no threads, no I/O. The
// recording task runs write() on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorl::mp4 {

// A shared, reference-counted message buffer (the hub's binary messages).
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// One recorded access unit. The payload stays in the message it arrived in:
// the frame holds a reference to that buffer and where the access unit
// starts in it, so collecting a recording copies no video bytes.
struct Frame {
  Bytes buffer;        // the message holding the access unit (may be shared)
  size_t offset = 0;   // the access unit is buffer[offset..end)
  uint64_t time_ms = 0;  // since the recording started; strictly increasing
  bool key = false;      // a keyframe: SPS and PPS come before its slices

  // The access unit in Annex B form (NAL units behind 00 00 01 or
  // 00 00 00 01); empty without a buffer or with an offset past its end.
  std::span<const uint8_t> data() const;
};

using File = std::vector<uint8_t>;

// The file, or one of: "no frames were recorded", "recording doesn't start
// with a keyframe", "keyframe without SPS", "keyframe without PPS", "bad SPS",
// "recording too large" (checked in that order; the first three before any
// other work, the last before any box is built).
//
// width and height are the streamed size; length_ms is how long the
// recording ran, which stretches the last frame's duration (at least 17 ms).
// The SPS and PPS of the first frame describe the whole track; those of
// later keyframes, and access unit delimiters, are left out of the samples.
std::variant<File, std::string> write(const std::vector<Frame>& frames, uint32_t width, uint32_t height,
                                      uint64_t length_ms);

// The NAL units of an Annex B buffer, as views of it: bytes before the first
// start code are ignored, trailing zero bytes of every unit but the last are
// dropped (they belong to a four-byte start code), empty units are skipped.
std::vector<std::span<const uint8_t>> nals(std::span<const uint8_t> buffer);

// One full box: size, type, version 0, the three flag bytes, the payload.
std::vector<uint8_t> fbx(std::string_view type, uint32_t flags, std::span<const uint8_t> payload);

// The values as big-endian u32s, one after the other.
std::vector<uint8_t> u32s(std::span<const uint32_t> values);
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values);

}  // namespace qorl::mp4
