#include "server/http2.h"

#include <nghttp2/nghttp2.h>

#include "base/c_handle.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/runtime.h"

namespace qorl::http2 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr uint32_t MAX_CONCURRENT_STREAMS = 100;
// Request header fields of one stream, counted as HPACK does (name + value +
// 32 each); more resets the stream.
constexpr size_t MAX_HEADER_LIST = 64 * 1024;
// The writer gathers frames up to this much before one write, and asks for
// more only when that write is done: the bound on what a connection buffers.
constexpr size_t WRITE_BATCH = 64 * 1024;
constexpr size_t READ_CHUNK = 16 * 1024;
// What a client may send of one request body before the route takes any of
// it (the bound on what an unread body holds), and the piece a streamed
// body is handed over in once that much has come: half the window, so the
// client keeps sending while a piece is written.
constexpr uint32_t STREAM_WINDOW = 256 * 1024;
constexpr size_t BODY_PIECE = STREAM_WINDOW / 2;
// A connection that is closing (GOAWAY queued) gets this long, at most, to
// flush before the stream is closed under it.
constexpr std::chrono::milliseconds CLOSE_GRACE{5000};

using SessionPtr = std::unique_ptr<nghttp2_session, Free<nghttp2_session_del>>;
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, Free<nghttp2_session_callbacks_del>>;
using OptionPtr = std::unique_ptr<nghttp2_option, Free<nghttp2_option_del>>;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fields that describe an HTTP/1.1 connection and are malformed in HTTP/2.
// content-length is ours to set from the body.
bool dropped_response_field(std::string_view lower) {
  for (std::string_view f : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
                             "content-length"}) {
    if (lower == f) return true;
  }
  return false;
}

// HTTP/2 may split the cookie header into one field per cookie; the routes
// read it as one HTTP/1.1 header, so join them again with "; ".
void join_cookies(http::Headers& headers) {
  auto first = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return http::iequals(h.first, "cookie"); });
  if (first == headers.end()) return;
  for (auto it = std::next(first); it != headers.end(); ++it) {
    if (http::iequals(it->first, "cookie")) {
      first->second += "; ";
      first->second += it->second;
      it->first.clear();
    }
  }
  std::erase_if(headers, [](const auto& h) { return h.first.empty(); });
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

struct Stream {
  explicit Stream(int32_t id) : id(id) {}
  const int32_t id;
  http::Request request;  // filled while the header block arrives, then handed to the handler
  size_t header_bytes = 0;
  bool headers_done = false;
  bool closed = false;
  // The handler runs; the signal abandons it when the stream is reset or
  // the connection ends before it has answered.
  bool handling = false;
  asio::cancellation_signal abandon;

  // The request body. Received bytes are given back to the peer's stream
  // window (`unconsumed`) only once a reader with a limit takes them, so an
  // unread body waits in at most one window.
  bool expects_body = false;
  bool body_complete = false;  // END_STREAM received
  bool body_taken = false;     // read_all was called
  bool body_refused = false;   // over the limit: later DATA is dropped
  bool streaming = false;      // read piece by piece with next()
  std::optional<size_t> limit;
  std::string body;
  size_t unconsumed = 0;
  std::optional<asio::steady_timer> body_wait;  // a read_all waiting for more

  // The response; its body is sent from `response.body`, kept alive by its
  // owner, or taken chunk by chunk from `response.source`.
  http::Response response;
  size_t sent = 0;
  std::string chunk;      // the source's chunk being sent; `sent` counts into it
  uint64_t streamed = 0;  // bytes the source gave so far
  bool fetching = false;  // a chunk is being asked for
  bool source_done = false;
  bool source_failed = false;
};

class Connection;

class StreamBody final : public http::BodyReader {
 public:
  StreamBody(std::weak_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  asio::awaitable<std::optional<std::string>> read_all(size_t limit) override;
  asio::awaitable<std::optional<std::string>> next(std::chrono::milliseconds idle) override;

 private:
  // Weak: the connection owns the stream, which must not own it back.
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<Stream> stream_;
};

// One HTTP/2 connection. Everything here runs on `strand_` (see http2.h).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor strand, Io io, http::Handler handler, std::chrono::milliseconds idle_timeout)
      : strand_(std::move(strand)),
        io_(std::move(io)),
        handler_(std::move(handler)),
        idle_timeout_(idle_timeout),
        wake_(strand_),
        watch_(strand_),
        idle_since_(Clock::now()) {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) throw std::bad_alloc();
    CallbacksPtr callbacks(cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Connection::on_frame_send);
    nghttp2_session_callbacks_set_error_callback2(cbs, &Connection::on_error);

    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) throw std::bad_alloc();
    OptionPtr option(opt);
    // Window updates are ours: a body nobody reads must not keep flowing in.
    nghttp2_option_set_no_auto_window_update(opt, 1);

    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new2(&session, cbs, this, opt) != 0) throw std::bad_alloc();
    session_.reset(session);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run(std::string received) {
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(MAX_HEADER_LIST)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW},
    };
    if (int rv = nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)); rv != 0) {
      QLOG(err, "qorl::http2", "cannot start an HTTP/2 session: {}", nghttp2_strerror(rv));
      finish();
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (reader(std::move(received)) && writer() && watchdog());
    finish();
    // The stream's closures may refer to the caller's socket, which the
    // caller is free to drop once serve() returns.
    io_ = Io{};
  }

  asio::awaitable<std::optional<std::string>> read_body(std::shared_ptr<Stream> s, size_t limit) {
    if (s->body_taken) co_return std::nullopt;
    s->body_taken = true;
    s->limit = limit;
    for (;;) {
      if (s->body.size() > limit) {
        refuse_body(*s);
        co_return std::nullopt;
      }
      if (s->body_complete) co_return std::move(s->body);
      if (s->closed || closed_) co_return std::nullopt;
      if (s->unconsumed > 0) {
        nghttp2_session_consume_stream(session_.get(), s->id, s->unconsumed);
        s->unconsumed = 0;
        wake_writer();
      }
      s->body_wait.emplace(strand_, Clock::time_point::max());
      co_await s->body_wait->async_wait(use_tuple);
      s->body_wait.reset();
    }
  }

  // The body's next piece. The peer's window reopens only by what is
  // handed over, so an upload arrives no faster than it is written.
  asio::awaitable<std::optional<std::string>> read_piece(std::shared_ptr<Stream> s, std::chrono::milliseconds idle) {
    if (s->limit) co_return std::nullopt;
    s->body_taken = true;
    s->streaming = true;
    for (;;) {
      const bool ended = s->body_complete || s->closed || closed_;
      // Half the window in force (the initial one until the peer takes our
      // settings), so a piece always fits what the peer may send.
      const int32_t window = ended ? 0 : nghttp2_session_get_stream_effective_local_window_size(session_.get(), s->id);
      const size_t piece_size = std::min(BODY_PIECE, static_cast<size_t>(std::max(window, 2)) / 2);
      if (s->body.size() >= piece_size || (ended && !s->body.empty())) {
        std::string piece = std::exchange(s->body, std::string());
        if (s->unconsumed > 0 && !s->closed && !closed_) {
          nghttp2_session_consume_stream(session_.get(), s->id, s->unconsumed);
          s->unconsumed = 0;
          wake_writer();
        }
        co_return piece;
      }
      if (s->body_complete) co_return std::string();
      if (s->closed || closed_) co_return std::nullopt;
      s->body_wait.emplace(strand_, Clock::now() + idle);
      auto [ec] = co_await s->body_wait->async_wait(use_tuple);
      s->body_wait.reset();
      // The timer ran out, rather than being woken by data or the end.
      if (!ec && !s->body_complete && !s->closed && !closed_) {
        QLOG(debug, "qorl::http2", "stream {}: request body idle for {} ms", s->id, idle.count());
        co_return std::nullopt;
      }
    }
  }

 private:
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  // nghttp2 is C: an exception must not unwind through it. It is kept and
  // rethrown once nghttp2 has returned.
  template <class F>
  static auto guarded(void* user_data, F&& f) -> decltype(f(self(user_data))) {
    Connection& c = self(user_data);
    try {
      return f(c);
    } catch (...) {
      c.failure_ = std::current_exception();
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  void rethrow_failure() {
    if (failure_) {
      finish();
      std::rethrow_exception(std::exchange(failure_, nullptr));
    }
  }

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded(user_data, [&](Connection& c) {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        c.streams_.emplace(frame->hd.stream_id, std::make_shared<Stream>(frame->hd.stream_id));
      }
      return 0;
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    return guarded(user_data, [&](Connection& c) {
      // Trailers carry nothing a route reads.
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      Stream* s = c.find(frame->hd.stream_id);
      if (!s) return 0;
      s->header_bytes += namelen + valuelen + 32;
      if (s->header_bytes > MAX_HEADER_LIST) {
        QLOG(debug, "qorl::http2", "stream {}: request header fields over {} bytes", s->id, MAX_HEADER_LIST);
        return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
      }
      std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      http::Request& req = s->request;
      if (n == ":method") {
        req.method = v;
      } else if (n == ":path") {
        req.target = v;
      } else if (n == ":authority") {
        req.authority = v;
      } else if (!n.starts_with(':')) {
        req.headers.emplace_back(n, v);
      }
      return 0;
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded(user_data, [&](Connection& c) {
      Stream* s = c.find(frame->hd.stream_id);
      if (!s) return 0;
      const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        s->headers_done = true;
        s->expects_body = !end;
        s->body_complete = end;
        ++c.active_;
        c.idle_since_ = Clock::now();
        // Handlers start once nghttp2 has returned: they may touch the session.
        c.ready_.push_back(c.streams_.at(s->id));
        return 0;
      }
      if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end) {
        s->body_complete = true;
        c.body_changed(*s);
      }
      return 0;
    });
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user_data) {
    return guarded(user_data, [&](Connection& c) {
      // The connection window always flows: what a stream may hold unread is
      // bounded by its own window, and one unread body must not stall the others.
      nghttp2_session_consume_connection(session, len);
      Stream* s = c.find(stream_id);
      if (!s || s->body_refused) return 0;
      s->body.append(reinterpret_cast<const char*>(data), len);
      if (!s->limit) {
        s->unconsumed += len;
        if (s->streaming) c.body_changed(*s);
      } else if (s->body.size() > *s->limit) {
        c.body_changed(*s);
      } else {
        nghttp2_session_consume_stream(session, stream_id, len);
      }
      return 0;
    });
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    return guarded(user_data, [&](Connection& c) {
      auto it = c.streams_.find(stream_id);
      if (it == c.streams_.end()) return 0;
      std::shared_ptr<Stream> s = std::move(it->second);
      c.streams_.erase(it);
      s->closed = true;
      if (s->handling) c.abandon(s);
      if (s->headers_done && --c.active_ == 0) {
        c.idle_since_ = Clock::now();
        c.watch_.cancel();
      }
      c.body_changed(*s);
      return 0;
    });
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    return guarded(user_data, [&](Connection& c) {
      // Our response is complete while the request body is still coming (a
      // body refused or left unread): ask the peer to stop sending, without
      // error. Done after mem_send returns, outside nghttp2.
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
          nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
        c.to_reset_.push_back(frame->hd.stream_id);
      }
      return 0;
    });
  }

  static int on_error(nghttp2_session*, int code, const char* msg, size_t len, void*) {
    QLOG(debug, "qorl::http2", "session error {}: {}", code, std::string_view(msg, len));
    return 0;
  }

  static ssize_t read_response(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                               nghttp2_data_source* source, void* user_data) {
    Stream& s = *static_cast<Stream*>(source->ptr);
    if (s.response.source) {
      return guarded(user_data, [&](Connection& c) { return c.read_streamed(s, buf, length, data_flags); });
    }
    std::string_view body = s.response.body;
    size_t n = std::min(length, body.size() - s.sent);
    std::memcpy(buf, body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // DATA from a streamed body: what is left of the current chunk; else the
  // stream waits (deferred) while the next chunk is fetched. A failed source,
  // or one whose bytes do not match the announced length, resets the stream.
  ssize_t read_streamed(Stream& s, uint8_t* buf, size_t length, uint32_t* data_flags) {
    if (s.sent < s.chunk.size()) {
      size_t n = std::min(length, s.chunk.size() - s.sent);
      std::memcpy(buf, s.chunk.data() + s.sent, n);
      s.sent += n;
      return static_cast<ssize_t>(n);
    }
    if (s.source_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s.source_done) {
      if (s.response.length && s.streamed != *s.response.length) {
        QLOG(debug, "qorl::http2", "stream {}: a streamed body ended at {} of its {} bytes", s.id, s.streamed,
             *s.response.length);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    if (!s.fetching) {
      s.fetching = true;
      rt::spawn(strand_, fetch_chunk(shared_from_this(), streams_.at(s.id)));
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  static asio::awaitable<void> fetch_chunk(std::shared_ptr<Connection> self, std::shared_ptr<Stream> s) {
    // Spawned inside nghttp2's read callback, on the same strand, a coroutine
    // starts at once: out of it first, or a chunk that is ready at once would
    // be resumed before nghttp2 marked the stream deferred, and it would stay so.
    co_await asio::post(self->strand_, asio::use_awaitable);
    std::shared_ptr<http::BodySource> source = s->response.source;
    std::optional<std::string> chunk = co_await source->next();
    s->fetching = false;
    if (self->closed_ || s->closed) co_return;
    const std::optional<uint64_t>& length = s->response.length;
    if (!chunk) {
      s->source_failed = true;
    } else if (chunk->empty()) {
      s->source_done = true;
    } else if (length && chunk->size() > *length - s->streamed) {
      QLOG(debug, "qorl::http2", "stream {}: a streamed body passed its length of {} bytes", s->id, *length);
      s->source_failed = true;
    } else {
      s->streamed += chunk->size();
      s->chunk = std::move(*chunk);
      s->sent = 0;
    }
    nghttp2_session_resume_data(self->session_.get(), s->id);
    self->wake_writer();
  }

  void body_changed(Stream& s) {
    if (s.body_wait) s.body_wait->cancel();
  }

  void refuse_body(Stream& s) {
    QLOG(debug, "qorl::http2", "stream {}: request body over {} bytes", s.id, *s.limit);
    // The peer gets no more window for this stream, so it stalls; the
    // route's answer (a 413) still goes out, and then the stream is reset.
    s.body_refused = true;
    s.body = std::string();
  }

  void wake_writer() { wake_.cancel(); }

  // Called after each nghttp2_session_mem_recv: starts the handlers of the
  // requests whose header blocks completed.
  void start_ready() {
    for (auto& s : std::exchange(ready_, {})) {
      if (s->closed || closed_ || close_by_) continue;
      // A peer that resets streams while their handlers still run could
      // otherwise pile up handlers beyond the stream limit.
      if (running_ >= MAX_CONCURRENT_STREAMS) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
        continue;
      }
      http::Request req = std::move(s->request);
      join_cookies(req.headers);
      if (s->expects_body) req.body = std::make_shared<StreamBody>(weak_from_this(), s);
      ++running_;
      s->handling = true;
      const bool head = req.method == "HEAD";
      http::start_handler(strand_, handler_, std::move(req), s->abandon.slot(),
                          [self = shared_from_this(), s, head](std::optional<http::Response> response) {
                            --self->running_;
                            s->handling = false;
                            if (!response) {
                              QLOG(debug, "qorl::http2", "stream {}: the request was abandoned", s->id);
                              return;
                            }
                            self->respond(s, std::move(*response), head);
                          });
    }
  }

  // Cancels a running handler whose stream or connection is gone. Posted:
  // this may be called from inside nghttp2, and the handler's waits must
  // not complete under it.
  void abandon(const std::shared_ptr<Stream>& s) {
    asio::post(strand_, [s] { s->abandon.emit(asio::cancellation_type::terminal); });
  }

  void respond(const std::shared_ptr<Stream>& s, http::Response response, bool head) {
    if (closed_ || s->closed) {
      QLOG(debug, "qorl::http2", "stream {} ended before its response", s->id);
      return;
    }
    if (response.upgrade || response.status == 101) {
      QLOG(warn, "qorl::http2", "stream {}: a protocol upgrade needs HTTP/1.1; answering 400", s->id);
      response = http::Response{};
      response.status = 400;
    } else if (response.status < 200 || response.status > 999) {
      QLOG(err, "qorl::http2", "stream {}: status {} cannot answer a request; answering 500", s->id, response.status);
      response = http::Response{};
      response.status = 500;
    }
    s->response = std::move(response);
    const http::Response& r = s->response;
    const bool bodiless_status = r.status == 204 || r.status == 304;

    const std::string status = std::to_string(r.status);
    const std::optional<uint64_t> body_length = r.source ? r.length : std::optional<uint64_t>(r.body.size());
    const std::string length = body_length ? std::to_string(*body_length) : std::string();
    std::vector<std::string> names;
    names.reserve(r.headers.size());  // no reallocation: the fields point into it
    std::vector<nghttp2_nv> fields;
    fields.reserve(r.headers.size() + 2);
    fields.push_back(field(":status", status));
    for (const auto& [name, value] : r.headers) {
      std::string lower = ascii_lower(name);
      if (dropped_response_field(lower)) continue;
      if (!nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(lower.data()), lower.size()) ||
          !nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(value.data()), value.size())) {
        QLOG(warn, "qorl::http2", "stream {}: dropping the invalid response header field {:?}", s->id, name);
        continue;
      }
      names.push_back(std::move(lower));
      fields.push_back(field(names.back(), value));
    }
    if (!bodiless_status && body_length) fields.push_back(field("content-length", length));

    const bool send_body = !head && !bodiless_status && (r.source || !r.body.empty());
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();  // the stream outlives its DATA: nghttp2 reads no more once it closes
    provider.read_callback = &Connection::read_response;
    int rv = nghttp2_submit_response(session_.get(), s->id, fields.data(), fields.size(), send_body ? &provider : nullptr);
    if (rv != 0) {
      QLOG(err, "qorl::http2", "stream {}: cannot send the response: {}", s->id, nghttp2_strerror(rv));
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    }
    wake_writer();
  }

  // Queues GOAWAY; the writer ends the connection once it is out.
  void begin_close(uint32_t code) {
    nghttp2_session_terminate_session(session_.get(), code);
    closing();
  }

  // From here the connection gets CLOSE_GRACE to flush.
  void closing() {
    if (close_by_) return;
    close_by_ = Clock::now() + std::min<std::chrono::milliseconds>(CLOSE_GRACE, idle_timeout_);
    watch_.cancel();
    wake_writer();
  }

  // Ends the connection at once: closes the stream and wakes every waiter so
  // the reader, the writer, the watchdog and body readers all return.
  void finish() {
    if (closed_) return;
    closed_ = true;
    if (io_.close) io_.close();
    wake_.cancel();
    watch_.cancel();
    for (auto& [id, s] : streams_) {
      body_changed(*s);
      if (s->handling) abandon(s);
    }
  }

  void feed(const char* data, size_t n) {
    // After GOAWAY nghttp2 wants nothing more; what the peer still sends is dropped.
    if (closed_ || !nghttp2_session_want_read(session_.get())) return;
    ssize_t rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(data), n);
    rethrow_failure();
    if (rv < 0) {
      QLOG(debug, "qorl::http2", "ending the connection: {}", nghttp2_strerror(static_cast<int>(rv)));
      begin_close(NGHTTP2_PROTOCOL_ERROR);
    } else if (!nghttp2_session_want_read(session_.get())) {
      closing();  // nghttp2 queued GOAWAY for a protocol error
    }
    start_ready();
    wake_writer();
  }

  asio::awaitable<void> reader(std::string received) {
    feed(received.data(), received.size());
    received = std::string();
    std::vector<char> buf(READ_CHUNK);
    while (!closed_) {
      auto [ec, n] = co_await io_.read_some(asio::buffer(buf));
      if (closed_) break;
      if (ec) {
        QLOG(debug, "qorl::http2", "connection ended by the peer: {}", ec.message());
        finish();
        break;
      }
      feed(buf.data(), n);
    }
  }

  asio::awaitable<void> writer() {
    std::string out;
    while (!closed_) {
      out.clear();
      while (out.size() < WRITE_BATCH) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        rethrow_failure();
        const bool resets = !to_reset_.empty();
        for (int32_t id : std::exchange(to_reset_, {})) {
          nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
        }
        if (n < 0) {
          QLOG(err, "qorl::http2", "HTTP/2 session failed: {}", nghttp2_strerror(static_cast<int>(n)));
          finish();
          co_return;
        }
        if (n == 0 && !resets) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (!out.empty()) {
        if (auto ec = co_await io_.write(asio::buffer(out)); ec) {
          if (!closed_) QLOG(debug, "qorl::http2", "write failed: {}", ec.message());
          finish();
          co_return;
        }
        continue;
      }
      if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) {
        finish();  // GOAWAY is out, or both sides are done
        co_return;
      }
      // Woken by new input, a response, a granted window or the end.
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(use_tuple);
    }
  }

  asio::awaitable<void> watchdog() {
    while (!closed_) {
      const auto now = Clock::now();
      if (close_by_) {
        if (now >= *close_by_) {
          QLOG(debug, "qorl::http2", "closing a connection that did not finish closing in time");
          finish();
          co_return;
        }
        watch_.expires_at(*close_by_);
      } else if (active_ == 0) {
        const auto deadline = idle_since_ + idle_timeout_;
        if (now >= deadline) {
          QLOG(debug, "qorl::http2", "closing an idle connection");
          begin_close(NGHTTP2_NO_ERROR);
          continue;
        }
        watch_.expires_at(deadline);
      } else {
        watch_.expires_at(Clock::time_point::max());
      }
      co_await watch_.async_wait(use_tuple);
    }
  }

  asio::any_io_executor strand_;
  Io io_;
  http::Handler handler_;
  std::chrono::milliseconds idle_timeout_;
  SessionPtr session_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;  // open request streams
  std::vector<std::shared_ptr<Stream>> ready_;          // header blocks completed during the last input
  std::vector<int32_t> to_reset_;                       // answered streams whose request is still open
  asio::steady_timer wake_;                             // the writer's wake-up
  asio::steady_timer watch_;                            // the watchdog's wake-up
  size_t active_ = 0;   // streams with complete request headers, not yet closed
  size_t running_ = 0;  // handlers not yet returned
  Clock::time_point idle_since_;
  std::optional<Clock::time_point> close_by_;
  bool closed_ = false;
  std::exception_ptr failure_;
};

asio::awaitable<std::optional<std::string>> StreamBody::read_all(size_t limit) {
  auto connection = connection_.lock();
  if (!connection) co_return std::nullopt;
  co_return co_await connection->read_body(stream_, limit);
}

asio::awaitable<std::optional<std::string>> StreamBody::next(std::chrono::milliseconds idle) {
  auto connection = connection_.lock();
  if (!connection) co_return std::nullopt;
  co_return co_await connection->read_piece(stream_, idle);
}

}  // namespace

asio::awaitable<void> serve(Io io, std::string received, http::Handler handler, std::chrono::milliseconds idle_timeout) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto connection =
      std::make_shared<Connection>(asio::any_io_executor(strand), std::move(io), std::move(handler), idle_timeout);
  co_await asio::co_spawn(strand, connection->run(std::move(received)), asio::use_awaitable);
}

}  // namespace qorl::http2
