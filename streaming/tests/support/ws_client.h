// A WebSocket test client over loopback (Beast, synchronous, with deadlines).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace testsupport {

struct WsMessage {
  bool text = false;
  std::string data;
};

class WsClient {
 public:
  // Connects and performs the handshake for `target` (e.g. "/ws?token=x").
  // A `receive_buffer` in bytes (0: the system's) makes a client that does
  // not read fill up soon.
  WsClient(uint16_t port, const std::string& target, int receive_buffer = 0);
  bool open() const { return open_; }
  // The next message, or nullopt when the connection ended or the time ran out.
  std::optional<WsMessage> next(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // The next text message whose JSON "t" is `type`, skipping others.
  std::optional<std::string> next_of(const std::string& type, std::chrono::milliseconds wait = std::chrono::seconds(5));
  bool send_text(const std::string& text);
  // Sent as frames of a few KiB each, as Beast fragments by default.
  bool send_binary(const std::string& bytes);
  // Sent as a single frame, however long.
  bool send_binary_frame(const std::string& bytes);
  void close();
  // Whether the server ended the connection within `wait` (reading and dropping messages).
  bool ended_within(std::chrono::milliseconds wait);

 private:
  bool write(const std::string& data, bool text, std::chrono::seconds limit);
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  bool open_ = false;
};

}  // namespace testsupport
