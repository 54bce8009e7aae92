// The streaming server's own routes: the page, the assets, /healthz, /stats
// and /ws (with the state they share, from the session folder), and the two
// start-up functions that prepare what the page and icon routes send.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http.h"
#include "hub/hub.h"
#include "session/app_state.h"

namespace qorl::server {

// The page with every "{{title}}" replaced by the HTML-escaped title.
std::shared_ptr<const std::string> index_html(std::string_view title);

struct Favicon {
  std::shared_ptr<const void> owner;  // null for the built-in icon
  std::string_view bytes;
  std::string_view content_type;
};
// The built-in icon, or the --favicon file; an error text when it cannot be used.
std::variant<Favicon, std::string> favicon(const std::optional<std::string>& path);

// The /stats body.
std::string stats_json(hub::Hub& hub);

// A route: GET routes also answer HEAD.
struct Route {
  std::string method;
  std::string path;
  http::Handler handler;
  // The handler reads the request body itself (an upload); every other
  // route gets at most a small body, read and dropped before it runs.
  bool reads_body = false;
};

// The route table with the server's own routes and `more` (the other
// modules' endpoints); method and path matching, HEAD, 405 with Allow, 404
// and the body limit of routes that read none.
http::Handler router(AppState state, std::vector<Route> more = {});

}  // namespace qorl::server
