// GET /files/list: the visible entries of one folder of the shared folder,
// as the file panel shows them.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "files/files.h"
#include "http/http.h"

namespace qorl::files {

// At most this many entries are listed.
inline constexpr size_t kMaxEntries = 5000;

// The listing of the folder `dir` (resolved) shown as `shown`: dotfiles,
// links that leave the shared folder, dangling links and anything but files
// and folders are left out; a read error part-way keeps what was read.
// Nothing when the folder cannot be opened; `missing` then says whether it
// was not there at all.
std::optional<nlohmann::ordered_json> read_listing(const Files& files, const std::filesystem::path& dir,
                                                   bool* missing);

boost::asio::awaitable<http::Response> list(std::shared_ptr<const Files> files, http::Request req);

}  // namespace qorl::files
