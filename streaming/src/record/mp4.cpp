#include "record/mp4.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qorl::mp4 {
namespace {

constexpr uint32_t kTimescale = 1000;  // milliseconds
constexpr uint32_t kLastFrameMinMs = 17;  // about one frame at 60 fps
constexpr size_t kFtypSize = 32;
constexpr size_t kStcoSize = 12 + 8;  // full box header, entry count, one offset

// NAL unit types the samples leave out: the parameter sets go to "avcC" once,
// and access unit delimiters mean nothing inside an MP4 sample.
constexpr uint8_t kSps = 7, kPps = 8, kAud = 9;

uint8_t nal_type(std::span<const uint8_t> unit) { return unit[0] & 0x1F; }

// Appends big-endian fields to a growing buffer. Boxes are opened with their
// size left blank and closed by filling it in, so nested boxes are written in
// one pass without building each child apart.
struct Out {
  std::vector<uint8_t>& b;

  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  void bytes(std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
  void fourcc(std::string_view t) {
    for (size_t i = 0; i < 4; ++i) u8(i < t.size() ? static_cast<uint8_t>(t[i]) : uint8_t{' '});
  }

  // Starts a box; returns where it starts, for close().
  size_t open(std::string_view type) {
    const size_t at = b.size();
    u32(0);
    fourcc(type);
    return at;
  }
  size_t open_full(std::string_view type, uint32_t flags) {
    const size_t at = open(type);
    u32(flags & 0x00FFFFFF);  // version 0, then the flags
    return at;
  }
  void close(size_t at) { u32_at(at, static_cast<uint32_t>(b.size() - at)); }
  // Fills in a u32 written earlier as a placeholder.
  void u32_at(size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }

  // The 3x3 display matrix of "mvhd" and "tkhd": unity.
  void matrix() {
    for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
  }
};

// What write() works out from the frames before building any box.
struct Track {
  std::span<const uint8_t> sps, pps;
  std::vector<std::span<const uint8_t>> units;  // the kept units of all samples, in order
  std::vector<uint32_t> sizes;                  // per sample: sum of (4 + unit length)
  std::vector<uint32_t> durations;              // per sample, milliseconds
  std::vector<uint32_t> sync;                   // 1-based numbers of the keyframe samples
  uint64_t total = 0;                           // S: all sample sizes
  uint32_t duration = 0;                        // D: all durations
};

uint32_t clamp_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// Durations from the frame times: up to the next frame (at least 1 ms), the
// last one up to the end of the recording (at least 17 ms). Values beyond a
// u32 are held at its maximum rather than wrapped.
void measure_durations(const std::vector<Frame>& frames, uint64_t length_ms, Track& t) {
  t.durations.reserve(frames.size());
  uint64_t sum = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint64_t at = frames[i].time_ms;
    uint64_t d;
    if (i + 1 < frames.size()) {
      const uint64_t next = frames[i + 1].time_ms;
      d = next > at ? next - at : 1;
    } else {
      const uint64_t min_end = at > std::numeric_limits<uint64_t>::max() - kLastFrameMinMs
                                   ? std::numeric_limits<uint64_t>::max()
                                   : at + kLastFrameMinMs;
      d = std::max(length_ms, min_end) - at;
    }
    t.durations.push_back(clamp_u32(d));
    sum += t.durations.back();
  }
  t.duration = clamp_u32(sum);
}

// The samples: every frame's units but SPS, PPS and delimiters, each behind a
// four-byte length. A frame with none of its own becomes an empty sample.
void measure_samples(const std::vector<Frame>& frames, Track& t) {
  t.sizes.reserve(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    uint64_t size = 0;
    for (auto unit : nals(frames[i].data())) {
      const uint8_t type = nal_type(unit);
      if (type == kSps || type == kPps || type == kAud) continue;
      t.units.push_back(unit);
      size += 4 + uint64_t{unit.size()};
    }
    // A sample past a u32 makes S too large as well; the check below says so.
    t.sizes.push_back(clamp_u32(size));
    t.total += size;
    if (frames[i].key) t.sync.push_back(static_cast<uint32_t>(i + 1));
  }
}

void write_ftyp(Out& o) {
  const size_t box = o.open("ftyp");
  o.fourcc("isom");
  o.u32(512);
  for (auto brand : {"isom", "iso2", "avc1", "mp41"}) o.fourcc(brand);
  o.close(box);
}

// The head "mvhd" and "mdhd" share: no creation or modification time (the
// file is the same whenever it is made), then milliseconds and the duration.
size_t open_time_header(Out& o, std::string_view type, uint32_t duration) {
  const size_t box = o.open_full(type, 0);
  o.u32(0);  // creation time
  o.u32(0);  // modification time
  o.u32(kTimescale);
  o.u32(duration);
  return box;
}

void write_mvhd(Out& o, uint32_t duration) {
  const size_t box = open_time_header(o, "mvhd", duration);
  o.u32(0x00010000);  // rate 1.0
  o.u16(0x0100);      // volume 1.0
  o.zeros(2 + 8);
  o.matrix();
  o.zeros(24);  // pre-defined
  o.u32(2);     // next track id
  o.close(box);
}

void write_tkhd(Out& o, uint32_t duration, uint32_t width, uint32_t height) {
  const size_t box = o.open_full("tkhd", 3);  // enabled, in movie
  o.u32(0);                                   // creation time
  o.u32(0);                                   // modification time
  o.u32(1);                                   // track id
  o.u32(0);
  o.u32(duration);
  o.zeros(8);
  o.u16(0);  // layer
  o.u16(0);  // alternate group
  o.u16(0);  // volume: a video track has none
  o.u16(0);
  o.matrix();
  o.u32(width << 16);  // 16.16 fixed point
  o.u32(height << 16);
  o.close(box);
}

void write_mdhd(Out& o, uint32_t duration) {
  const size_t box = open_time_header(o, "mdhd", duration);
  o.u16(0x55C4);  // language "und"
  o.u16(0);
  o.close(box);
}

void write_hdlr(Out& o) {
  const size_t box = o.open_full("hdlr", 0);
  o.u32(0);
  o.fourcc("vide");
  o.zeros(12);
  for (char c : std::string_view("qorl")) o.u8(static_cast<uint8_t>(c));
  o.u8(0);
  o.close(box);
}

void write_vmhd_dinf(Out& o) {
  const size_t vmhd = o.open_full("vmhd", 1);
  o.u16(0);  // graphics mode copy
  o.zeros(6);
  o.close(vmhd);

  const size_t dinf = o.open("dinf");
  const size_t dref = o.open_full("dref", 0);
  o.u32(1);
  o.close(o.open_full("url ", 1));  // flag 1: the media is in this file
  o.close(dref);
  o.close(dinf);
}

void write_avcc(Out& o, std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  const size_t box = o.open("avcC");
  const uint8_t profile = sps[1];
  o.u8(1);  // configuration version
  o.u8(profile);
  o.u8(sps[2]);  // profile compatibility
  o.u8(sps[3]);  // level
  o.u8(0xFF);    // NAL lengths take four bytes
  o.u8(0xE1);    // one SPS
  o.u16(static_cast<uint16_t>(sps.size()));
  o.bytes(sps);
  o.u8(1);  // one PPS
  o.u16(static_cast<uint16_t>(pps.size()));
  o.bytes(pps);
  // The High profiles carry their chroma format and bit depths here: 4:2:0,
  // 8-bit luma and chroma, no SPS extensions.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    for (uint8_t v : {0xFD, 0xF8, 0xF8, 0x00}) o.u8(v);
  }
  o.close(box);
}

void write_stsd(Out& o, const Track& t, uint32_t width, uint32_t height) {
  const size_t stsd = o.open_full("stsd", 0);
  o.u32(1);
  const size_t avc1 = o.open("avc1");
  o.zeros(6);
  o.u16(1);  // data reference index
  o.zeros(16);
  o.u16(static_cast<uint16_t>(width));
  o.u16(static_cast<uint16_t>(height));
  o.u32(0x00480000);  // 72 dpi
  o.u32(0x00480000);
  o.u32(0);
  o.u16(1);  // frame count
  o.zeros(32);  // compressor name
  o.u16(0x0018);  // depth
  o.u16(0xFFFF);  // pre-defined -1
  write_avcc(o, t.sps, t.pps);
  o.close(avc1);
  o.close(stsd);
}

// Run-length durations: (count, duration) per run of equal ones.
void write_stts(Out& o, const std::vector<uint32_t>& durations) {
  const size_t box = o.open_full("stts", 0);
  const size_t count_at = o.b.size();
  o.u32(0);
  uint32_t entries = 0;
  for (size_t i = 0; i < durations.size();) {
    size_t j = i + 1;
    while (j < durations.size() && durations[j] == durations[i]) ++j;
    o.u32(static_cast<uint32_t>(j - i));
    o.u32(durations[i]);
    ++entries;
    i = j;
  }
  o.u32_at(count_at, entries);
  o.close(box);
}

void write_tables(Out& o, const Track& t) {
  const auto n = static_cast<uint32_t>(t.sizes.size());
  write_stts(o, t.durations);

  const size_t stss = o.open_full("stss", 0);
  o.u32(static_cast<uint32_t>(t.sync.size()));
  for (uint32_t s : t.sync) o.u32(s);
  o.close(stss);

  const size_t stsz = o.open_full("stsz", 0);
  o.u32(0);  // sizes differ: one per sample follows
  o.u32(n);
  for (uint32_t s : t.sizes) o.u32(s);
  o.close(stsz);

  const size_t stsc = o.open_full("stsc", 0);
  for (uint32_t v : {1u, 1u, n, 1u}) o.u32(v);  // one chunk holding every sample
  o.close(stsc);

  // "stco" closes "moov" (the last box of stbl, minf, mdia, trak and moov), so
  // the size of "moov" is known here: what is written so far plus this box.
  const size_t moov_size = o.b.size() + kStcoSize;
  const size_t stco = o.open_full("stco", 0);
  o.u32(1);
  o.u32(static_cast<uint32_t>(kFtypSize + moov_size + 8));  // the first sample byte
  o.close(stco);
}

std::vector<uint8_t> build_moov(const Track& t, uint32_t width, uint32_t height) {
  std::vector<uint8_t> moov_bytes;
  Out o{moov_bytes};
  const size_t moov = o.open("moov");
  write_mvhd(o, t.duration);
  const size_t trak = o.open("trak");
  write_tkhd(o, t.duration, width, height);
  const size_t mdia = o.open("mdia");
  write_mdhd(o, t.duration);
  write_hdlr(o);
  const size_t minf = o.open("minf");
  write_vmhd_dinf(o);
  const size_t stbl = o.open("stbl");
  write_stsd(o, t, width, height);
  write_tables(o, t);
  o.close(stbl);
  o.close(minf);
  o.close(mdia);
  o.close(trak);
  o.close(moov);
  return moov_bytes;
}

}  // namespace

std::span<const uint8_t> Frame::data() const {
  if (!buffer || offset >= buffer->size()) return {};
  return std::span<const uint8_t>(*buffer).subspan(offset);
}

std::vector<std::span<const uint8_t>> nals(std::span<const uint8_t> buffer) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = buffer.size();
  if (n <= 2) return units;
  const uint8_t* p = buffer.data();
  bool started = false;
  size_t first = 0;  // first byte of the current unit
  size_t i = 0;
  // The next start code at or after i: the first 01 at i + 2 or later with
  // two zeros before it. memchr keeps the scan over large slices cheap.
  while (i + 2 < n) {
    const void* one = std::memchr(p + i + 2, 0x01, n - (i + 2));
    if (one == nullptr) break;
    const size_t j = static_cast<size_t>(static_cast<const uint8_t*>(one) - p);
    if (p[j - 1] != 0 || p[j - 2] != 0) {
      i = j - 1;  // the earliest start code left ends past j
      continue;
    }
    const size_t at = j - 2;
    if (started) {
      size_t end = at;
      while (end > first && p[end - 1] == 0) --end;  // the zero of a four-byte start code
      if (end > first) units.push_back(buffer.subspan(first, end - first));
    }
    started = true;
    first = at + 3;
    i = first;
  }
  if (started && first < n) units.push_back(buffer.subspan(first));
  return units;
}

std::vector<uint8_t> fbx(std::string_view type, uint32_t flags, std::span<const uint8_t> payload) {
  std::vector<uint8_t> b;
  b.reserve(12 + payload.size());
  Out o{b};
  const size_t box = o.open_full(type, flags);
  o.bytes(payload);
  o.close(box);
  return b;
}

std::vector<uint8_t> u32s(std::span<const uint32_t> values) {
  std::vector<uint8_t> b;
  b.reserve(4 * values.size());
  Out o{b};
  for (uint32_t v : values) o.u32(v);
  return b;
}

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values) {
  return u32s(std::span<const uint32_t>(values.begin(), values.size()));
}

std::variant<File, std::string> write(const std::vector<Frame>& frames, uint32_t width, uint32_t height,
                                      uint64_t length_ms) {
  if (frames.empty()) return std::string("no frames were recorded");
  if (!frames.front().key) return std::string("recording doesn't start with a keyframe");

  Track t;
  for (auto unit : nals(frames.front().data())) {
    const uint8_t type = nal_type(unit);
    if (type == kSps && t.sps.empty()) t.sps = unit;
    if (type == kPps && t.pps.empty()) t.pps = unit;
  }
  if (t.sps.empty()) return std::string("keyframe without SPS");
  if (t.pps.empty()) return std::string("keyframe without PPS");
  if (t.sps.size() < 4) return std::string("bad SPS");

  measure_samples(frames, t);
  measure_durations(frames, length_ms, t);
  if (t.total + 8 > std::numeric_limits<uint32_t>::max()) return std::string("recording too large");

  const std::vector<uint8_t> moov = build_moov(t, width, height);

  File file;
  file.reserve(kFtypSize + moov.size() + 8 + t.total);
  Out o{file};
  write_ftyp(o);
  o.bytes(moov);
  o.u32(static_cast<uint32_t>(t.total + 8));
  o.fourcc("mdat");
  for (auto unit : t.units) {
    o.u32(static_cast<uint32_t>(unit.size()));
    o.bytes(unit);
  }
  return file;
}

}  // namespace qorl::mp4
