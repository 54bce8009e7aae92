#include "devices/pairing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <limits>
#include <vector>

#include <unistd.h>

#include <idn2.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "devices/protocol.h"

namespace kavro::devices::pairing {
namespace {

constexpr std::string_view kNeedsHttps = "The API URL must use https:// (http:// only for localhost).";

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Which bytes browsers write as %XX in each part of an address: controls,
// bytes outside ASCII, and the part's own extra characters.
enum class Part { fragment, special_query, path, userinfo };

bool needs_escape(Part part, unsigned char c) {
  if (c < 0x20 || c > 0x7e) return true;
  static constexpr std::string_view kFragment = " \"<>`";
  static constexpr std::string_view kQuery = " \"#<>'";
  static constexpr std::string_view kPath = " \"#<>?^`{}";
  static constexpr std::string_view kUserinfo = " \"#<>?^`{}/:;=@[\\]|";
  switch (part) {
    case Part::fragment: return kFragment.find(static_cast<char>(c)) != std::string_view::npos;
    case Part::special_query: return kQuery.find(static_cast<char>(c)) != std::string_view::npos;
    case Part::path: return kPath.find(static_cast<char>(c)) != std::string_view::npos;
    case Part::userinfo: return kUserinfo.find(static_cast<char>(c)) != std::string_view::npos;
  }
  return true;
}

std::string escape(std::string_view text, Part part) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(part, c)) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address as browsers read it: "0x" hexadecimal, a
// leading "0" octal, else decimal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    const size_t next = text.find(at, from);
    parts.push_back(text.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from));
    if (next == std::string_view::npos) return parts;
    from = next + 1;
  }
}

// A host whose last label is a number is an IPv4 address (browsers read
// "127.1" and "0x7f000001" as 127.0.0.1); nullopt when it is not one, an
// error (empty optional inside) when it is one that does not parse.
std::optional<std::optional<std::string>> as_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool decimal = !last.empty() && std::all_of(last.begin(), last.end(), is_digit);
  const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                   std::all_of(last.begin() + 2, last.end(), is_hex);
  if (!decimal && !hex) return std::nullopt;
  if (parts.size() > 4) return std::optional<std::string>();
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (p.empty() || !n) return std::optional<std::string>();
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::optional<std::string>();
  }
  const uint64_t limit = uint64_t(1) << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::optional<std::string>();
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return std::optional<std::string>(out);
}

// The text between "[" and "]" read as browsers read an IPv6 address, in
// their short form ("::1"); nullopt when it is none.
std::optional<std::string> ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0, i = 0;
  std::optional<size_t> compress;
  const auto at = [&](size_t k) { return k < in.size() ? in[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(i))) {
      value = value * 16 + static_cast<uint32_t>(std::stoi(std::string(1, at(i)), nullptr, 16));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      i -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (i < in.size()) {
        std::optional<uint32_t> v4;
        if (seen > 0) {
          if (at(i) == '.' && seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(i))) return std::nullopt;
        while (is_digit(at(i))) {
          const uint32_t d = static_cast<uint32_t>(at(i) - '0');
          if (!v4) {
            v4 = d;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            *v4 = *v4 * 10 + d;
          }
          if (*v4 > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i >= in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written "::".
  size_t best = 8, best_length = 1;
  for (size_t k = 0; k < 8;) {
    size_t run = 0;
    while (k + run < 8 && address[k + run] == 0) ++run;
    if (run > best_length) {
      best = k;
      best_length = run;
    }
    k += run ? run : 1;
  }
  std::string out;
  for (size_t k = 0; k < 8; ++k) {
    if (k == best) {
      out += k == 0 ? "::" : ":";
      k += best_length - 1;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", address[k]);
    out += hex;
    if (k != 7) out += ':';
  }
  return out;
}

// A domain as browsers keep it: ASCII in lower case, other names in their
// "xn--" form; nullopt when it is not one.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii && lower(domain).find("xn--") == std::string::npos) {
    out = lower(domain);
  } else {
    char* converted = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
      return std::nullopt;
    }
    out = converted;
    idn2_free(converted);
  }
  // Characters no host name may hold.
  static constexpr std::string_view kForbidden = std::string_view(" #%/:<>?@[\\]^|\0\x7f", 17);
  if (out.empty()) return std::nullopt;
  for (char c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) return std::nullopt;
  }
  return out;
}

// The host of an address of a special scheme, in its written form.
std::optional<std::string> parse_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return std::nullopt;
    auto v6 = ipv6(text.substr(1, text.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + *v6 + "]";
  }
  const std::string decoded = percent_decode(text);
  if (!qorl::text::is_valid_utf8(decoded)) return std::nullopt;
  auto domain = domain_to_ascii(decoded);
  if (!domain) return std::nullopt;
  if (auto v4 = as_ipv4(*domain)) return *v4;  // an error inside stays an error
  return domain;
}

// The "." and ".." path segments of browsers, with their escaped forms.
bool single_dot(std::string_view seg) { return seg == "." || lower(seg) == "%2e"; }
bool double_dot(std::string_view seg) {
  const std::string low = lower(seg);
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

struct Address {
  std::string scheme, username, password, host;
  std::optional<uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> query, fragment;

  std::string serialise() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    for (const std::string& seg : path) out += "/" + seg;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

// What follows "scheme:" in an address of a special scheme, read as
// browsers read it with no base address; nullopt when it does not parse.
std::optional<Address> parse_special(std::string scheme, std::string_view rest) {
  Address url;
  url.scheme = std::move(scheme);
  // Any number of slashes or backslashes, none included, lead to the host.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const size_t colon = credentials.find(':');
    url.username = escape(credentials.substr(0, colon), Part::userinfo);
    if (colon != std::string_view::npos) url.password = escape(credentials.substr(colon + 1), Part::userinfo);
  }
  // The port's colon is the first one outside brackets.
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = *host;
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    if (!digits.empty()) {
      uint64_t port = 0;
      for (char d : digits) {
        port = port * 10 + static_cast<uint64_t>(d - '0');
        if (port > 65535) return std::nullopt;
      }
      if (port != default_port(url.scheme)) url.port = static_cast<uint16_t>(port);
    }
  }

  const size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  const std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  // Segments between slashes or backslashes; an empty path is "/".
  std::vector<std::string_view> segments;
  {
    size_t from = path.empty() ? 0 : 1;
    for (;;) {
      const size_t next = path.find_first_of("/\\", from);
      segments.push_back(path.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from));
      if (next == std::string_view::npos) break;
      from = next + 1;
    }
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (double_dot(segments[i])) {
      if (!url.path.empty()) url.path.pop_back();
      if (last) url.path.emplace_back();
    } else if (single_dot(segments[i])) {
      if (last) url.path.emplace_back();
    } else {
      url.path.push_back(escape(segments[i], Part::path));
    }
  }

  if (rest.starts_with('?')) {
    const size_t hash = std::min(rest.find('#'), rest.size());
    url.query = escape(rest.substr(1, hash - 1), Part::special_query);
    rest.remove_prefix(hash);
  }
  if (rest.starts_with('#')) url.fragment = escape(rest.substr(1), Part::fragment);
  return url;
}

}  // namespace

std::variant<std::string, Error> normalize_api_base_url(std::string_view text) {
  const Error invalid = Error::message("Invalid API URL: " + std::string(text));
  // Browsers drop leading and trailing controls and spaces, and every tab
  // and line break inside; bytes that are not UTF-8 read as U+FFFD.
  std::string_view trimmed = text;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string input;
  for (char c : qorl::text::lossy_utf8(trimmed)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  const size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) return invalid;
  for (size_t i = 1; i < colon; ++i) {
    const char c = input[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return invalid;
  }
  const std::string scheme = lower(std::string_view(input).substr(0, colon));
  if (!is_special(scheme)) {
    // Addresses of other schemes parse by looser rules of their own; none
    // of them is allowed anyway.
    return Error::message(std::string(kNeedsHttps));
  }
  auto parsed = parse_special(scheme, std::string_view(input).substr(colon + 1));
  if (!parsed) return invalid;
  const bool allowed = scheme == "https" || (scheme == "http" && (parsed->host == "localhost" || parsed->host == "127.0.0.1"));
  if (!allowed) return Error::message(std::string(kNeedsHttps));
  std::string out = parsed->serialise();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string PairRequest::to_json() const {
  const nlohmann::ordered_json body{
      {"code", code}, {"name", name}, {"platform", platform}, {"hostname", hostname}, {"appVersion", app_version}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string machine_hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return qorl::text::lossy_utf8(buf);
}

std::string device_name(const std::optional<std::string>& given, std::string_view hostname) {
  if (given) return *given;
  constexpr std::string_view kLocal = ".local";
  if (hostname.size() >= kLocal.size() && hostname.ends_with(kLocal)) hostname.remove_suffix(kLocal.size());
  return std::string(hostname);
}

namespace {

// What a refusal says: its "error" text, else that value as compact JSON,
// else the status.
std::string refusal_detail(const HttpReply& reply) {
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end()) {
      return it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return "HTTP " + std::to_string(reply.status);
}

}  // namespace

boost::asio::awaitable<std::variant<protocol::StoredDevice, Error>> pair_with_code(std::shared_ptr<HttpClient> client,
                                                                                  std::string api_url,
                                                                                  PairRequest request) {
  auto base = normalize_api_base_url(api_url);
  if (auto* bad = std::get_if<Error>(&base)) co_return std::move(*bad);
  const std::string& url = std::get<std::string>(base);
  HttpRequest pair;
  pair.method = "POST";
  pair.url = url + "/device-agent/pair";
  pair.json_body = request.to_json();
  auto sending = client->send(std::move(pair));
  auto sent = co_await std::move(sending);
  if (auto* failed = std::get_if<Error>(&sent)) co_return std::move(*failed).context("Pairing failed");
  const HttpReply& reply = std::get<HttpReply>(sent);
  if (!is_success(reply.status)) co_return Error::message("Pairing failed: " + refusal_detail(reply));
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  const auto paired = body.is_discarded() ? std::nullopt : protocol::read_pair_response(body);
  if (!paired) co_return Error::message("Pairing failed: unexpected response from the API");
  co_return protocol::StoredDevice{paired->device.id, paired->device.name, url, paired->token};
}

boost::asio::awaitable<std::optional<Error>> revoke_device(std::shared_ptr<HttpClient> client,
                                                           protocol::StoredDevice device) {
  HttpRequest request;
  request.method = "POST";
  request.url = device.api_base_url + "/device-agent/unpair";
  request.bearer = device.token;
  request.read_body = false;
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (auto* failed = std::get_if<Error>(&sent)) co_return std::move(*failed).context("Failed to unpair");
  const long status = std::get<HttpReply>(sent).status;
  if (is_success(status) || status == 401) co_return std::nullopt;
  co_return Error::message("Failed to unpair: HTTP " + std::to_string(status));
}

}  // namespace kavro::devices::pairing
