// A folder of the shared folder as a ZIP archive, walked into a ZIP writer:
// the folder's own entry, its regular files by name, then each subfolder by
// name with all of its content (depth first). Dotfiles are included; links,
// pipes, sockets and devices are not. Already-compressed formats are stored,
// everything else deflated at level 1.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "files/zip_writer.h"
#include "http/http.h"

namespace qorl::files {

// Whether a file of this name is stored rather than deflated: its extension
// (after the last ".", with something before it), lower-cased, is a format
// that is compressed already.
bool stored_extension(std::string_view name);

// A zipped folder travels in chunks of this size, at most this many of them
// waiting for the client.
inline constexpr size_t kChunkSize = 262144;
inline constexpr size_t kChunksQueued = 4;
// A zip whose client takes nothing for this long is abandoned: its writer
// must not hold a blocking thread for ever.
inline constexpr std::chrono::milliseconds kStallLimit{60000};

// One item of the channel from the zip writer to the response body.
struct ZipChunk {
  std::string bytes;
  std::optional<std::string> error;  // the archive broke off: the transfer must too
};

// The byte sink under the zip writer: gathers the archive into chunks of
// kChunkSize and hands each to the channel, waiting (on the blocking pool)
// while it is full.
class ChunkWriter final : public ZipSink {
 public:
  explicit ChunkWriter(chan::Sender<ZipChunk> tx, std::chrono::milliseconds patience = kStallLimit);
  // Sends what is still buffered, whatever becomes of it.
  ~ChunkWriter() override;
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  std::optional<std::string> write(std::span<const uint8_t> bytes) override;
  std::optional<std::string> flush() override { return send(); }
  // Hands the buffer over as one chunk (nothing when it is empty); "download
  // cancelled" when the body is gone, a stall error when it took nothing for
  // the whole patience.
  std::optional<std::string> send();
  bool stalled() const { return stalled_; }

 private:
  std::string buffer_;
  bool stalled_ = false;
  chan::Sender<ZipChunk> tx_;
  std::chrono::milliseconds patience_;
};

// The reply for a folder download: 200, the attachment headers for
// `name` + ".zip" as "application/zip", no length, and a body that zips
// `dir` while it is sent. The writer starts on the blocking pool when the
// body is first asked for (a HEAD request never starts it).
http::Response zip_folder(const std::string& name, const std::filesystem::path& dir,
                          std::chrono::milliseconds patience = kStallLimit);

// Writes the archive of `dir` with entry names under `prefix` into `sink`;
// the writer's error text when it cannot go on. Folders that cannot be read
// and entries that cannot be opened are left out without an error.
std::optional<std::string> write_zip(const std::filesystem::path& dir, const std::string& prefix, ZipSink& sink);

}  // namespace qorl::files
