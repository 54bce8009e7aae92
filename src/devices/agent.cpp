#include "devices/agent.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devices/operations.h"

namespace kavro::devices::agent {
namespace {

using namespace std::chrono_literals;

HttpRequest authorized(const protocol::StoredDevice& device, std::string method, std::string path) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = device.api_base_url + path;
  r.bearer = device.token;
  r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(EXCHANGE_LIMIT);
  return r;
}

}  // namespace

DeviceAgent::DeviceAgent(std::shared_ptr<HttpClient> http, protocol::StoredDevice device, std::string app_version,
                         EventOutput events, std::shared_ptr<Clock> clock, const boost::asio::any_io_executor& ex)
    : device_(std::move(device)),
      app_version_(std::move(app_version)),
      http_(std::move(http)),
      events_(std::move(events)),
      screen_(std::make_shared<screen::Screen>(http_, ex)),
      clock_(std::move(clock)),
      ex_(ex) {
  status_.device_id = device_.device_id;
  status_.name = device_.name;
}

boost::asio::awaitable<DeviceAgent::Polled> DeviceAgent::poll(std::chrono::seconds wait) {
  HttpRequest request =
      authorized(device_, "GET", "/device-agent/requests?waitSeconds=" + std::to_string(wait.count()));
  request.max_body = POLL_MAX_BODY;
  // A refusal's body is never read: its status says all, and a slow or
  // large one must not hold up the back-off.
  request.body_only_on_success = true;
  auto sent = http_->send(std::move(request));
  auto reply = co_await std::move(sent);
  if (auto* failed = std::get_if<Error>(&reply)) co_return Polled{std::move(*failed)};
  // The body goes once it is read, before a request in it runs.
  const HttpReply r = std::get<HttpReply>(std::move(reply));
  if (r.status == 401) co_return Polled{Removed{}};
  if (!is_success(r.status)) {
    co_return Polled{Error::message("Poll failed with HTTP " + std::to_string(r.status))};
  }
  auto read = protocol::read_poll_response(r.body);
  if (!read) co_return Polled{Error::message("the poll reply could not be read")};
  co_return Polled{std::move(*read)};
}

boost::asio::awaitable<uint8_t> DeviceAgent::run(std::shared_ptr<ExitSignal> exit) {
  using namespace boost::asio::experimental::awaitable_operators;
  emit_status();
  std::chrono::seconds backoff = FIRST_BACKOFF;
  std::chrono::seconds wait = 0s;
  TaskSet tasks(ex_);
  bool removed = false;

  for (;;) {
    tasks.reap();
    auto polled = poll(wait) || exit->wait();
    auto outcome = co_await std::move(polled);
    if (outcome.index() == 1) break;  // the exit signal
    PollOutcome& got = std::get<0>(outcome).outcome;

    if (std::holds_alternative<Removed>(got)) {
      status_.device_id.reset();
      status_.name.reset();
      status_.paired = false;
      status_.connected = false;
      emit_status();
      (*events_)(AgentEvent::revoked());
      removed = true;
      break;
    }

    if (std::holds_alternative<Error>(got)) {
      if (status_.connected) {
        status_.connected = false;
        emit_status();
      }
      auto slept = clock_->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(backoff)) || exit->wait();
      auto woke = co_await std::move(slept);
      if (woke.index() == 1) break;
      backoff = std::min(backoff * 2, std::chrono::seconds(MAX_BACKOFF));
      wait = 0s;
      continue;
    }

    auto& reply = std::get<protocol::PollResponse>(got);
    if (!status_.connected || status_.enabled != reply.device.enabled) {
      status_.connected = true;
      status_.enabled = reply.device.enabled;
      emit_status();
    }
    backoff = FIRST_BACKOFF;
    wait = POLL_WAIT;
    if (!reply.device.enabled) {
      // Disabled: no share may stay up, and a carried request is dropped unanswered.
      auto stopped = screen_->stop();
      co_await std::move(stopped);
      continue;
    }
    if (reply.request) {
      // The task runs once: its request is handed on, not copied and kept
      // here while the task runs.
      tasks.spawn([request = std::move(*reply.request), http = http_, device = device_, version = app_version_,
                   events = events_, screen = screen_, clock = clock_]() mutable {
        return handle(std::move(request), http, device, version, events, screen, clock);
      });
    }
  }

  if (removed) {
    // Requests in flight may finish and answer, unless the exit signal comes first.
    auto finished = tasks.wait_all() || exit->wait();
    auto first = co_await std::move(finished);
    if (first.index() == 1) {
      tasks.abort_all();
      auto ended = tasks.wait_all();
      co_await std::move(ended);
    }
  } else {
    if (status_.connected) {
      status_.connected = false;
      emit_status();
    }
    tasks.abort_all();
    auto ended = tasks.wait_all();
    co_await std::move(ended);
  }
  auto stopped = screen_->stop();
  co_await std::move(stopped);
  co_return removed ? 1 : 0;
}

boost::asio::awaitable<void> handle(protocol::DeviceRequest request, std::shared_ptr<HttpClient> http,
                                    protocol::StoredDevice device, std::string app_version, EventOutput events,
                                    std::shared_ptr<screen::Screen> screen, std::shared_ptr<Clock> clock) {
  if (auto expires = protocol::read_expires_at(request.expires_at); expires && *expires < clock->now()) {
    co_return;  // too late: nothing logged, nothing answered
  }
  protocol::DeviceResponse response = protocol::DeviceResponse::empty();
  // Handed over: what is left of it (a whole file's content, for a write,
  // is moved on) is not kept while the operation runs.
  auto operation = protocol::read_operation(std::move(request.operation));
  if (operation) {
    (*events)(AgentEvent::log(operation->describe()));
    auto ran = operations::run_operation(std::move(*operation), app_version, screen);
    auto result = co_await std::move(ran);
    if (auto* failed = std::get_if<Error>(&result)) {
      response = protocol::DeviceResponse::failure(failed->joined());
    } else {
      response = protocol::DeviceResponse::success(std::get<operations::Json>(std::move(result)));
    }
  } else {
    (*events)(AgentEvent::log("undefined"));
  }
  HttpRequest answer = authorized(device, "POST", "/device-agent/requests/" + request.id + "/response");
  answer.json_body = response.body();
  answer.read_body = false;
  auto sent = http->send(std::move(answer));
  co_await std::move(sent);  // whatever comes back, or fails, is ignored
}

}  // namespace kavro::devices::agent
