#include "http/http.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

namespace qorl::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void start_handler(const asio::any_io_executor& ex, const Handler& handler, Request req,
                   asio::cancellation_slot slot, std::function<void(std::optional<Response>)> done) {
  auto ended = [done = std::move(done)](std::exception_ptr e, Response response) {
    if (!e) {
      done(std::move(response));
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
      // A cancelled wait throws at the handler's next co_await.
      if (error.code() != asio::error::operation_aborted) throw;
    }
    done(std::nullopt);
  };
  asio::co_spawn(ex, handler(std::move(req)), asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(ended))));
}

std::string_view Request::path() const {
  std::string_view t = target;
  std::string_view p = t.substr(0, t.find('?'));
  return p.empty() ? std::string_view("/") : p;
}

std::string_view Request::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Response text_response(unsigned status, std::string content_type, std::string text) {
  auto body = std::make_shared<const std::string>(std::move(text));
  return shared_response(status, std::move(content_type), std::move(body));
}

Response json_error(unsigned status, const std::string& message) {
  return text_response(status, "application/json", nlohmann::ordered_json{{"error", message}}.dump());
}

Response shared_response(unsigned status, std::string content_type, std::shared_ptr<const std::string> body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = *body;
  r.owner = std::move(body);
  return r;
}

Response static_response(unsigned status, std::string content_type, std::string_view body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = body;
  return r;
}

Handler wrap(Handler inner, Layer layer) {
  return [inner = std::move(inner), layer = std::move(layer)](Request req) -> asio::awaitable<Response> {
    co_return co_await layer(std::move(req), inner);
  };
}

}  // namespace qorl::http
