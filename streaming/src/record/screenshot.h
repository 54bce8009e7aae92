// GET /screenshot: a PNG of the next frame the capture loop takes, with the
// change counter of that frame ("x-qorl-seq") to pair with /wait's "since".
// The capture loop answers every request waiting at one pass with one
// snapshot; the PNG is written on the blocking pool.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"

namespace qorl::hub {
class Hub;
}

namespace qorl::record {

// How long a request waits for the capture loop.
inline constexpr std::chrono::milliseconds kSnapshotWait{5000};

boost::asio::awaitable<http::Response> screenshot(std::shared_ptr<hub::Hub> hub, http::Request req);

}  // namespace qorl::record
