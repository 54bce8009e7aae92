// HTTP/2 connections (prior knowledge: the client starts with the connection
// preface, over plain TCP or TLS) served by nghttp2. Each request runs the
// same handler as on HTTP/1.1, in its own coroutine, so requests on one
// connection are answered concurrently.
//
// Threading: serve() makes a strand over the executor it is awaited on and
// runs everything of the connection on it: the nghttp2 session, the reader,
// the writer, the idle watchdog, every handler and its BodyReader. The
// session is touched only from that strand, so it needs no lock. Two things
// follow for callers:
//  - Io's functions are called from the strand and must complete through the
//    awaiting coroutine's executor (any Asio operation awaited with
//    use_awaitable does). One read and one write may be in flight together.
//  - A handler awaits BodyReader::read_all from its own coroutine (or one it
//    awaits), never from a coroutine spawned on another executor.
//
// Bounds: our own output buffer holds at most one batch (about 64 KiB); the
// writer asks nghttp2 for more frames only once the previous batch is
// written, so a peer that stops reading stalls its responses instead of
// growing memory. A request body waits in memory only up to the stream's
// flow-control window (64 KiB) until a handler reads it, and up to the
// handler's limit while it does.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "http/http.h"

namespace qorl::http2 {

namespace asio = boost::asio;

// A byte stream, type-erased so one implementation serves plain TCP and TLS.
struct Io {
  std::function<asio::awaitable<std::pair<boost::system::error_code, size_t>>(asio::mutable_buffer)> read_some;
  // Writes the whole buffer (or fails).
  std::function<asio::awaitable<boost::system::error_code>(asio::const_buffer)> write;
  // Closes the stream; operations in flight then complete with an error.
  std::function<void()> close;
};

// The HTTP/2 client connection preface.
inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A connection with no stream open and no complete request headers for this
// long is closed (with GOAWAY).
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{30000};

// Serves one HTTP/2 connection until the peer ends it, an error occurs or it
// stays idle for `idle_timeout`. `received` holds bytes already read from the
// stream (they begin with the preface). Returns when the connection is over
// and the stream closed. A handler whose stream the peer resets, or whose
// connection ends, before it has answered is abandoned: cancelled at its
// current wait (http::start_handler), and nothing is sent for it.
//
// Per request: the handler gets the pseudo-headers as method, target and
// authority (there is no Host field over HTTP/2), the other fields in order
// (split cookie fields joined with "; "), and a BodyReader when DATA follows.
// A body over read_all's limit, or one the route leaves unread, is cut off:
// the peer gets no more window, and once the response is out the stream is
// reset (NO_ERROR), so the route's 413 still arrives. Response::close means
// nothing here, and a 101/upgrade reply is answered 400. A handler's
// exception, other than that of its abandonment, is not caught: it escapes
// as from rt::spawn, as everywhere.
//
// Give the socket TCP_NODELAY: window updates and acknowledgements are small
// frames that must not wait. With g++ 12, pass `io` and `handler` as named
// values, not lambdas built inside the co_await expression: such temporaries
// are destroyed twice.
asio::awaitable<void> serve(Io io, std::string received, http::Handler handler,
                            std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT);

}  // namespace qorl::http2
