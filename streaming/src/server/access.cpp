#include "server/access.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace qorl::access {
namespace {

void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string lowered(std::string_view s) {
  std::string out(s);
  lower_ascii(out);
  return out;
}

// An optional "+" then decimal digits only; anything else, an empty text or a
// number beyond 16 bits is port 0 (so it matches no real port).
uint16_t parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return port;
}

struct Scheme {
  std::string_view name;
  uint16_t default_port;
};

// The scheme of an origin and what follows "://", for the web schemes only.
std::optional<std::pair<Scheme, std::string_view>> split_scheme(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, sep);
  uint16_t port = 0;
  if (scheme == "ws" || scheme == "http") {
    port = 80;
  } else if (scheme == "wss" || scheme == "https") {
    port = 443;
  } else {
    return std::nullopt;
  }
  return std::pair{Scheme{scheme, port}, text.substr(sep + 3)};
}

bool is_ip_literal(const std::string& h) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(h, ec);
  return !ec;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool host_allowed(const std::vector<std::string>& hosts, const std::string& h) {
  // Addresses and localhost names cannot be pointed at the server by someone
  // else's DNS, so they are always safe to answer for.
  if (is_ip_literal(h)) return true;
  if (h == "localhost" || ends_with(h, ".localhost")) return true;
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& e) {
    if (e == "*" || e == h) return true;
    // ".example.com" covers the domain itself and every name below it.
    return e.starts_with('.') && (h == std::string_view(e).substr(1) || ends_with(h, e));
  });
}

// h between double quotes, so an odd host (spaces, quotes) reads unambiguously.
std::string quoted(std::string_view h) {
  std::string out = "\"";
  for (char c : h) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> normalise_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = text::trim_unicode(rest.substr(0, comma));
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(lowered(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

HostPort split_host(std::string_view text) {
  text = text::trim_unicode(text);
  std::string_view host = text;
  std::optional<std::string_view> port_text;
  if (text.starts_with('[')) {
    std::string_view inner = text.substr(1);
    size_t close = inner.find(']');
    host = inner.substr(0, close);
    if (close != std::string_view::npos && inner.substr(close + 1).starts_with(':')) {
      port_text = inner.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Two or more colons is an IPv6 address written without brackets.
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  HostPort out{lowered(host), std::nullopt};
  if (port_text) out.port = parse_port(*port_text);
  return out;
}

std::optional<OriginParts> split_origin(std::string_view text) {
  auto split = split_scheme(text);
  if (!split) return std::nullopt;
  HostPort hp = split_host(split->second);
  return OriginParts{std::move(hp.host), hp.port, split->first.default_port};
}

std::string origin_key(std::string_view text) {
  auto split = split_scheme(text);
  if (!split) return std::string(text);
  HostPort hp = split_host(split->second);
  return fmt::format("{}://{}:{}", split->first.name, hp.host, hp.port.value_or(split->first.default_port));
}

std::optional<std::string> value(const http::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (!http::iequals(k, name)) continue;
    bool readable = std::all_of(v.begin(), v.end(), [](char c) {
      unsigned char b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!readable) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

Access::Access(const std::optional<std::string>& hosts_text, const std::optional<std::string>& origins_text) {
  for (const std::string& piece : normalise_list(hosts_text)) hosts.push_back(split_host(piece).host);
  for (const std::string& piece : normalise_list(origins_text)) origins.push_back(origin_key(piece));
}

std::optional<std::string> Access::refuse(const std::optional<std::string>& host,
                                          const std::optional<std::string>& origin) const {
  std::optional<HostPort> hp;
  if (host) {
    hp = split_host(*host);
    if (!host_allowed(hosts, hp->host)) {
      return fmt::format(
          "qorl doesn't answer for the host {}. To serve it under that name, start qorl with --allowed-hosts={}",
          quoted(hp->host), hp->host);
    }
  }
  if (!origin) return std::nullopt;

  std::string_view o = text::trim_unicode(*origin);
  std::string lower_o = lowered(o);
  std::string k = origin_key(lower_o);
  if (std::any_of(origins.begin(), origins.end(), [&](const std::string& e) { return e == "*" || e == k; })) {
    return std::nullopt;
  }
  // The server's own page: the origin names the host and port the request
  // was sent to (a missing port on either side is the origin scheme's default).
  if (hp) {
    if (auto parts = split_origin(lower_o)) {
      if (parts->host == hp->host &&
          parts->port.value_or(parts->default_port) == hp->port.value_or(parts->default_port)) {
        return std::nullopt;
      }
    }
  }
  return fmt::format(
      "qorl only takes requests from its own page, not from {}. To let that site connect, start qorl with "
      "--allowed-origins={}",
      o, o);
}

namespace {

// The coroutine takes its arguments by value (the layer's `next` excepted,
// which the router keeps alive), so nothing it uses dies with the lambda
// that started it.
boost::asio::awaitable<http::Response> checked(std::shared_ptr<const Access> access, http::Request req,
                                              const http::Handler& next) {
  std::optional<std::string> host = value(req.headers, "Host");
  if (!host && !req.authority.empty()) host = req.authority;
  std::optional<std::string> origin = value(req.headers, "Origin");
  if (auto refusal = access->refuse(host, origin)) {
    QLOG(warn, "qorl::access", "refused {} {}: {}", req.method, req.path(), *refusal);
    co_return http::text_response(403, "text/plain; charset=utf-8", std::move(*refusal));
  }
  co_return co_await next(std::move(req));
}

}  // namespace

http::Layer check(std::shared_ptr<const Access> access) {
  return [access = std::move(access)](http::Request req, const http::Handler& next) {
    return checked(access, std::move(req), next);
  };
}

}  // namespace qorl::access
