// A ZIP archive written front to back into a sink that cannot seek, as a
// download is: each entry's sizes and checksum follow its data (a data
// descriptor), ZIP64 records where sizes or offsets need them, UTF-8 names,
// Unix permission bits. Stored or Deflate entries (zlib).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorl::files {

// Where the archive's bytes go. An error text when they cannot.
class ZipSink {
 public:
  virtual ~ZipSink() = default;
  virtual std::optional<std::string> write(std::span<const uint8_t> bytes) = 0;
  // The end of an entry's data: a chance to pass on what is buffered.
  virtual std::optional<std::string> flush() = 0;
};

// An MS-DOS date and time (years 1980 to 2107, two-second steps).
struct DosTime {
  uint16_t time = 0;
  uint16_t date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01 00:00:00
};
// Seconds since the Unix epoch as a UTC DOS time; 1980-01-01 00:00:00 when
// the date lies outside 1980 to 2107.
DosTime dos_time(int64_t unix_seconds);

struct FileOptions {
  bool deflate = true;      // else stored
  int level = 1;            // Deflate level
  uint32_t mode = 0644;     // the lower nine permission bits
  DosTime time;
  bool large = false;       // ZIP64 from the start: the file may pass 4 GiB
};

class ZipWriter {
 public:
  explicit ZipWriter(ZipSink& sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Each returns an error text when the archive cannot go on.
  std::optional<std::string> add_directory(const std::string& name, DosTime time);
  std::optional<std::string> start_file(const std::string& name, const FileOptions& options);
  std::optional<std::string> write(std::span<const uint8_t> data);
  // Ends the last entry and writes the central directory.
  std::optional<std::string> finish();

 private:
  struct Entry;
  struct Deflater;
  std::optional<std::string> end_entry();
  std::optional<std::string> put(std::span<const uint8_t> bytes);
  std::optional<std::string> local_header(const Entry& e);

  ZipSink& sink_;
  uint64_t offset_ = 0;  // bytes written so far
  std::vector<Entry> entries_;
  bool open_ = false;  // a file entry takes data
  std::unique_ptr<Deflater> deflater_;
};

}  // namespace qorl::files
