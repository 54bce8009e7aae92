// GET /wait: an agent or script blocks until the screen (or one rectangle of
// it) changes, or until it has been still for a while, with a time limit,
// and learns the change counter to wait beyond next time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/http.h"
#include "http/query.h"
#include "hub/wait.h"

namespace qorl::hub {
class Hub;
}

namespace qorl::wait {

// Longest "idle" and "timeout".
inline constexpr std::chrono::milliseconds kMaxWait{600000};

// A whole number of milliseconds (optional leading "+"), capped at
// kMaxWait; the default when the key is absent, nothing when the value is
// not such a number.
std::optional<std::chrono::milliseconds> millis(const http::Query& query, const std::string& key,
                                                std::chrono::milliseconds fallback);
// An unsigned 64-bit decimal number with an optional leading "+".
std::optional<uint64_t> whole(std::string_view text);
// "x,y,w,h" (spaces around each number allowed), w and h not zero.
std::optional<Region> parse_region(std::string_view text);

// A JSON reply that is never cached.
http::Response json(unsigned status, const nlohmann::ordered_json& value);
// 400 with {"error": message}.
http::Response bad(const std::string& message);

// The handler.
boost::asio::awaitable<http::Response> wait(std::shared_ptr<hub::Hub> hub, http::Request req);

}  // namespace qorl::wait
