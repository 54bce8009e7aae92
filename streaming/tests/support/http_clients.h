// Client-side helpers for tests of the HTTP server: a body pattern, curl's
// `-D-` output split into status, fields and body, and a blocking HTTP/2
// client over nghttp2 for what curl cannot do (several streams on one
// connection, split cookie fields, resetting a stream).
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

// `n` bytes of a pattern with every byte value and no short period, so a
// lost or repeated piece shows; `from` starts it at that offset, so pieces
// cut anywhere join into the pattern of their total.
std::string pattern(size_t n, size_t from = 0);

struct Reply {
  std::string status;                // "HTTP/2 200", "HTTP/1.1 200 OK"
  std::vector<std::string> headers;  // "name: value" as received
  std::string body;
};

// Splits curl's -D- output (head, blank line, body).
Reply parse_reply(const std::string& out);

// The value of the first field named `name` (ASCII case ignored).
std::optional<std::string> header_value(const Reply& r, std::string_view name);
inline bool has_header_named(const Reply& r, std::string_view name) { return header_value(r, name).has_value(); }

using Fields = std::vector<std::pair<std::string, std::string>>;

// A blocking HTTP/2 client over nghttp2 on 127.0.0.1.
class H2Client {
 public:
  struct Result {
    std::string status;
    std::string body;
    std::optional<uint32_t> reset;  // RST_STREAM error code received
    bool closed = false;
  };

  explicit H2Client(uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // With `end_stream` false the body is sent but the request stays open.
  int32_t request(const std::string& method, const std::string& path, const Fields& extra = {},
                  std::optional<std::string> body = std::nullopt, bool end_stream = true);

  void reset(int32_t id);

  // Exchanges frames until every stream has closed; false when the server
  // ended the connection first or `patience` ran out.
  bool run(std::chrono::seconds patience = std::chrono::seconds(30));

  // Exchanges frames until `done()` holds (checked at least every 10 ms).
  bool run_until(const std::function<bool()>& done, std::chrono::seconds patience = std::chrono::seconds(30));

  std::map<int32_t, Result> results;

 private:
  struct Upload {
    std::string data;
    size_t sent;
    bool end;
  };
  uint16_t port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::list<Upload> uploads_;  // stable addresses for the data providers
};

}  // namespace testsupport
