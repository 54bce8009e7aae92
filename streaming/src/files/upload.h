// PUT /files/upload: the request body stored as a new file of the shared
// folder. It is written to a hidden temporary file beside its destination
// and moved to a free name only once it has arrived whole, so nothing is
// ever overwritten and nothing half-written is left behind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "files/files.h"
#include "http/http.h"

namespace qorl::files {

// Numbers this process's temporary upload files.
inline std::atomic<uint64_t> UPLOADS{0};

// An upload whose client sends nothing for this long is given up.
inline constexpr std::chrono::milliseconds kUploadIdle{30000};
// A refused upload's body is read and dropped when it is at most this big.
inline constexpr size_t kSmallBody = 64 * 1024;

// A file or folder name as given, trimmed of white space; none when it is
// empty, "." or "..", longer than 255 bytes, or holds a control character,
// "/" or "\".
std::optional<std::string> clean_name(std::string_view name);

// `folder`/`name` when nothing is there (a dangling link counts as
// something), else the first free "stem (n).ext".
std::filesystem::path unique(const std::filesystem::path& folder, const std::string& name);

// A move that never replaces a name: 0, or the errno (EEXIST when something
// is at `to`).
using RenameNoReplace = int (*)(const char* from, const char* to);
// renameat2 with RENAME_NOREPLACE.
int rename_no_replace(const char* from, const char* to);
// `rename`, or where the file system cannot do that (EINVAL, ENOSYS) a hard
// link and the removal of the old name.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                    RenameNoReplace rename = rename_no_replace);
// Moves `file` to a free name in `folder` (see `unique`), never over an
// existing one: when something takes the name in the meantime, the next free
// one. The name it got, or the error text.
std::variant<std::filesystem::path, std::string> save_new(const std::filesystem::path& file,
                                                          const std::filesystem::path& folder,
                                                          const std::string& name,
                                                          RenameNoReplace rename = rename_no_replace);

boost::asio::awaitable<http::Response> upload(std::shared_ptr<const Files> files, http::Request req);

}  // namespace qorl::files
