#include "support/ws_client.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace beast = boost::beast;

WsClient::WsClient(uint16_t port, const std::string& target, int receive_buffer) : ws_(io_) {
  boost::system::error_code ec;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  if (receive_buffer > 0) {
    socket.open(boost::asio::ip::tcp::v4(), ec);
    if (ec) return;
    socket.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer), ec);
    if (ec) return;
  }
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return;
  ws_.read_message_max(0);
  boost::system::error_code result = boost::asio::error::operation_aborted;
  ws_.async_handshake("127.0.0.1:" + std::to_string(port), target,
                      [&](boost::system::error_code hec) { result = hec; });
  io_.run();
  open_ = !result;
}

std::optional<WsMessage> WsClient::next(std::chrono::milliseconds wait) {
  if (!open_) return std::nullopt;
  beast::flat_buffer buf;
  std::optional<WsMessage> out;
  bool done = false;
  beast::get_lowest_layer(ws_).expires_after(wait);
  ws_.async_read(buf, [&](boost::system::error_code ec, size_t) {
    done = true;
    if (ec) {
      if (ec != beast::error::timeout) open_ = false;
      return;
    }
    out = WsMessage{ws_.got_text(), beast::buffers_to_string(buf.data())};
  });
  io_.restart();
  io_.run();
  if (!out && !done) open_ = false;
  if (!out && open_) open_ = false;  // a timed-out read leaves the stream unusable
  return out;
}

std::optional<std::string> WsClient::next_of(const std::string& type, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string needle = "\"t\":\"" + type + "\"";
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = next(std::max(left, std::chrono::milliseconds(1)));
    if (!m) return std::nullopt;
    if (m->text && m->data.find(needle) != std::string::npos) return m->data;
  }
  return std::nullopt;
}

// Every operation is asynchronous and run to its end here: Beast's stream
// time-outs apply only to asynchronous operations.
bool WsClient::write(const std::string& data, bool text, std::chrono::seconds limit) {
  if (!open_) return false;
  boost::system::error_code result = boost::asio::error::operation_aborted;
  beast::get_lowest_layer(ws_).expires_after(limit);
  ws_.text(text);
  ws_.async_write(boost::asio::buffer(data), [&](boost::system::error_code ec, size_t) { result = ec; });
  io_.restart();
  io_.run();
  if (result) open_ = false;
  return !result;
}

bool WsClient::send_text(const std::string& text) { return write(text, true, std::chrono::seconds(10)); }

bool WsClient::send_binary(const std::string& bytes) { return write(bytes, false, std::chrono::seconds(30)); }

bool WsClient::send_binary_frame(const std::string& bytes) {
  ws_.auto_fragment(false);
  const bool sent = write(bytes, false, std::chrono::seconds(30));
  ws_.auto_fragment(true);
  return sent;
}

void WsClient::close() {
  if (!open_) return;
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
  ws_.async_close(beast::websocket::close_code::normal, [](boost::system::error_code) {});
  io_.restart();
  io_.run();
  open_ = false;
}

bool WsClient::ended_within(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    beast::flat_buffer buf;
    boost::system::error_code result;
    bool done = false;
    beast::get_lowest_layer(ws_).expires_after(left);
    ws_.async_read(buf, [&](boost::system::error_code ec, size_t) {
      done = true;
      result = ec;
    });
    io_.restart();
    io_.run();
    if (!done || result == beast::error::timeout) return false;
    if (result) return true;
  }
  return false;
}

}  // namespace testsupport
