#include "session/session.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "http/ws_upgrade.h"
#include "mac/display.h"
#include "session/commands.h"
#include "session/send_stall.h"

namespace qorl::server {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kMessageMax = 64 * 1024 * 1024;
constexpr size_t kFrameMax = 16 * 1024 * 1024;
constexpr auto kPingEvery = std::chrono::milliseconds(500);
constexpr size_t kLargeMessage = 2000;

// Waits until cancelled: a task that has nothing more to do but must not end
// the session by ending itself.
asio::awaitable<void> park() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
}

// The only writer on the socket: drains the client's queue, one flushed
// message at a time.
template <class Ws>
asio::awaitable<void> sender(Ws& ws, std::shared_ptr<hub::OutQueue> queue, std::shared_ptr<asio::steady_timer> wake) {
  const bool marker = env::is_set("QORL_DEBUG_MARKER");
  for (;;) {
    std::deque<hub::Out> batch = queue->take_all();
    if (batch.empty()) {
      wake->expires_at(asio::steady_timer::time_point::max());
      co_await wake->async_wait(use_tuple);
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    while (!batch.empty()) {
      hub::Out out = std::move(batch.front());
      batch.pop_front();
      auto start = std::chrono::steady_clock::now();
      bool large = false;
      boost::system::error_code ec;
      if (auto* t = std::get_if<hub::Out::Text>(&out.value)) {
        ws.text(true);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(t->json), use_tuple);
      } else {
        const auto& bytes = *std::get<hub::Out::Bin>(out.value).bytes;
        large = bytes.size() > kLargeMessage;
        ws.binary(true);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(bytes), use_tuple);
      }
      if (ec) {
        // A broken socket ends only the writing; the reader sees it too and
        // ends the session.
        queue->close();
        co_await park();
        co_return;
      }
      if (marker && large) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        QLOG(info, "qorl::server", "ws send took {} us (queued {})", us.count(), batch.size() + queue->size());
      }
    }
  }
}

// Stamps the socket every 500 ms; missed ticks fire back to back. A stamp
// still waiting to be sent is replaced by the newer one, so a viewer that
// never reads holds one ping, not one per tick.
asio::awaitable<void> pinger(hub::ClientPtr client, std::chrono::steady_clock::time_point started) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    uint64_t stamp = micros_since(started, std::chrono::steady_clock::now());
    client->tx->push_latest(hub::Out::text(R"({"t":"ping","s":)" + std::to_string(stamp) + "}", hub::kPingText));
    next += kPingEvery;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
  }
}

// Closes the socket of a viewer that has taken no byte for kSendStall while
// data waited for it: its reader and sender then fail, and the session ends.
// Closing, not returning: a write blocked on a full socket might not end on
// cancellation alone.
template <class Ws>
asio::awaitable<void> stall_watch(Ws& ws, uint64_t client_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto& socket = beast::get_lowest_layer(ws).socket();
  SendStall stall(std::chrono::steady_clock::now());
  for (;;) {
    timer.expires_after(std::chrono::seconds(5));
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    auto reading = socket_progress(socket.native_handle());
    if (!reading || !stall.stalled(*reading, std::chrono::steady_clock::now())) continue;
    QLOG(warn, "qorl::server", "client {} has read nothing for {} s; closing", client_id, kSendStall.count());
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_await park();
    co_return;
  }
}

// Reads one whole message into `buffer`. Beast limits only whole messages,
// checking each frame's announced length against the limit as the frame
// begins; lowering the limit before each read to what the message holds so
// far plus one frame's worth refuses any single frame over kFrameMax too.
// Each read takes at most one frame header, at a point where the bytes so far
// are exactly those of the message's earlier frames.
template <class Ws>
asio::awaitable<boost::system::error_code> read_message(Ws& ws, beast::flat_buffer& buffer) {
  do {
    ws.read_message_max(std::min(kMessageMax, buffer.size() + kFrameMax));
    auto [ec, n] = co_await ws.async_read_some(buffer, ws.read_size_hint(buffer), use_tuple);
    if (ec) co_return ec;
  } while (!ws.is_message_done());
  co_return boost::system::error_code{};
}

template <class Ws>
asio::awaitable<void> reader(Ws& ws, const AppState& state, const hub::ClientPtr& client) {
  RttSamples samples;
  for (;;) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    // Close, end of stream, or a broken or oversized message or frame.
    if (co_await read_message(ws, *buffer)) co_return;
    auto data = buffer->cdata();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (ws.got_text()) {
      handle_text(state, client, bytes, samples);
      continue;
    }
    handle_binary(state, client, buffer, bytes);
  }
}

template <class Ws>
asio::awaitable<void> handle_socket(Ws& ws, AppState state) {
  hub::Hub& hub = *state.hub;
  auto queue = std::make_shared<hub::OutQueue>();
  // During a display switch new viewers are turned away without a word;
  // their page comes back once the switch is done.
  hub::ClientPtr client = hub.admit_client(queue);
  if (!client) co_return;
  QLOG(info, "qorl::server", "client {} connected", client->id);
  mac::wake_display();

  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(executor);
  // Producers on any thread: the timer is touched only on the session's strand.
  queue->set_notify([executor, weak = std::weak_ptr(wake)] {
    asio::post(executor, [weak] {
      if (auto w = weak.lock()) w->cancel();
    });
  });
  client->send(hub::Out::text(hub.hello()));
  hub.replay_cursor(*client);

  // The reader runs the session; when it ends, the sender, the pinger and
  // the stall watch are cancelled.
  // Built as a named value first: g++ 12 mishandles temporaries that live in
  // a co_await expression.
  auto session = reader(ws, state, client) || sender(ws, queue, wake) || pinger(client, state.started) ||
                 stall_watch(ws, client->id);
  co_await std::move(session);

  queue->close();
  send_input(hub, *client, mac::input::InputEvent{mac::input::InputEvent::ReleaseAll{}});
  if (state.mic) state.mic->send(mic::MicMsg{mic::MicMsg::Kind::Stop, client->id, nullptr, {}});
  hub.remove_client(client->id);
  QLOG(info, "qorl::server", "client {} disconnected", client->id);
}

template <class Ws>
void configure(Ws& ws) {
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
}

http::Response refuse(unsigned status, std::string_view text) {
  return http::static_response(status, "text/plain; charset=utf-8", text);
}

}  // namespace

asio::awaitable<http::Response> ws_handler(AppState state, http::Request req) {
  if (req.method != "GET") co_return refuse(405, "Request method must be `GET`");
  auto connection = req.header("Connection");
  std::string lower(connection.value_or(""));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!connection || !text::is_valid_utf8(*connection) || lower.find("upgrade") == std::string::npos) {
    co_return refuse(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = req.header("Upgrade");
  if (!upgrade || !http::iequals(*upgrade, "websocket")) {
    co_return refuse(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!req.header("Sec-WebSocket-Key")) co_return refuse(400, "`Sec-WebSocket-Key` header missing");
  if (req.header("Sec-WebSocket-Version") != std::optional<std::string_view>("13")) {
    co_return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!req.can_upgrade) {
    co_return refuse(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  http::Response res;
  res.status = 101;
  auto up = std::make_shared<http::Upgrade>();
  // Plain functions that hand the state to the session's own frame: the
  // session never depends on these lambdas staying alive.
  up->plain = [state](http::PlainWs& ws) {
    configure(ws);
    return handle_socket(ws, state);
  };
  up->tls = [state](http::TlsWs& ws) {
    configure(ws);
    return handle_socket(ws, state);
  };
  res.upgrade = std::move(up);
  co_return res;
}

}  // namespace qorl::server
