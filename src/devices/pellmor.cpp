#include "devices/pellmor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "devices/http_client.h"
#include "devices/tasks.h"

namespace kavro::devices::pellmor {
namespace {

using json = nlohmann::json;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;
constexpr auto as_values = asio::as_tuple(asio::use_awaitable);

// The acquire exchange's own limit, beside the client's connect time-out.
constexpr std::chrono::milliseconds ACQUIRE_LIMIT{30000};

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string size_text(size_t bytes) {
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The words of a line split at Unicode white space; the line is valid UTF-8.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, word = std::string_view::npos;
  while (i < line.size()) {
    const auto lead = static_cast<unsigned char>(line[i]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view ch = line.substr(i, len);
    const bool space = qorl::text::trim_unicode(ch).empty();
    if (space && word != std::string_view::npos) {
      out.push_back(line.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = i;
    }
    i += len;
  }
  if (word != std::string_view::npos) out.push_back(line.substr(word));
  return out;
}

void set_nodelay(tcp::socket& s, error_code& ec) { s.set_option(tcp::no_delay(true), ec); }

// Writes `data` whole; the error, if any.
asio::awaitable<error_code> write_all(tcp::socket& to, std::string_view data) {
  auto wrote = asio::async_write(to, asio::buffer(data), as_values);
  auto [ec, n] = co_await std::move(wrote);
  co_return ec;
}

// One direction of a relayed stream: `pending` first, then whatever `from`
// gives, to `to`, in 8 KiB pieces. At the end of `from` writing on `to` is
// shut down and the other direction goes on; an error ends both directions.
asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to, std::string pending) {
  error_code ec;
  if (!pending.empty()) ec = co_await write_all(to, pending);
  std::array<char, READ_BUFFER> buf;
  while (!ec) {
    auto read = from.async_read_some(asio::buffer(buf), as_values);
    auto [rec, n] = co_await std::move(read);
    if (rec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      if (!ec) co_return;
      break;
    }
    if (rec) {
      ec = rec;
      break;
    }
    ec = co_await write_all(to, std::string_view(buf.data(), n));
  }
  // Both coroutines of a stream run on one strand, so the other one is
  // suspended in an operation on these sockets, or done.
  error_code ignored;
  from.cancel(ignored);
  to.cancel(ignored);
}

}  // namespace

std::variant<AcquireResponse, std::string> read_acquire_response(std::string_view body) {
  std::optional<std::string> repeated;
  std::set<std::string> keys;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Only the record's own keys are checked; values it skips may repeat theirs.
    if (event == json::parse_event_t::key && depth == 1) {
      auto key = parsed.get<std::string>();
      if (!keys.insert(key).second && !repeated) repeated = key;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(body.begin(), body.end(), watch);
  } catch (const json::exception& e) {
    return std::string(e.what());
  }
  if (repeated) return "duplicate field `" + *repeated + "`";
  if (!value.is_object()) return std::string("invalid type: expected an object");

  AcquireResponse out;
  const auto text = [&](const char* key, std::string& to) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end()) return "missing field `" + std::string(key) + "`";
    if (!it->is_string()) return "invalid type for `" + std::string(key) + "`: expected a string";
    to = it->get<std::string>();
    return std::nullopt;
  };
  const auto text_or_null = [&](const char* key, std::optional<std::string>& to) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return "invalid type for `" + std::string(key) + "`: expected a string or null";
    to = it->get<std::string>();
    return std::nullopt;
  };
  if (auto e = text("token", out.token)) return *e;
  if (auto e = text("hostname", out.hostname)) return *e;
  auto port = value.find("control_port");
  if (port == value.end()) return std::string("missing field `control_port`");
  const bool in_range = (port->is_number_unsigned() && port->get<uint64_t>() <= 65535) ||
                        (port->is_number_integer() && port->get<int64_t>() >= 0 && port->get<int64_t>() <= 65535);
  if (!in_range) return "invalid value for `control_port`: " + port->dump() + ", expected an integer in 0..65535";
  out.control_port = static_cast<uint16_t>(port->get<int64_t>());
  if (auto e = text_or_null("url", out.url)) return *e;
  if (auto e = text_or_null("scheme", out.scheme)) return *e;
  return out;
}

std::string acquire_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/acquire?mode=http";
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    char esc[16];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u{%x}", static_cast<unsigned>(c));
      out += esc;
      continue;
    }
    // C1 control characters (U+0080..U+009F) arrive as C2 80..C2 9F.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(esc, sizeof esc, "\\u{%x}", static_cast<unsigned>(next));
      out += esc;
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out + "\"";
}

asio::awaitable<std::variant<std::string, Error>> BufferedStream::read_line(size_t limit) {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      auto read = socket_.async_read_some(asio::buffer(buffer_), as_values);
      auto [ec, n] = co_await std::move(read);
      if (ec == asio::error::eof) break;
      if (ec) co_return Error::message(ec.message());
      start_ = 0;
      end_ = n;
    }
    const char* from = buffer_.data() + start_;
    const char* stop = buffer_.data() + end_;
    const char* found = std::find(from, stop, '\n');
    const size_t take = static_cast<size_t>(found - from) + (found != stop ? 1 : 0);
    if (line.size() + take > limit) {
      co_return Error::message("Pellmor sent a line longer than " + size_text(limit));
    }
    line.append(from, take);
    start_ += take;
    if (line.ends_with('\n')) break;
  }
  if (!qorl::text::is_valid_utf8(line)) co_return Error::message("Pellmor sent a line that is not valid UTF-8");
  co_return line;
}

std::string BufferedStream::take_buffered() {
  std::string out(buffer_.data() + start_, end_ - start_);
  start_ = end_ = 0;
  return out;
}

asio::awaitable<std::variant<tcp::socket, Error>> connect(Endpoint relay, Limits limits) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, limits.connect);
  bool timed_out = false;

  auto attempt = [&]() -> asio::awaitable<error_code> {
    auto resolving = resolver.async_resolve(relay.host, std::to_string(relay.port), as_values);
    auto [ec, found] = co_await std::move(resolving);
    if (ec) co_return ec;
    auto connecting = asio::async_connect(socket, found, as_values);
    auto [cec, at] = co_await std::move(connecting);
    co_return cec;
  };
  // The resolver does not answer a cancelled wait, so the deadline cancels
  // it (and the connection attempt) itself.
  auto deadline = [&]() -> asio::awaitable<void> {
    auto waited = timer.async_wait(as_values);
    auto [ec] = co_await std::move(waited);
    if (ec) co_return;
    timed_out = true;
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  };
  auto attempting = attempt();
  auto expiring = deadline();
  auto first = co_await (std::move(attempting) || std::move(expiring));
  if (timed_out) {
    co_return Error::message("no connection within " + seconds_text(limits.connect))
        .context("Timed out connecting to Pellmor");
  }
  if (first.index() == 0 && std::get<0>(first)) {
    co_return Error::message(std::get<0>(first).message()).context("Could not connect to Pellmor");
  }
  error_code ec;
  set_nodelay(socket, ec);
  if (ec) co_return Error::message(ec.message());
  co_return std::move(socket);
}

asio::awaitable<std::optional<Error>> handshake(BufferedStream& relay, std::string line, Limits limits) {
  if (auto ec = co_await write_all(relay.socket(), line)) co_return Error::message(ec.message());
  // Bounded: see Limits::reply.
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.reply);
  auto reading = relay.read_line(limits.line);
  auto waiting = timer.async_wait(as_values);
  // The race's result holds the read's alternatives (line or error) and the
  // timer's.
  auto first = co_await (std::move(reading) || std::move(waiting));
  if (std::holds_alternative<std::tuple<error_code>>(first)) {
    co_return Error::message("Pellmor replied nothing within " + seconds_text(limits.reply));
  }
  if (auto* failed = std::get_if<Error>(&first)) co_return std::move(*failed);
  const std::string_view trimmed = qorl::text::trim_unicode(std::get<std::string>(first));
  if (trimmed == "OK") co_return std::nullopt;
  co_return Error::message("Pellmor replied " + quote(trimmed));
}

asio::awaitable<void> forward(Endpoint relay, std::string data_line, uint16_t local_port, Limits limits) {
  auto connected = connect(std::move(relay), limits);
  auto got = co_await std::move(connected);
  if (!std::holds_alternative<tcp::socket>(got)) co_return;
  BufferedStream remote(std::move(std::get<tcp::socket>(got)));
  auto greeting = handshake(remote, std::move(data_line), limits);
  if (auto failed = co_await std::move(greeting)) co_return;

  // Only now, after the relay's "OK", does the child see a connection.
  tcp::socket local(co_await asio::this_coro::executor);
  auto reaching = local.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), local_port), as_values);
  auto [ec] = co_await std::move(reaching);
  if (ec) co_return;
  set_nodelay(local, ec);
  if (ec) co_return;

  // Bytes the relay sent after its "OK" go to the child first.
  auto up = copy(remote.socket(), local, remote.take_buffered());
  auto down = copy(local, remote.socket(), {});
  co_await (std::move(up) && std::move(down));
}

asio::awaitable<std::variant<Tunnel, Error>> Tunnel::open(std::shared_ptr<HttpClient> http, std::string relay_url,
                                                          std::optional<std::string> token, Limits limits) {
  HttpRequest request;
  request.method = "POST";
  request.url = acquire_url(relay_url);
  request.bearer = std::move(token);
  request.content_type = "application/json";
  request.timeout = ACQUIRE_LIMIT;
  auto sent = http->send(std::move(request));
  auto reply = co_await std::move(sent);
  if (auto* failed = std::get_if<Error>(&reply)) co_return std::move(*failed).context("Could not reach Pellmor");
  const HttpReply& r = std::get<HttpReply>(reply);
  if (!is_success(r.status)) {
    const std::string body = qorl::text::lossy_utf8(r.body);
    co_return Error::message("Pellmor refused the tunnel with HTTP " + std::to_string(r.status) + ": " +
                             std::string(qorl::text::trim_unicode(body)));
  }
  auto read = read_acquire_response(r.body);
  if (auto* why = std::get_if<std::string>(&read)) {
    co_return Error::message(*why).context("error decoding response body").context("Pellmor sent an invalid response");
  }
  AcquireResponse acquired = std::get<AcquireResponse>(std::move(read));
  if (!acquired.url || acquired.url->empty()) co_return Error::message("Pellmor did not return a tunnel URL");
  const std::string scheme = acquired.scheme && !acquired.scheme->empty() ? *acquired.scheme : "http";

  Endpoint relay{acquired.hostname, acquired.control_port};
  auto connected = connect(relay, limits);
  auto got = co_await std::move(connected);
  if (auto* failed = std::get_if<Error>(&got)) co_return std::move(*failed);
  BufferedStream control(std::move(std::get<tcp::socket>(got)));
  auto registering = handshake(control, "REGISTER " + acquired.token + "\n", limits);
  if (auto failed = co_await std::move(registering)) {
    co_return std::move(*failed).context("Pellmor did not register the tunnel");  // closes the connection
  }
  co_return Tunnel{std::move(control), scheme + "://" + *acquired.url, std::move(acquired.token), std::move(relay),
                   limits};
}

asio::awaitable<void> Tunnel::serve(Tunnel tunnel, uint16_t local_port) {
  // Each relay gets a strand of its own on the pool, not one inside ours.
  auto ex = co_await asio::this_coro::executor;
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) ex = strand->get_inner_executor();
  // However serving ends, cancelled included, the set goes with it and
  // aborts the relays still running.
  TaskSet relays(ex);

  for (;;) {
    auto reading = tunnel.control.read_line(tunnel.limits.line);
    auto got = co_await std::move(reading);
    const auto* line = std::get_if<std::string>(&got);
    if (!line || line->empty()) break;  // error or end of stream
    relays.reap();
    const auto w = words(*line);
    if (w.size() < 2 || w[0] != "OPEN") continue;
    std::string data_line = "DATA " + tunnel.token + " " + std::string(w[1]) + "\n";
    relays.spawn([relay = tunnel.relay, data_line = std::move(data_line), local_port, limits = tunnel.limits] {
      return forward(relay, data_line, local_port, limits);
    });
  }
}

}  // namespace kavro::devices::pellmor
