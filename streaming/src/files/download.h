// GET /files/download: one file of the shared folder as an attachment,
// streamed as the client takes it, or a folder as a zip made on the fly.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "files/files.h"
#include "http/http.h"

namespace qorl::files {

// A file is read in pieces of this size, one at a time.
inline constexpr size_t kDownloadChunk = 262144;

boost::asio::awaitable<http::Response> download(std::shared_ptr<const Files> files, http::Request req);

}  // namespace qorl::files
