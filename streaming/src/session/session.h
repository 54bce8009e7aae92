// A viewer's WebSocket at /ws: the handshake checks and the session that
// admits the viewer, greets it and then runs its reader, sender and ping
// tasks until the viewer goes.
#pragma once

#include "http/http.h"
#include "session/app_state.h"

namespace qorl::server {

namespace asio = boost::asio;

// GET /ws: the handshake checks, then the upgrade to the session.
asio::awaitable<http::Response> ws_handler(AppState state, http::Request req);

}  // namespace qorl::server
