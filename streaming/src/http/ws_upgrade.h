// A WebSocket upgrade accepted by a route. The HTTP/1.1 connection answers
// the handshake on its stream and hands the socket to the session that fits
// its stream type.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/http.h"

namespace qorl::http {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream&>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>&>;

struct Upgrade {
  std::function<asio::awaitable<void>(PlainWs&)> plain;
  std::function<asio::awaitable<void>(TlsWs&)> tls;
};

}  // namespace qorl::http
