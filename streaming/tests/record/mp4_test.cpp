// The MP4 writer: clips of real x264 output checked by Debian's ffprobe and
// ffmpeg, the box tree read back field by field, sample tables for hand-made
// access units, the NAL splitter and every refusal with its text.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record/mp4.h"
#include "support/media.h"
#include "support/subprocess.h"
#include "video/convert.h"
#include "video/encoder.h"

namespace qorl::mp4 {
namespace {

using Unit = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Building input

// "00 00 00 01 67" -> bytes; spaces are ignored.
Unit hex(std::string_view text) {
  Unit out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex");
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Unit cat(std::initializer_list<Unit> parts) {
  Unit out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Units behind three-byte start codes, or four-byte ones.
Unit annexb(std::initializer_list<Unit> units, bool long_codes = false) {
  Unit out;
  for (const auto& u : units) {
    const Unit code = long_codes ? hex("00000001") : hex("000001");
    out.insert(out.end(), code.begin(), code.end());
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// A frame as the recorder keeps it: the access unit behind the 16 bytes of a
// Video message's header, in a shared buffer, seen from offset 16.
Frame frame(const Unit& access_unit, uint64_t time_ms, bool key) {
  auto message = std::make_shared<std::vector<uint8_t>>(16, 0xEE);
  message->insert(message->end(), access_unit.begin(), access_unit.end());
  return Frame{std::move(message), 16, time_ms, key};
}

// Hand-made units: a baseline and a High profile SPS, a PPS, an IDR slice, a
// P slice, an access unit delimiter.
const Unit kSps66 = hex("6742C01FDA0140");
const Unit kSps100 = hex("6764001FACD940");
const Unit kPps = hex("68CE3C80");
const Unit kIdr = hex("658884002133");
const Unit kP = hex("419A0203");
const Unit kP2 = hex("419B7711");
const Unit kAud = hex("0910");
const Unit kKey = annexb({kSps66, kPps, kIdr});

// ---------------------------------------------------------------------------
// Reading the file back

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  if (at + 4 > b.size()) throw std::out_of_range("u32 past the end");
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

struct Box {
  std::string type;
  size_t at = 0;                   // offset in the file
  std::span<const uint8_t> bytes;  // the whole box, header included
  std::vector<Box> kids;
};

// Where a box's children start, for the boxes that have any.
std::optional<size_t> children_at(const std::string& type) {
  if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" || type == "dinf") {
    return 8;
  }
  if (type == "stsd" || type == "dref") return 16;  // full box header, entry count
  if (type == "avc1") return 86;                    // the visual sample entry's fields
  return std::nullopt;
}

std::vector<Box> parse(std::span<const uint8_t> file, size_t from, size_t to) {
  std::vector<Box> boxes;
  for (size_t at = from; at < to;) {
    const uint32_t size = be32(file, at);
    if (size < 8 || at + size > to) throw std::runtime_error("bad box size at " + std::to_string(at));
    Box box;
    box.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
    box.at = at;
    box.bytes = file.subspan(at, size);
    if (auto kids = children_at(box.type)) box.kids = parse(file, at + *kids, at + size);
    boxes.push_back(std::move(box));
    at += size;
  }
  return boxes;
}

// "moov/trak/tkhd" -> that box; throws when it is missing.
const Box& find(const std::vector<Box>& boxes, std::string_view path) {
  const auto slash = path.find('/');
  const std::string_view head = path.substr(0, slash);
  for (const auto& b : boxes) {
    if (b.type != head) continue;
    if (slash == std::string_view::npos) return b;
    return find(b.kids, path.substr(slash + 1));
  }
  throw std::runtime_error("no box " + std::string(path));
}

std::vector<std::string> types(const std::vector<Box>& boxes) {
  std::vector<std::string> out;
  for (const auto& b : boxes) out.push_back(b.type);
  return out;
}

Unit bytes_of(const Box& b) { return Unit(b.bytes.begin(), b.bytes.end()); }

using Entries = std::vector<std::pair<uint32_t, uint32_t>>;

// What the sample tables and the media data say.
struct Tables {
  uint32_t duration = 0;  // D, the same in mvhd, tkhd and mdhd
  Entries stts;
  std::vector<uint32_t> stss;
  std::vector<uint32_t> stsz;
  Unit mdat;  // the samples, one after the other
  bool operator==(const Tables&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tables& t) {
  os << "{D " << t.duration << ", stts";
  for (auto [n, d] : t.stts) os << " (" << n << ", " << d << ")";
  os << ", stss";
  for (auto s : t.stss) os << " " << s;
  os << ", stsz";
  for (auto s : t.stsz) os << " " << s;
  return os << ", mdat " << t.mdat.size() << " bytes}";
}

// Reads the tables back, checking on the way what holds for every file: the
// box order, the three durations agreeing, one chunk starting at the first
// byte of "mdat"'s payload, one size per sample.
Tables read_tables(const File& file) {
  const auto top = parse(file, 0, file.size());
  EXPECT_EQ(types(top), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(types(find(top, "moov").kids), (std::vector<std::string>{"mvhd", "trak"}));
  EXPECT_EQ(types(find(top, "moov/trak").kids), (std::vector<std::string>{"tkhd", "mdia"}));
  EXPECT_EQ(types(find(top, "moov/trak/mdia").kids), (std::vector<std::string>{"mdhd", "hdlr", "minf"}));
  EXPECT_EQ(types(find(top, "moov/trak/mdia/minf").kids), (std::vector<std::string>{"vmhd", "dinf", "stbl"}));
  const Box& stbl = find(top, "moov/trak/mdia/minf/stbl");
  EXPECT_EQ(types(stbl.kids), (std::vector<std::string>{"stsd", "stts", "stss", "stsz", "stsc", "stco"}));

  Tables t;
  t.duration = be32(find(top, "moov/mvhd").bytes, 24);
  EXPECT_EQ(be32(find(top, "moov/trak/tkhd").bytes, 28), t.duration);
  EXPECT_EQ(be32(find(top, "moov/trak/mdia/mdhd").bytes, 24), t.duration);

  const auto stts = find(stbl.kids, "stts").bytes;
  EXPECT_EQ(stts.size(), 16 + 8 * size_t{be32(stts, 12)});
  for (size_t i = 0; i < be32(stts, 12); ++i) t.stts.emplace_back(be32(stts, 16 + 8 * i), be32(stts, 20 + 8 * i));
  const auto stss = find(stbl.kids, "stss").bytes;
  EXPECT_EQ(stss.size(), 16 + 4 * size_t{be32(stss, 12)});
  for (size_t i = 0; i < be32(stss, 12); ++i) t.stss.push_back(be32(stss, 16 + 4 * i));
  const auto stsz = find(stbl.kids, "stsz").bytes;
  EXPECT_EQ(be32(stsz, 12), 0u);
  const uint32_t n = be32(stsz, 16);
  EXPECT_EQ(stsz.size(), 20 + 4 * size_t{n});
  for (size_t i = 0; i < n; ++i) t.stsz.push_back(be32(stsz, 20 + 4 * i));

  const auto stsc = find(stbl.kids, "stsc").bytes;
  EXPECT_EQ(Unit(stsc.begin() + 12, stsc.end()), mp4::u32s({1, 1, n, 1}));  // one chunk of all samples
  uint32_t samples = 0;
  for (auto [count, d] : t.stts) samples += count;
  EXPECT_EQ(samples, n);

  const Box& mdat = find(top, "mdat");
  const auto stco = find(stbl.kids, "stco").bytes;
  EXPECT_EQ(be32(stco, 12), 1u);
  EXPECT_EQ(be32(stco, 16), mdat.at + 8);
  EXPECT_EQ(mdat.at, 32 + find(top, "moov").bytes.size());
  t.mdat.assign(mdat.bytes.begin() + 8, mdat.bytes.end());
  EXPECT_EQ(t.mdat.size(), std::accumulate(t.stsz.begin(), t.stsz.end(), uint64_t{0}));
  return t;
}

File write_ok(const std::vector<Frame>& frames, uint32_t width, uint32_t height, uint64_t length_ms) {
  auto r = write(frames, width, height, length_ms);
  if (auto* err = std::get_if<std::string>(&r)) throw std::runtime_error("write failed: " + *err);
  return std::get<File>(std::move(r));
}

// Samples as the file holds them: each unit behind its u32 length.
Unit sample(std::initializer_list<Unit> units) {
  Unit out;
  for (const auto& u : units) {
    const auto len = mp4::u32s({static_cast<uint32_t>(u.size())});
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// ---------------------------------------------------------------------------
// NAL units

struct NalCase {
  const char* name;
  Unit buffer;
  std::vector<Unit> units;
};

TEST(Mp4Nals, SplitsAnnexBIntoViewsOfTheBuffer) {
  const NalCase cases[] = {
      {"empty", {}, {}},
      {"two zero bytes", hex("0000"), {}},
      {"a start code alone", hex("000001"), {}},
      {"no start code", hex("6742C01F"), {}},
      {"one unit", hex("00000165"), {hex("65")}},
      {"bytes before the first start code are ignored", hex("AABB000001658800"), {hex("658800")}},
      {"four-byte start codes leave no trailing zero", hex("00000001 6742 00000001 68CE 00000001 6588"),
       {hex("6742"), hex("68CE"), hex("6588")}},
      {"zeros before a start code are trimmed, the last unit keeps its own",
       hex("000001 658000 000000 000001 41 0000"), {hex("6580"), hex("410000")}},
      {"back-to-back start codes make no empty unit", hex("000001 000001 65"), {hex("65")}},
      {"a 01 without two zeros before it is data", hex("000001 65 01 0001 02 000001 41"),
       {hex("6501000102"), hex("41")}},
      {"a start code right after a lone zero", hex("00 01 000001 41"), {hex("41")}},
      {"delimiter, SPS, PPS, slice", annexb({kAud, kSps66, kPps, kIdr}), {kAud, kSps66, kPps, kIdr}},
  };
  for (const auto& c : cases) {
    const auto units = nals(c.buffer);
    std::vector<Unit> got;
    for (auto u : units) {
      got.emplace_back(u.begin(), u.end());
      // Views into the buffer, not copies.
      EXPECT_GE(u.data(), c.buffer.data()) << c.name;
      EXPECT_LE(u.data() + u.size(), c.buffer.data() + c.buffer.size()) << c.name;
    }
    EXPECT_EQ(got, c.units) << c.name;
  }
}

TEST(Mp4Boxes, FullBoxAndBigEndianValues) {
  EXPECT_EQ(fbx("stss", 0x010203, hex("AA")), hex("0000000D 73747373 00 010203 AA"));
  EXPECT_EQ(fbx("url ", 1, {}), hex("0000000C 75726C20 00000001"));
  EXPECT_EQ(u32s({1, 0xA0B0C0D0, 0}), hex("00000001 A0B0C0D0 00000000"));
  EXPECT_EQ(u32s({}), Unit{});
}

TEST(Mp4Frame, DataIsTheBufferFromItsOffset) {
  const Frame f = frame(kKey, 0, true);
  EXPECT_EQ(Unit(f.data().begin(), f.data().end()), kKey);
  EXPECT_EQ(f.data().data(), f.buffer->data() + 16);
  EXPECT_TRUE(Frame{}.data().empty());
  EXPECT_TRUE((Frame{f.buffer, f.buffer->size() + 1, 0, true}.data().empty()));
}

// ---------------------------------------------------------------------------
// The file, byte for byte

const char* const kMatrix = "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000";

TEST(Mp4Write, EveryFixedBoxByteForByte) {
  // One keyframe, recording length 0: one sample of 17 ms.
  const File file = write_ok({frame(kKey, 0, true)}, 1920, 1080, 0);
  const auto top = parse(file, 0, file.size());
  ASSERT_EQ(types(top), (std::vector<std::string>{"ftyp", "moov", "mdat"}));

  EXPECT_EQ(bytes_of(find(top, "ftyp")), hex("00000020 66747970 69736F6D 00000200 69736F6D 69736F32 61766331 6D703431"));
  EXPECT_EQ(find(top, "ftyp").at, 0u);
  EXPECT_EQ(bytes_of(find(top, "moov/mvhd")),
            cat({hex("0000006C 6D766864 00000000 00000000 00000000 000003E8 00000011 00010000 0100 0000"),
                 Unit(8, 0), hex(kMatrix), Unit(24, 0), hex("00000002")}));
  EXPECT_EQ(bytes_of(find(top, "moov/trak/tkhd")),
            cat({hex("0000005C 746B6864 00000003 00000000 00000000 00000001 00000000 00000011"), Unit(8, 0),
                 hex("0000 0000 0000 0000"), hex(kMatrix), hex("07800000 04380000")}));
  EXPECT_EQ(bytes_of(find(top, "moov/trak/mdia/mdhd")),
            hex("00000020 6D646864 00000000 00000000 00000000 000003E8 00000011 55C4 0000"));
  EXPECT_EQ(bytes_of(find(top, "moov/trak/mdia/hdlr")),
            cat({hex("00000025 68646C72 00000000 00000000 76696465"), Unit(12, 0), hex("716F726C 00")}));
  EXPECT_EQ(bytes_of(find(top, "moov/trak/mdia/minf/vmhd")), hex("00000014 766D6864 00000001 0000 000000000000"));
  EXPECT_EQ(bytes_of(find(top, "moov/trak/mdia/minf/dinf")),
            hex("00000024 64696E66 0000001C 64726566 00000000 00000001 0000000C 75726C20 00000001"));

  const Box& stsd = find(top, "moov/trak/mdia/minf/stbl/stsd");
  EXPECT_EQ(Unit(stsd.bytes.begin() + 8, stsd.bytes.begin() + 16), hex("00000000 00000001"));
  const Box& avc1 = find(stsd.kids, "avc1");
  const Unit avcc = cat({hex("01 42C01F FF E1 0007"), kSps66, hex("01 0004"), kPps});
  EXPECT_EQ(bytes_of(find(avc1.kids, "avcC")), cat({mp4::u32s({uint32_t(8 + avcc.size())}), hex("61766343"), avcc}));
  EXPECT_EQ(Unit(avc1.bytes.begin(), avc1.bytes.begin() + 86),
            cat({mp4::u32s({uint32_t(86 + 8 + avcc.size())}), hex("61766331"), Unit(6, 0), hex("0001"), Unit(16, 0),
                 hex("0780 0438 00480000 00480000 00000000 0001"), Unit(32, 0), hex("0018 FFFF")}));
  EXPECT_EQ(stsd.bytes.size(), 16 + avc1.bytes.size());

  const auto& stbl = find(top, "moov/trak/mdia/minf/stbl").kids;
  EXPECT_EQ(bytes_of(find(stbl, "stts")), hex("00000018 73747473 00000000 00000001 00000001 00000011"));
  EXPECT_EQ(bytes_of(find(stbl, "stss")), hex("00000014 73747373 00000000 00000001 00000001"));
  EXPECT_EQ(bytes_of(find(stbl, "stsz")), hex("00000018 7374737A 00000000 00000000 00000001 0000000A"));
  EXPECT_EQ(bytes_of(find(stbl, "stsc")), hex("0000001C 73747363 00000000 00000001 00000001 00000001 00000001"));
  const Box& moov = find(top, "moov");
  EXPECT_EQ(bytes_of(find(stbl, "stco")),
            cat({hex("00000014 7374636F 00000000 00000001"), mp4::u32s({uint32_t(32 + moov.bytes.size() + 8)})}));

  // The slice alone, behind its length; the chunk offset is its first byte.
  EXPECT_EQ(bytes_of(find(top, "mdat")), cat({hex("00000012 6D646174"), sample({kIdr})}));
  EXPECT_EQ(file.size(), 32 + moov.bytes.size() + 8 + 10);
  EXPECT_EQ(Unit(file.begin() + be32(find(stbl, "stco").bytes, 16), file.end()), sample({kIdr}));
}

TEST(Mp4Write, HighProfileAddsTheChromaAndDepthBytes) {
  const File high = write_ok({frame(annexb({kSps100, kPps, kIdr}), 0, true)}, 64, 64, 0);
  const File base = write_ok({frame(kKey, 0, true)}, 64, 64, 0);
  const auto avcc = [](const File& f) {
    const auto top = parse(f, 0, f.size());
    return bytes_of(find(find(top, "moov/trak/mdia/minf/stbl/stsd").kids, "avc1/avcC"));
  };
  EXPECT_EQ(avcc(high), cat({hex("00000022 61766343 01 64001F FF E1 0007"), kSps100, hex("01 0004"), kPps,
                             hex("FD F8 F8 00")}));
  EXPECT_EQ(avcc(high).size(), avcc(base).size() + 4);
}

TEST(Mp4Write, SizesBeyond16BitsAreCutInTheSampleEntryOnly) {
  const File file = write_ok({frame(kKey, 0, true)}, 70000, 65537, 0);
  const auto top = parse(file, 0, file.size());
  const auto tkhd = find(top, "moov/trak/tkhd").bytes;
  EXPECT_EQ(be32(tkhd, 84), uint32_t(70000u << 16));
  EXPECT_EQ(be32(tkhd, 88), uint32_t(65537u << 16));
  const auto avc1 = find(find(top, "moov/trak/mdia/minf/stbl/stsd").kids, "avc1").bytes;
  EXPECT_EQ(Unit(avc1.begin() + 32, avc1.begin() + 36), hex("1170 0001"));  // 70000 & 0xFFFF = 4464
}

// ---------------------------------------------------------------------------
// Sample tables

struct TableCase {
  const char* name;
  std::vector<Frame> frames;
  uint64_t length_ms;
  Tables expected;
};

TEST(Mp4Write, SampleTablesFromTimesKeysAndUnits) {
  const TableCase cases[] = {
      {"one keyframe, length 0: the last frame lasts 17 ms",
       {frame(kKey, 0, true)}, 0,
       {17, {{1, 17}}, {1}, {10}, sample({kIdr})}},
      {"frames at 0, 16, 33, 50 with a 40 ms recording",
       {frame(kKey, 0, true), frame(annexb({kP}), 16, false), frame(annexb({kP2}), 33, false),
        frame(annexb({kP}), 50, false)},
       40,
       {67, {{1, 16}, {3, 17}}, {1}, {10, 8, 8, 8}, cat({sample({kIdr}), sample({kP}), sample({kP2}), sample({kP})})}},
      {"the recording's length stretches the last frame; the first plays at 0 whatever its time",
       {frame(kKey, 100, true), frame(annexb({kP}), 116, false)}, 500,
       {400, {{1, 16}, {1, 384}}, {1}, {10, 8}, cat({sample({kIdr}), sample({kP})})}},
      {"equal times give the first a duration of 1",
       {frame(kKey, 5, true), frame(annexb({kP}), 5, false), frame(annexb({kP2}), 15, false)}, 0,
       {28, {{1, 1}, {1, 10}, {1, 17}}, {1}, {10, 8, 8}, cat({sample({kIdr}), sample({kP}), sample({kP2})})}},
      {"later keyframes are sync samples; their parameter sets stay out",
       {frame(kKey, 0, true), frame(annexb({kP}), 20, false), frame(annexb({kSps100, kPps, kIdr}, true), 40, true),
        frame(annexb({kP2}), 60, false)},
       90,
       {90, {{3, 20}, {1, 30}}, {1, 3}, {10, 8, 10, 8},
        cat({sample({kIdr}), sample({kP}), sample({kIdr}), sample({kP2})})}},
      {"delimiter, SPS and PPS stay out of the sample: the slice alone",
       {frame(annexb({kAud, kSps66, kPps, kIdr}), 0, true)}, 0,
       {17, {{1, 17}}, {1}, {10}, sample({kIdr})}},
      {"a frame of parameter sets and a delimiter is an empty sample with its duration",
       {frame(kKey, 0, true), frame(annexb({kAud, kSps66, kPps}), 10, false), frame(annexb({kP}), 30, false)}, 0,
       {47, {{1, 10}, {1, 20}, {1, 17}}, {1}, {10, 0, 8}, cat({sample({kIdr}), sample({kP})})}},
      {"four-byte start codes: no unit keeps a trailing zero",
       {frame(annexb({kSps66, kPps, kIdr, kP}, true), 0, true)}, 0,
       {17, {{1, 17}}, {1}, {18}, sample({kIdr, kP})}},
      {"several slices of one access unit, in order",
       {frame(annexb({kSps66, kPps, kIdr, kIdr}), 0, true), frame(annexb({kAud, kP, kP2}), 17, false)}, 34,
       {34, {{2, 17}}, {1}, {20, 16}, cat({sample({kIdr, kIdr}), sample({kP, kP2})})}},
      {"a non-key frame after the first: only the first is a sync sample",
       {frame(kKey, 0, true), frame(kKey, 1000, false)}, 0,
       {1017, {{1, 1000}, {1, 17}}, {1}, {10, 10}, cat({sample({kIdr}), sample({kIdr})})}},
  };
  for (const auto& c : cases) {
    const File file = write_ok(c.frames, 640, 480, c.length_ms);
    EXPECT_EQ(read_tables(file), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Refusals

struct ErrorCase {
  const char* name;
  std::vector<Frame> frames;
  std::string error;
};

TEST(Mp4Write, RefusesWithItsTextsInOrder) {
  const ErrorCase cases[] = {
      {"no frames", {}, "no frames were recorded"},
      {"first frame not a keyframe", {frame(kKey, 0, false), frame(kKey, 10, true)},
       "recording doesn't start with a keyframe"},
      {"not a keyframe is checked before its units", {frame({}, 0, false)}, "recording doesn't start with a keyframe"},
      {"no start code", {frame(cat({kSps66, kPps, kIdr}), 0, true)}, "keyframe without SPS"},
      {"no buffer at all", {Frame{nullptr, 0, 0, true}}, "keyframe without SPS"},
      {"PPS and slice only", {frame(annexb({kPps, kIdr}), 0, true)}, "keyframe without SPS"},
      {"neither parameter set", {frame(annexb({kIdr}), 0, true)}, "keyframe without SPS"},
      {"a later frame's SPS does not count",
       {frame(annexb({kPps, kIdr}), 0, true), frame(kKey, 10, true)}, "keyframe without SPS"},
      {"SPS and slice only", {frame(annexb({kSps66, kIdr}), 0, true)}, "keyframe without PPS"},
      {"a short SPS without PPS: the PPS is missed first", {frame(annexb({hex("6742C0"), kIdr}), 0, true)},
       "keyframe without PPS"},
      {"SPS of three bytes", {frame(annexb({hex("6742C0"), kPps, kIdr}), 0, true)}, "bad SPS"},
      {"the first SPS is the one used", {frame(annexb({hex("6742"), kSps66, kPps, kIdr}), 0, true)}, "bad SPS"},
  };
  for (const auto& c : cases) {
    auto r = write(c.frames, 640, 480, 1000);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.name;
    EXPECT_EQ(std::get<std::string>(r), c.error) << c.name;
  }
}

// Media data past 4 GiB cannot be described by a 32-bit "mdat" size. The
// frames share one 1 MiB message, so nothing near that size is allocated.
TEST(Mp4Write, TooLargeWhenTheMediaDataSizeLeavesU32) {
  Unit key = annexb({kSps66, kPps, hex("65")}, true);
  key.resize(1 << 20, 0x55);  // one long slice
  const uint64_t sample_size = 4 + (key.size() - 4 - kSps66.size() - 4 - kPps.size() - 4);
  const Frame first = frame(key, 0, true);

  // Samples summing to exactly 2^32 - 8 bytes: with the header, one past u32.
  const uint64_t target = (uint64_t{1} << 32) - 8;
  std::vector<Frame> frames;
  uint64_t total = 0;
  for (uint64_t t = 0; total + sample_size <= target - 5; t += 17) {
    frames.push_back(Frame{first.buffer, first.offset, t, t == 0});
    total += sample_size;
  }
  const uint64_t rest = target - total;  // the last sample: one unit of rest - 4 bytes
  ASSERT_GE(rest, 5u);
  Unit tail = annexb({hex("41")});
  tail.resize(3 + (rest - 4), 0x55);
  frames.push_back(frame(tail, frames.size() * 17, false));

  auto r = write(frames, 640, 480, 0);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "recording too large");

  // A single frame of the same message writes fine.
  const File one = write_ok({first}, 640, 480, 0);
  EXPECT_EQ(read_tables(one).stsz, std::vector<uint32_t>{uint32_t(sample_size)});
}

// ---------------------------------------------------------------------------
// Real clips: the product's x264 encoder, checked by ffprobe and ffmpeg

struct ClipCase {
  const char* preset;
  uint32_t threads;  // 2 or more: sliced, several slices per access unit
  uint8_t profile;   // what x264 picks for the preset: 66 Baseline, 100 High
  // Frame times off the 60 fps grid, some under 1/60 s apart, as a live
  // stream's are. ffmpeg's null output then works in 1/60 s ticks (the
  // guessed frame rate) and warns that two pictures share a tick, so that
  // strict decode keeps the file's millisecond time base.
  bool jitter;
};

class Mp4Clip : public ::testing::TestWithParam<ClipCase> {};

encoder::Planes planes_of(const convert::I420& f) {
  encoder::Planes p;
  p.y = f.y;
  p.u = f.u;
  p.v = f.v;
  p.y_stride = f.width;
  p.uv_stride = convert::I420::chroma_width(f.width);
  return p;
}

nlohmann::json probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::kFfprobe, "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = testsupport::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return nlohmann::json::parse(r.out);
}

// The checksum of every decoded picture, in order (ffmpeg's framemd5).
std::vector<std::string> picture_sums(const std::string& path, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {testsupport::kFfmpeg, "-nostdin", "-v", "error", "-i", path};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-f", "framemd5", "-"});
  const auto r = testsupport::run(argv);
  EXPECT_EQ(r.status, 0) << path;
  EXPECT_EQ(r.err, "") << path;
  std::vector<std::string> sums;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(' ') + 1));
  }
  return sums;
}

TEST_P(Mp4Clip, PlaysInFfmpegWithTheRecordedTimes) {
  const ClipCase& c = GetParam();
  constexpr uint32_t kW = 336, kH = 200;  // 200 is no multiple of 16: x264 crops
  constexpr int kCount = 48;
  const std::set<int> keys = {0, 24, 25};

  encoder::EncoderConfig config;
  config.preset = c.preset;
  config.width = kW;
  config.height = kH;
  config.threads = c.threads;
  auto opened = encoder::Encoder::open(config);
  ASSERT_TRUE(std::holds_alternative<encoder::Encoder>(opened)) << std::get<std::string>(opened);
  auto& enc = std::get<encoder::Encoder>(opened);

  // A screen being typed on at 60 fps (or about, with jitter), with a dropped
  // frame and a 300 ms pause in the middle.
  testsupport::Screen screen(kW, kH);
  std::vector<Unit> units;
  std::vector<Frame> frames;
  std::vector<uint64_t> times;
  for (int i = 0; i < kCount; ++i) {
    screen.step(i);
    Unit au;
    auto r = enc.encode(planes_of(screen.frame()), i + 1, keys.contains(i), std::nullopt, au);
    ASSERT_TRUE(std::holds_alternative<encoder::EncodeInfo>(r)) << std::get<std::string>(r);
    ASSERT_EQ(std::get<encoder::EncodeInfo>(r).keyframe, keys.contains(i)) << i;
    const uint64_t grid = c.jitter ? 16 * uint64_t(i) + uint64_t(i % 3) : uint64_t(i) * 1000 / 60;
    times.push_back(4 + grid + (i >= 12 ? 17 : 0) + (i >= 30 ? 300 : 0));
    frames.push_back(frame(au, times.back(), keys.contains(i)));
    units.push_back(std::move(au));
  }
  const uint64_t length_ms = times.back() + 250;

  std::vector<uint32_t> durations;
  for (size_t i = 0; i + 1 < times.size(); ++i) durations.push_back(uint32_t(times[i + 1] - times[i]));
  durations.push_back(250);
  const uint32_t duration = std::accumulate(durations.begin(), durations.end(), 0u);

  const File file = write_ok(frames, kW, kH, length_ms);
  testsupport::TempDir dir("kavro_mp4");
  const std::string path = dir.file("clip.mp4");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  const std::string raw = dir.file("clip.h264");
  testsupport::write_file(raw, units);

  // The box tree: tables from the times and the keyframes.
  const Tables t = read_tables(file);
  EXPECT_EQ(t.duration, duration);
  Entries stts;
  for (uint32_t d : durations) {
    if (!stts.empty() && stts.back().second == d) {
      ++stts.back().first;
    } else {
      stts.emplace_back(1, d);
    }
  }
  EXPECT_EQ(t.stts, stts);
  EXPECT_EQ(t.stss, (std::vector<uint32_t>{1, 25, 26}));
  ASSERT_EQ(t.stsz.size(), size_t(kCount));

  // Every sample is its access unit's slices, length-prefixed, in order: each
  // unit stands in the access unit behind a start code, and SPS, PPS and
  // delimiters are gone.
  size_t at = 0;
  for (int i = 0; i < kCount; ++i) {
    const size_t end = at + t.stsz[i];
    ASSERT_LE(end, t.mdat.size());
    size_t slices = 0, searched = 0;
    while (at < end) {
      const uint32_t len = be32(t.mdat, at);
      ASSERT_LE(at + 4 + len, end) << "sample " << i;
      const Unit unit(t.mdat.begin() + at + 4, t.mdat.begin() + at + 4 + len);
      // Slices of the picture's kind, and x264's SEI in front of the first.
      const uint8_t type = unit[0] & 0x1F;
      if (type == 6) {
        EXPECT_EQ(i, 0) << "SEI in sample " << i;
      } else {
        EXPECT_EQ(type, keys.contains(i) ? 5 : 1) << "sample " << i;
        ++slices;
      }
      const Unit coded = cat({hex("000001"), unit});
      const auto found = std::search(units[i].begin() + searched, units[i].end(), coded.begin(), coded.end());
      ASSERT_NE(found, units[i].end()) << "sample " << i;
      searched = size_t(found - units[i].begin()) + coded.size();
      at += 4 + len;
    }
    EXPECT_EQ(slices, c.threads) << "sample " << i;
  }
  EXPECT_EQ(at, t.mdat.size());

  // avcC carries the first keyframe's parameter sets.
  const auto top = parse(file, 0, file.size());
  const auto avcc = find(find(top, "moov/trak/mdia/minf/stbl/stsd").kids, "avc1/avcC").bytes;
  const auto first = nals(frames[0].data());
  ASSERT_GE(first.size(), 3u);
  ASSERT_EQ(first[0][0] & 0x1F, 7);
  ASSERT_EQ(first[1][0] & 0x1F, 8);
  EXPECT_EQ(first[0][1], c.profile);
  EXPECT_EQ(avcc[9], c.profile);
  const size_t tail = c.profile == 100 ? 4 : 0;
  EXPECT_EQ(avcc.size(), 8 + 6 + 2 + first[0].size() + 1 + 2 + first[1].size() + tail);
  EXPECT_TRUE(std::equal(first[0].begin(), first[0].end(), avcc.begin() + 16));

  // ffprobe: one H.264 stream of the streamed size, D long, every frame.
  const auto info = probe({"-show_streams", "-show_format", "-of", "json", path});
  ASSERT_EQ(info["streams"].size(), 1u);
  const auto& s = info["streams"][0];
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["width"], kW);
  EXPECT_EQ(s["height"], kH);
  EXPECT_EQ(s["nb_frames"], std::to_string(kCount));
  EXPECT_EQ(s["time_base"], "1/1000");
  EXPECT_EQ(s["duration_ts"], duration);
  EXPECT_EQ(std::lround(std::stod(s["duration"].get<std::string>()) * 1000), long(duration));
  EXPECT_EQ(std::lround(std::stod(info["format"]["duration"].get<std::string>()) * 1000), long(duration));
  EXPECT_EQ(info["format"]["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");

  // Packets: presentation from 0 on, each with its duration and size, key
  // flags on the keyframes.
  const auto packets = probe({"-select_streams", "v", "-show_entries", "packet=pts,duration,size,flags", "-of", "json",
                              path})["packets"];
  ASSERT_EQ(packets.size(), size_t(kCount));
  uint64_t pts = 0;
  for (int i = 0; i < kCount; ++i) {
    const auto& p = packets[i];
    EXPECT_EQ(p["pts"], pts) << i;
    EXPECT_EQ(p["duration"], durations[i]) << i;
    EXPECT_EQ(p["size"], std::to_string(t.stsz[i])) << i;
    EXPECT_EQ(p["flags"].get<std::string>()[0] == 'K', keys.contains(i)) << i;
    pts += durations[i];
  }

  // A strict decode is clean, and gives the very pictures of the raw stream.
  const std::vector<std::string> keep_ms = {"-enc_time_base", "-1"};
  std::vector<std::string> decode = {testsupport::kFfmpeg, "-nostdin", "-v", "error", "-xerror", "-i", path};
  if (c.jitter) decode.insert(decode.end(), keep_ms.begin(), keep_ms.end());
  decode.insert(decode.end(), {"-f", "null", "-"});
  const auto decoded = testsupport::run(decode);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out + decoded.err, "");
  const auto pictures = picture_sums(path, keep_ms);
  EXPECT_EQ(pictures.size(), size_t(kCount));
  EXPECT_EQ(pictures, picture_sums(raw, {}));
}

INSTANTIATE_TEST_SUITE_P(Presets, Mp4Clip,
                         ::testing::Values(ClipCase{"ultrafast", 1, 66, false}, ClipCase{"veryfast", 2, 100, true}),
                         [](const auto& info) { return std::string(info.param.preset); });

}  // namespace
}  // namespace qorl::mp4
