#include "files/zip_writer.h"

#include <ctime>

#include <zlib.h>

namespace qorl::files {
namespace {

constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kDescriptor = 0x0008;  // sizes and checksum follow the data
constexpr uint16_t kUtf8 = 0x0800;        // names are UTF-8
constexpr uint16_t kMadeByUnix = (3 << 8) | 45;

void u16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void u64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void text(std::vector<uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
uint32_t clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : uint32_t(v); }

}  // namespace

DosTime dos_time(int64_t unix_seconds) {
  const time_t t = time_t(unix_seconds);
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return {};
  const int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return {};
  return {uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2),
          uint16_t((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday)};
}

struct ZipWriter::Entry {
  std::string name;
  bool dir = false;
  bool zip64 = false;  // sizes in ZIP64 fields from the local header on
  uint16_t method = 0;
  uint16_t flags = kUtf8;
  DosTime time;
  uint32_t crc = 0;
  uint64_t csize = 0, usize = 0, offset = 0;
  uint32_t external = 0;
};

struct ZipWriter::Deflater {
  z_stream z{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

ZipWriter::ZipWriter(ZipSink& sink) : sink_(sink) {}
ZipWriter::~ZipWriter() = default;

std::optional<std::string> ZipWriter::put(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  if (auto e = sink_.write(bytes)) return e;
  offset_ += bytes.size();
  return std::nullopt;
}

std::optional<std::string> ZipWriter::local_header(const Entry& e) {
  std::vector<uint8_t> h;
  u32(h, 0x04034b50);
  u16(h, e.zip64 ? 45 : 20);
  u16(h, e.flags);
  u16(h, e.method);
  u16(h, e.time.time);
  u16(h, e.time.date);
  u32(h, 0);  // checksum and sizes: in the data descriptor
  u32(h, e.zip64 ? kMax32 : 0);
  u32(h, e.zip64 ? kMax32 : 0);
  u16(h, uint16_t(e.name.size()));
  u16(h, e.zip64 ? 20 : 0);
  text(h, e.name);
  if (e.zip64) {
    u16(h, 0x0001);
    u16(h, 16);
    u64(h, 0);
    u64(h, 0);
  }
  return put(h);
}

std::optional<std::string> ZipWriter::add_directory(const std::string& name, DosTime time) {
  if (auto e = end_entry()) return e;
  Entry e;
  e.name = name;
  e.dir = true;
  e.time = time;
  e.offset = offset_;
  e.external = (uint32_t(040755) << 16) | 0x10;
  if (auto err = local_header(e)) return err;
  entries_.push_back(std::move(e));
  return std::nullopt;
}

std::optional<std::string> ZipWriter::start_file(const std::string& name, const FileOptions& options) {
  if (auto e = end_entry()) return e;
  Entry e;
  e.name = name;
  e.zip64 = options.large;
  e.method = options.deflate ? 8 : 0;
  e.flags = kUtf8 | kDescriptor;
  e.time = options.time;
  e.offset = offset_;
  e.external = uint32_t(0100000 | (options.mode & 0777)) << 16;
  if (options.deflate) {
    if (!deflater_) deflater_ = std::make_unique<Deflater>();
    if (deflater_->ready) deflateEnd(&deflater_->z);
    deflater_->z = z_stream{};
    deflater_->ready = deflateInit2(&deflater_->z, options.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!deflater_->ready) return std::string("cannot start Deflate");
  }
  if (auto err = local_header(e)) return err;
  entries_.push_back(std::move(e));
  open_ = true;
  return std::nullopt;
}

std::optional<std::string> ZipWriter::write(std::span<const uint8_t> data) {
  if (!open_) return std::string("no file entry to write to");
  Entry& e = entries_.back();
  e.usize += data.size();
  for (size_t done = 0; done < data.size();) {
    const size_t n = std::min<size_t>(data.size() - done, 1u << 30);
    e.crc = uint32_t(crc32(e.crc, data.data() + done, uInt(n)));
    done += n;
  }
  if (e.method == 0) {
    e.csize += data.size();
    return put(data);
  }
  z_stream& z = deflater_->z;
  uint8_t out[65536];
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());  // callers write at most a chunk at a time
  do {
    z.next_out = out;
    z.avail_out = sizeof out;
    if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) return std::string("Deflate failed");
    const size_t produced = sizeof out - z.avail_out;
    e.csize += produced;
    if (auto err = put({out, produced})) return err;
  } while (z.avail_in > 0 || z.avail_out == 0);
  return std::nullopt;
}

std::optional<std::string> ZipWriter::end_entry() {
  if (!open_) return std::nullopt;
  open_ = false;
  Entry& e = entries_.back();
  if (e.method == 8) {
    z_stream& z = deflater_->z;
    uint8_t out[65536];
    int rc;
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = deflate(&z, Z_FINISH);
      if (rc == Z_STREAM_ERROR) return std::string("Deflate failed");
      const size_t produced = sizeof out - z.avail_out;
      e.csize += produced;
      if (auto err = put({out, produced})) return err;
    } while (rc != Z_STREAM_END);
  }
  // Without ZIP64 fields from the start the sizes must fit in 32 bits: a
  // file that grew past that while zipped cannot be described.
  if (!e.zip64 && (e.usize >= kMax32 || e.csize >= kMax32))
    return "\"" + e.name + "\" grew past 4 GiB while it was zipped";
  std::vector<uint8_t> d;
  u32(d, 0x08074b50);
  u32(d, e.crc);
  if (e.zip64) {
    u64(d, e.csize);
    u64(d, e.usize);
  } else {
    u32(d, uint32_t(e.csize));
    u32(d, uint32_t(e.usize));
  }
  if (auto err = put(d)) return err;
  return sink_.flush();
}

std::optional<std::string> ZipWriter::finish() {
  if (auto e = end_entry()) return e;
  const uint64_t cd_start = offset_;
  for (const Entry& e : entries_) {
    // A size or offset that does not fit, or a ZIP64 entry's sizes, goes to
    // the ZIP64 field (in the order: size, compressed size, offset).
    const bool big_sizes = e.zip64 || e.usize >= kMax32 || e.csize >= kMax32;
    const bool big_offset = e.offset >= kMax32;
    std::vector<uint8_t> extra;
    if (big_sizes || big_offset) {
      u16(extra, 0x0001);
      u16(extra, uint16_t((big_sizes ? 16 : 0) + (big_offset ? 8 : 0)));
      if (big_sizes) {
        u64(extra, e.usize);
        u64(extra, e.csize);
      }
      if (big_offset) u64(extra, e.offset);
    }
    std::vector<uint8_t> h;
    u32(h, 0x02014b50);
    u16(h, kMadeByUnix);
    u16(h, extra.empty() ? 20 : 45);
    u16(h, e.flags);
    u16(h, e.method);
    u16(h, e.time.time);
    u16(h, e.time.date);
    u32(h, e.crc);
    u32(h, big_sizes ? kMax32 : uint32_t(e.csize));
    u32(h, big_sizes ? kMax32 : uint32_t(e.usize));
    u16(h, uint16_t(e.name.size()));
    u16(h, uint16_t(extra.size()));
    u16(h, 0);  // comment
    u16(h, 0);  // disk
    u16(h, 0);  // internal attributes
    u32(h, e.external);
    u32(h, big_offset ? kMax32 : uint32_t(e.offset));
    text(h, e.name);
    h.insert(h.end(), extra.begin(), extra.end());
    if (auto err = put(h)) return err;
  }
  const uint64_t cd_size = offset_ - cd_start, count = entries_.size();
  std::vector<uint8_t> end;
  if (count >= 0xFFFF || cd_start >= kMax32 || cd_size >= kMax32) {
    const uint64_t record = offset_;
    u32(end, 0x06064b50);
    u64(end, 44);
    u16(end, kMadeByUnix);
    u16(end, 45);
    u32(end, 0);
    u32(end, 0);
    u64(end, count);
    u64(end, count);
    u64(end, cd_size);
    u64(end, cd_start);
    u32(end, 0x07064b50);
    u32(end, 0);
    u64(end, record);
    u32(end, 1);
  }
  u32(end, 0x06054b50);
  u16(end, 0);
  u16(end, 0);
  u16(end, uint16_t(count >= 0xFFFF ? 0xFFFF : count));
  u16(end, uint16_t(count >= 0xFFFF ? 0xFFFF : count));
  u32(end, clamp32(cd_size));
  u32(end, clamp32(cd_start));
  u16(end, 0);
  if (auto err = put(end)) return err;
  return sink_.flush();
}

}  // namespace qorl::files
