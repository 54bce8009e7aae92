// The recording endpoints, GET /record, POST /record/start and POST
// /record/stop, and the JSON error reply they share with /screenshot.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "record/recorder.h"

namespace qorl::record {

// {"error": message} as JSON with `status`.
http::Response err(unsigned status, const std::string& message);

// `seconds` as a recording length: nothing unless above 0 (not-a-number
// included); at most `max`, which an infinite request gets.
std::optional<Duration> record_len(double seconds, Duration max);

boost::asio::awaitable<http::Response> record(std::shared_ptr<Recorder> recorder, http::Request req);
boost::asio::awaitable<http::Response> start(std::shared_ptr<Recorder> recorder, http::Request req);
boost::asio::awaitable<http::Response> stop(std::shared_ptr<Recorder> recorder, http::Request req);

}  // namespace qorl::record
