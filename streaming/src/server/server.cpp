#include "server/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "base/sat.h"
#include "mac/capture.h"
#include "session/session.h"

namespace qorl::server {
namespace {

namespace asio = boost::asio;

// Requests to routes that read no body may carry at most this much.
constexpr size_t kSmallBodyLimit = 64 * 1024;

std::string_view asset(std::string_view name) {
  auto a = assets::get(name);
  return a ? *a : std::string_view();
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

http::Response empty(unsigned status) {
  http::Response r;
  r.status = status;
  return r;
}

http::Response no_cache(http::Response r) {
  r.header("Cache-Control", "no-cache");
  return r;
}

http::Handler fixed(std::string_view content_type, std::string_view body) {
  return [content_type, body](http::Request) -> asio::awaitable<http::Response> {
    co_return no_cache(http::static_response(200, std::string(content_type), body));
  };
}

}  // namespace

std::shared_ptr<const std::string> index_html(std::string_view title) {
  const std::string escaped = escape_html(title);
  std::string page(asset("index.html"));
  constexpr std::string_view placeholder = "{{title}}";
  for (size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at + escaped.size())) {
    page.replace(at, placeholder.size(), escaped);
  }
  return std::make_shared<const std::string>(std::move(page));
}

std::variant<Favicon, std::string> favicon(const std::optional<std::string>& path) {
  if (!path) return Favicon{nullptr, asset("favicon.ico"), "image/x-icon"};
  std::string name = std::filesystem::path(*path).filename().string();
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"ico", "image/x-icon"}, {"png", "image/png"}, {"gif", "image/gif"},
      {"webp", "image/webp"},  {"svg", "image/svg+xml"}};
  auto type = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const auto& t) { return t.first == ext; });
  if (type == std::end(kTypes)) {
    return "--favicon " + *path + ": expected an .ico, .png, .gif, .webp or .svg file";
  }
  // Read whole, however large: the icon is read once at start-up.
  std::string data;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  while (fd >= 0) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  if (err != 0) return "--favicon " + *path + ": " + std::strerror(err);
  auto bytes = std::make_shared<const std::string>(std::move(data));
  std::string_view view = *bytes;
  return Favicon{bytes, view, type->second};
}

std::string stats_json(hub::Hub& hub) {
  auto now = hub::Clock::now();
  auto clients = nlohmann::ordered_json::array();
  for (const auto& c : hub.clients_snapshot()) {
    auto [count, age] = c->backlog(now);
    const double queue_ms = c->rtt().queue_ms;
    const double rate_bps = c->delivery().rate_bps;
    clients.push_back(nlohmann::ordered_json{
        {"id", c->id},
        {"video", c->video.load()},
        {"inflight", static_cast<uint64_t>(count)},
        {"oldest_ms", age},
        {"min_rtt_ms", c->min_rtt_ms.load()},
        {"queue_ms", sat_cast<uint64_t>(queue_ms)},
        {"delivered_kbps", sat_cast<uint64_t>(rate_bps / 1000.0)},
    });
  }
  const hub::Counters& k = hub.counters;
  nlohmann::ordered_json out{
      {"captured", k.captured.load()},
      {"encoded", k.encoded.load()},
      {"bytes", k.bytes.load()},
      {"encode_us_total", k.encode_us_total.load()},
      {"grab_us_total", k.grab_us_total.load()},
      {"convert_us_total", k.convert_us_total.load()},
      {"flow_blocked", k.flow_blocked.load()},
      {"paintovers", k.paintovers.load()},
      {"keyframes", k.keyframes.load()},
      {"refines", k.refines.load()},
      {"target_kbps", hub.target_kbps.load()},
      {"damage_events", mac::capture::DAMAGE_EVENTS.load()},
      {"damage_wait_us_total", k.damage_wait_us_total.load()},
      {"send_lat_us_total", k.send_lat_us_total.load()},
      {"clients", std::move(clients)},
  };
  return out.dump();
}

http::Handler router(AppState state, std::vector<Route> more) {
  auto st = std::make_shared<const AppState>(std::move(state));
  auto index = [st](http::Request) -> asio::awaitable<http::Response> {
    co_return no_cache(http::shared_response(200, "text/html; charset=utf-8", st->index));
  };
  std::vector<Route> routes = {
      {"GET", "/", index},
      {"GET", "/index.html", index},
      {"GET", "/client.js", fixed("text/javascript", asset("client.js"))},
      {"GET", "/worker.js", fixed("text/javascript", asset("worker.js"))},
      {"GET", "/audio.js", fixed("text/javascript", asset("audio.js"))},
      {"GET", "/mic.js", fixed("text/javascript", asset("mic.js"))},
      {"GET", "/favicon.ico",
       [st](http::Request) -> asio::awaitable<http::Response> {
         http::Response r = http::static_response(200, std::string(st->favicon_type), st->favicon);
         r.owner = st->favicon_owner;
         co_return no_cache(std::move(r));
       }},
      {"GET", "/inter.woff2", fixed("font/woff2", asset("inter.woff2"))},
      {"GET", "/healthz",
       [](http::Request) -> asio::awaitable<http::Response> {
         co_return http::static_response(200, "text/plain; charset=utf-8", "ok");
       }},
      {"GET", "/stats",
       [st](http::Request) -> asio::awaitable<http::Response> {
         co_return http::text_response(200, "application/json", stats_json(*st->hub));
       }},
      {"GET", "/ws", [st](http::Request req) { return ws_handler(*st, std::move(req)); }},
  };
  routes.insert(routes.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
  return [table](http::Request req) -> asio::awaitable<http::Response> {
    const std::string path(req.path());
    std::vector<const Route*> at_path;
    for (const Route& r : *table) {
      if (r.path == path) at_path.push_back(&r);
    }
    if (at_path.empty()) co_return empty(404);
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    auto route = std::find_if(at_path.begin(), at_path.end(), [&](const Route* r) { return r->method == method; });
    if (route == at_path.end()) {
      std::string allow;
      for (const Route* r : at_path) {
        if (!allow.empty()) allow += ",";
        allow += r->method;
        if (r->method == "GET") allow += ",HEAD";
      }
      co_return empty(405).header("Allow", allow);
    }
    // These routes read no body: a small one is read and dropped so the
    // connection stays usable; a larger one is refused.
    if (req.has_body() && !(*route)->reads_body) {
      auto body = co_await req.body->read_all(kSmallBodyLimit);
      if (!body) {
        http::Response r = http::static_response(413, "text/plain; charset=utf-8", "request body too large");
        r.close = true;
        co_return r;
      }
    }
    co_return co_await (*route)->handler(std::move(req));
  };
}

}  // namespace qorl::server
