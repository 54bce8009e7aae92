#include "support/http_clients.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/write.hpp>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string pattern(size_t n, size_t from) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) {
    const size_t i = from + k;
    s[k] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  return s;
}

Reply parse_reply(const std::string& out) {
  Reply r;
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = out.substr(0, end);
  r.body = out.substr(end + 4);
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (first) {
      r.status = line.substr(0, line.find_last_not_of(' ') + 1);  // curl ends it with a space
      first = false;
    } else {
      r.headers.push_back(line);
    }
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  return r;
}

std::optional<std::string> header_value(const Reply& r, std::string_view name) {
  for (const auto& h : r.headers) {
    const size_t colon = h.find(':');
    if (colon != name.size() || ::strncasecmp(h.data(), name.data(), name.size()) != 0) continue;
    const size_t value = h.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? std::string() : h.substr(value);
  }
  return std::nullopt;
}

H2Client::H2Client(uint16_t port) : port_(port), socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket_.set_option(tcp::no_delay(true));
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* self) {
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
          static_cast<H2Client*>(self)->results[frame->hd.stream_id].status.assign(
              reinterpret_cast<const char*>(value), valuelen);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
        static_cast<H2Client*>(self)->results[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      static_cast<H2Client*>(self)->results[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    }
    return 0;
  });
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t, void* self) {
    static_cast<H2Client*>(self)->results[id].closed = true;
    return 0;
  });
  nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

int32_t H2Client::request(const std::string& method, const std::string& path, const Fields& extra,
                          std::optional<std::string> body, bool end_stream) {
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  Fields fields{{":method", method}, {":scheme", "http"}, {":authority", authority}, {":path", path}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  if (body) {
    uploads_.push_back(Upload{std::move(*body), 0, end_stream});
    provider.source.ptr = &uploads_.back();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto& up = *static_cast<Upload*>(source->ptr);
      if (up.sent == up.data.size() && !up.end) return NGHTTP2_ERR_DEFERRED;
      size_t n = std::min(length, up.data.size() - up.sent);
      std::memcpy(buf, up.data.data() + up.sent, n);
      up.sent += n;
      if (up.sent == up.data.size() && up.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
  }
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
  results[id];
  return id;
}

void H2Client::reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

bool H2Client::run(std::chrono::seconds patience) {
  return run_until(
      [&] { return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.second.closed; }); },
      patience);
}

bool H2Client::run_until(const std::function<bool()>& done, std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      asio::write(socket_, asio::buffer(data, static_cast<size_t>(n)));
    }
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
      return false;
    }
  }
}

}  // namespace testsupport
