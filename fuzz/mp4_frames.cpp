// The access units a recording collected, packed as an MP4 file: whatever
// the stream carried, write() gives an error or a file whose top-level boxes
// cover it exactly (ftyp, moov, then mdat), and the NAL splitter returns
// only non-empty views inside its buffer.
//
// Input: two bytes of width and height (in 16-pixel steps), then frames,
// each a flags byte (bit 0: keyframe), a 16-bit length and that many bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "record/mp4.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t width = (data[0] + 1u) * 16, height = (data[1] + 1u) * 16;
  std::vector<qorl::mp4::Frame> frames;
  uint64_t time = 0;
  for (size_t at = 2; at + 3 <= size;) {
    const bool key = (data[at] & 1) != 0;
    const size_t length = std::min<size_t>(data[at + 1] | size_t(data[at + 2]) << 8, size - at - 3);
    // Frames sit behind a header in their message, as the hub's do.
    auto message = std::make_shared<std::vector<uint8_t>>(16, 0);
    message->insert(message->end(), data + at + 3, data + at + 3 + length);
    for (auto nal : qorl::mp4::nals(std::span<const uint8_t>(*message).subspan(16))) {
      kavro::fuzz::check(!nal.empty() && nal.data() >= message->data() + 16 &&
                         nal.data() + nal.size() <= message->data() + message->size());
    }
    frames.push_back(qorl::mp4::Frame{message, 16, time, key});
    time += 1 + data[at + 1] % 40;
    at += 3 + length;
  }
  const auto result = qorl::mp4::write(frames, width, height, time + 17);
  const auto* file = std::get_if<qorl::mp4::File>(&result);
  if (!file) return 0;
  std::vector<std::string> boxes;
  size_t at = 0;
  while (at + 8 <= file->size()) {
    const uint32_t box = be32(file->data() + at);
    kavro::fuzz::check(box >= 8 && at + box <= file->size());
    boxes.emplace_back(reinterpret_cast<const char*>(file->data() + at + 4), 4);
    at += box;
  }
  kavro::fuzz::check(at == file->size());
  kavro::fuzz::check(boxes == std::vector<std::string>{"ftyp", "moov", "mdat"});
  return 0;
}
