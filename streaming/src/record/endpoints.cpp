#include "record/endpoints.h"

#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "base/sat.h"
#include "base/text.h"
#include "http/query.h"
#include "hub/hub.h"
#include "record/wait_route.h"

namespace qorl::record {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "qorl::record";
// How long a started recording's file waits to be collected after its
// longest length.
constexpr Duration kCollectGrace = std::chrono::seconds(60);

Duration plus(Duration a, Duration b) {
  return a > Duration::max() - b ? Duration::max() : a + b;
}

// Waits for the recording and answers its file or its error.
asio::awaitable<http::Response> reply(Task task) {
  // The task ends by its own deadline; this limit only bounds a lost one.
  auto result = co_await task.recv(std::chrono::hours(24 * 365 * 100));
  if (!result) co_return err(500, "the recording task ended without a result");
  if (auto* error = std::get_if<std::string>(&*result)) co_return err(500, *error);
  auto file = std::make_shared<const mp4::File>(std::move(std::get<mp4::File>(*result)));
  http::Response r;
  r.status = 200;
  r.header("Content-Type", "video/mp4");
  r.header("Content-Disposition", "inline; filename=\"qorl.mp4\"");
  r.body = std::string_view(reinterpret_cast<const char*>(file->data()), file->size());
  r.owner = std::move(file);
  co_return r;
}

// Drops a started recording nobody stopped, once its file has waited long
// enough.
asio::awaitable<void> discard_later(std::shared_ptr<Recorder> recorder, uint64_t id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto now = std::chrono::steady_clock::now();
  const Duration wait = plus(recorder->max, kCollectGrace);
  timer.expires_at(wait >= std::chrono::steady_clock::time_point::max() - now
                       ? std::chrono::steady_clock::time_point::max()
                       : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  co_await timer.async_wait(asio::use_awaitable);
  std::optional<Active> dropped;
  {
    std::lock_guard lock(recorder->mutex);
    auto it = recorder->active.find(id);
    if (it == recorder->active.end()) co_return;
    dropped.emplace(std::move(it->second));
    recorder->active.erase(it);
  }
  QLOG(info, kTarget, "recording {} was never stopped; discarded", id);
}

}  // namespace

http::Response err(unsigned status, const std::string& message) {
  return http::json_error(status, message);
}

std::optional<Duration> record_len(double seconds, Duration max) {
  if (!(seconds > 0)) return std::nullopt;
  const double max_s = std::chrono::duration<double>(max).count();
  if (seconds >= max_s) return max;
  return Duration(sat_cast<int64_t>(seconds * 1e9));
}

asio::awaitable<http::Response> record(std::shared_ptr<Recorder> recorder, http::Request req) {
  const http::Query query(req.query());
  double seconds = 5;
  // A decimal number ("5", "2.5", "1e1", "inf", "-1"); hex floats, spaces
  // and other text count as absent.
  if (auto text = query.get("seconds")) seconds = text::parse_decimal(*text).value_or(5);
  const auto length = record_len(seconds, recorder->max);
  if (!length) co_return err(400, "seconds must be positive");
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<Signal>(ex);
  // Held by this request alone. When its client goes away the connection
  // cancels this handler: the stop is dropped with it, the recording leaves
  // the hub at once and, with nobody waiting for it, no file is written.
  StopSender stop(signal);
  auto begun = begin(*recorder, signal, *length, ex);
  if (auto* refused = std::get_if<http::Response>(&begun)) co_return std::move(*refused);
  co_return co_await reply(std::move(std::get<Task>(begun)));
}

asio::awaitable<http::Response> start(std::shared_ptr<Recorder> recorder, http::Request) {
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<Signal>(ex);
  StopSender stop(signal);
  auto begun = begin(*recorder, signal, recorder->max, ex);
  if (auto* refused = std::get_if<http::Response>(&begun)) co_return std::move(*refused);
  const uint64_t id = recorder->next.fetch_add(1);
  {
    std::lock_guard lock(recorder->mutex);
    recorder->active.emplace(id, Active{std::move(stop), std::move(std::get<Task>(begun))});
  }
  QLOG(info, kTarget, "recording {} started", id);
  rt::spawn(ex, discard_later(recorder, id));
  const auto max_seconds = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(recorder->max).count());
  co_return http::text_response(200, "application/json",
                                nlohmann::ordered_json{{"id", id}, {"max_seconds", max_seconds}}.dump());
}

asio::awaitable<http::Response> stop(std::shared_ptr<Recorder> recorder, http::Request req) {
  const http::Query query(req.query());
  const auto text = query.get("id");
  const auto id = text ? wait::whole(*text) : std::nullopt;
  std::optional<Active> found;
  if (id) {
    std::lock_guard lock(recorder->mutex);
    auto it = recorder->active.find(*id);
    if (it != recorder->active.end()) {
      found.emplace(std::move(it->second));
      recorder->active.erase(it);
    }
  }
  if (!found) co_return err(404, "no such recording");
  found->stop.send();
  QLOG(info, kTarget, "recording {} stopped", *id);
  co_return co_await reply(std::move(found->task));
}

}  // namespace qorl::record
