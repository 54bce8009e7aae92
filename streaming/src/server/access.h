// Which names the server answers for and which pages may call it.
//
// The server is reached by IP address or a localhost name unless told
// otherwise, so a foreign DNS name pointing at it (DNS rebinding) or a page
// of another site (cross-site requests, WebSocket hijacking) is refused
// before any route, the login included, sees the request. `--allowed-hosts`
// and `--allowed-origins` widen the two rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace qorl::access {

// A host text split into its host name (lower case, no brackets, no trailing
// dots) and its port: none without a ":", 0 when the port text is empty or
// not a 16-bit number.
struct HostPort {
  std::string host;
  std::optional<uint16_t> port;

  bool operator==(const HostPort&) const = default;
};
HostPort split_host(std::string_view text);

// An origin "scheme://host[:port]" of a web scheme (ws, http, wss, https,
// exactly as written), with the scheme's default port.
struct OriginParts {
  std::string host;
  std::optional<uint16_t> port;
  uint16_t default_port = 0;

  bool operator==(const OriginParts&) const = default;
};
std::optional<OriginParts> split_origin(std::string_view text);

// The form origins are compared in: "scheme://host:port" with the port
// always written ('https://example.com' and 'https://example.com:443' are one
// key); a text that is no web origin is its own key.
std::string origin_key(std::string_view text);

// The first value of a header when every byte of it is printable ASCII or a
// tab; else none, as if the header were missing.
std::optional<std::string> value(const http::Headers& headers, std::string_view name);

struct Access {
  std::vector<std::string> hosts;    // normal form; may hold "*" and ".suffix" entries
  std::vector<std::string> origins;  // origin keys, "*", or other text as normalised

  // From the texts of --allowed-hosts and --allowed-origins (none when the
  // flag is not given): comma-separated lists.
  Access(const std::optional<std::string>& hosts_text, const std::optional<std::string>& origins_text);

  // The refusal text for a request with this Host (or HTTP/2 authority) and
  // Origin, or none when it may pass.
  std::optional<std::string> refuse(const std::optional<std::string>& host,
                                    const std::optional<std::string>& origin) const;
};

// The outermost layer of the router: a refused request is answered 403 with
// the refusal text and goes no further; its body is never read.
http::Layer check(std::shared_ptr<const Access> access);

}  // namespace qorl::access
