#include "record/wait_route.h"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/flags.h"
#include "base/sat.h"
#include "base/text.h"
#include "hub/hub.h"

namespace qorl::wait {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The tracker's next publication, registered for as long as this lives. The
// tracker calls back under its lock, so the callback only signals.
class Subscription {
 public:
  Subscription(Changes& changes, std::shared_ptr<Wake> wake) : changes_(changes), wake_(std::move(wake)) {}
  ~Subscription() { clear(); }
  // Forgets what woke it so far and asks for the next publication.
  void renew() {
    clear();
    wake_->reset();
    ticket_ = changes_.on_next([wake = wake_] { wake->try_send(boost::system::error_code{}); });
  }

 private:
  void clear() {
    if (ticket_) changes_.cancel(*ticket_);
    ticket_.reset();
  }
  Changes& changes_;
  std::shared_ptr<Wake> wake_;
  std::optional<uint64_t> ticket_;
};

uint64_t whole_ms(Clock::duration d) {
  return uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(d).count()));
}

}  // namespace

std::optional<uint64_t> whole(std::string_view text) { return parse_whole(text, std::numeric_limits<uint64_t>::max()); }

std::optional<milliseconds> millis(const http::Query& query, const std::string& key, milliseconds fallback) {
  const auto value = query.get(key);
  if (!value) return fallback;
  const auto n = whole(*value);
  if (!n) return std::nullopt;
  return milliseconds(std::min<uint64_t>(*n, uint64_t(kMaxWait.count())));
}

std::optional<Region> parse_region(std::string_view text) {
  uint32_t v[4];
  size_t count = 0;
  for (;;) {
    const size_t comma = text.find(',');
    const auto n = whole(text::trim_unicode(text.substr(0, comma)));
    if (count == 4 || !n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    v[count++] = uint32_t(*n);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (count != 4 || v[2] == 0 || v[3] == 0) return std::nullopt;
  return Region{v[0], v[1], v[2], v[3]};
}

http::Response json(unsigned status, const nlohmann::ordered_json& value) {
  http::Response r = http::text_response(status, "application/json", value.dump());
  r.header("Cache-Control", "no-store");
  return r;
}

http::Response bad(const std::string& message) { return json(400, {{"error", message}}); }

asio::awaitable<http::Response> wait(std::shared_ptr<hub::Hub> hub, http::Request req) {
  using namespace asio::experimental::awaitable_operators;
  const http::Query query(req.query());
  const Instant t0 = Clock::now();
  Activity& activity = hub->activity;

  const auto idle = millis(query, "idle", milliseconds(300));
  if (!idle) co_return bad("idle must be a whole number of milliseconds");
  const auto timeout = millis(query, "timeout", milliseconds(10000));
  if (!timeout) co_return bad("timeout must be a whole number of milliseconds");
  const auto change = query.get("change");
  const bool change_mode = change && *change != "0" && *change != "false";

  std::optional<Region> region;
  if (const auto text = query.get("region")) {
    region = parse_region(*text);
    if (!region) co_return bad("region must be x,y,w,h");
    const auto [w, h] = activity.size();
    const bool on_screen =
        region->x < std::min(sat_add(region->x, region->w), w) && region->y < std::min(sat_add(region->y, region->h), h);
    if (!on_screen) co_return bad("region is off screen");
  }
  uint64_t since;
  if (const auto text = query.get("since")) {
    const auto n = whole(*text);
    if (!n) co_return bad("since must be a seq from an earlier /wait or screenshot");
    since = *n;
  } else {
    since = activity.seq();
  }

  const Instant deadline = t0 + *timeout;
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex, 1);
  Subscription subscription(activity.changes, wake);
  asio::steady_timer timer(ex);
  bool timed_out = false;
  for (;;) {
    // Registered before the state is read: a change right after the read
    // still wakes this wait.
    subscription.renew();
    const Latest latest = activity.latest(region);
    const Instant now = Clock::now();
    const Instant target = std::max(t0, latest.at) + *idle;
    if (change_mode ? latest.seq > since : now >= target) break;
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    timer.expires_at(change_mode ? deadline : std::min(deadline, target));
    // Named first: g++ 12 mishandles temporaries that live in a co_await expression.
    auto either = wake->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(either);
  }
  const Latest end = activity.latest(region);
  co_return json(200, {{"changed", end.seq > since},
                       {"timed_out", timed_out},
                       {"seq", end.global},
                       {"waited_ms", whole_ms(Clock::now() - t0)}});
}

}  // namespace qorl::wait
