// Request handlers and the middleware layers in front of them, driven to
// their answer on an io_context as the server drives them: what a request
// gets back, and what of it reaches the route behind the layers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/http.h"

namespace testsupport {

// A request body that notes whether anyone read it: a layer that refuses a
// request answers without reading what the client sends.
struct SpyBody : qorl::http::BodyReader {
  bool read = false;
  boost::asio::awaitable<std::optional<std::string>> read_all(size_t) override {
    read = true;
    co_return std::string(size_t{8} << 20, 'x');
  }
  boost::asio::awaitable<std::optional<std::string>> next(std::chrono::milliseconds) override {
    read = true;
    co_return std::string();
  }
};

// What a request got back, and the request as the route behind the layers
// got it (nothing when a layer answered first).
struct Outcome {
  qorl::http::Response response;
  std::optional<qorl::http::Request> seen;
};

// How the route behind the layers answers what reaches it.
using RouteAnswer = std::function<qorl::http::Response(const qorl::http::Request&)>;

// Runs one request through `handler` on an io_context of its own, to its answer.
inline qorl::http::Response run_request(const qorl::http::Handler& handler, qorl::http::Request req) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, handler(std::move(req)), boost::asio::use_future);
  io.run();
  return done.get();
}

// A route that keeps the request it got in `seen` and answers with `answer`.
inline qorl::http::Handler noting_route(std::shared_ptr<std::optional<qorl::http::Request>> seen,
                                         RouteAnswer answer) {
  return [seen, answer](qorl::http::Request r) -> boost::asio::awaitable<qorl::http::Response> {
    *seen = r;
    co_return answer(r);
  };
}

// Runs one request through `layer` in front of a route that answers with
// `answer`.
inline Outcome run_through_layer(const qorl::http::Layer& layer, RouteAnswer answer, qorl::http::Request req) {
  auto seen = std::make_shared<std::optional<qorl::http::Request>>();
  const qorl::http::Handler chain = qorl::http::wrap(noting_route(seen, std::move(answer)), layer);
  Outcome out{run_request(chain, std::move(req)), std::nullopt};
  out.seen = *seen;
  return out;
}

}  // namespace testsupport
