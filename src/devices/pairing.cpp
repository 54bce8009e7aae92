#include "devices/pairing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "devices/protocol.h"

namespace kavro::devices::pairing {
namespace {

constexpr std::string_view kNeedsHttps = "The API URL must use https:// (http:// only for localhost).";

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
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
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    const size_t dot = host.find('.', at);
    parts.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

// A host whose last label is a number is an IPv4 address (browsers read
// "127.1" and "0x7f000001" as 127.0.0.1); nullopt when it is not one, an
// error (empty optional inside) when it is one that does not parse.
std::optional<std::optional<std::string>> as_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool numeric = !last.empty() && (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                                         (ipv4_number(last) && last.size() >= 2 && last[0] == '0' &&
                                          (last[1] == 'x' || last[1] == 'X')));
  if (!numeric) return std::nullopt;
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

// "." and ".." segments resolved, as browsers do for special schemes.
std::string resolve_dots(std::string_view path) {
  std::vector<std::string_view> out;
  size_t at = 1;  // after the leading "/"
  bool ends_in_dir = false;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view seg = path.substr(at, slash - at);
    const std::string low = lower(seg);
    ends_in_dir = false;
    if (seg == "." || low == "%2e") {
      ends_in_dir = true;
    } else if (seg == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e") {
      if (!out.empty()) out.pop_back();
      ends_in_dir = true;
    } else {
      out.push_back(seg);
    }
    at = slash + 1;
  }
  std::string result;
  for (std::string_view s : out) {
    result += '/';
    result += s;
  }
  if (ends_in_dir || result.empty()) result += '/';
  return result;
}

// The characters a host name holds as written in a URL: letters, digits,
// "-._~" and the sub-delimiters.
bool is_host_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

std::variant<std::string, Error> normalize_api_base_url(std::string_view text) {
  const Error invalid = Error::message("Invalid API URL: " + std::string(text));
  // Browsers drop leading and trailing controls and spaces, and every tab
  // and line break inside.
  std::string_view trimmed = text;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string input;
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  const size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) return invalid;
  for (size_t i = 1; i < colon; ++i) {
    const char c = input[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return invalid;
  }
  const std::string scheme = lower(std::string_view(input).substr(0, colon));
  if (is_special(scheme)) {
    // A backslash is a slash before the query in browsers' reading.
    const size_t query = input.find_first_of("?#");
    std::replace(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min(query, input.size())), '\\', '/');
  }
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) return invalid;
  const boost::urls::url_view& u = *parsed;

  if (scheme != "https" && scheme != "http") {
    // Other schemes parse (or not) by their own rules; none is allowed.
    return Error::message(std::string(kNeedsHttps));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return invalid;
  std::string host = lower(u.host());
  if (u.host_type() == boost::urls::host_type::name) {
    // Percent-decoding can bring in bytes a host name cannot carry: beyond
    // the characters browsers forbid, anything outside what a URL's host
    // holds unescaped (a quote, a brace, a control, a non-ASCII byte) is
    // refused too, so the stored URL always reads back as itself. Names
    // outside ASCII are given in their "xn--" form.
    if (!std::all_of(host.begin(), host.end(), is_host_character)) return invalid;
    auto v4 = as_ipv4(host);
    if (v4) {
      if (!*v4) return invalid;
      host = **v4;
    }
  } else if (u.host_type() == boost::urls::host_type::ipv6) {
    host = "[" + lower(u.encoded_host_address()) + "]";
  }
  const bool allowed = scheme == "https" || host == "localhost" || host == "127.0.0.1";
  if (!allowed) return Error::message(std::string(kNeedsHttps));

  std::string out = scheme + "://";
  if (u.has_userinfo()) out += std::string(u.encoded_userinfo()) + "@";
  out += host;
  if (u.has_port() && !u.port().empty()) {
    uint32_t port = 0;
    const std::string_view digits = u.port();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return invalid;
    if (port != default_port(scheme)) out += ":" + std::to_string(port);
  }
  out += resolve_dots(u.encoded_path().empty() ? std::string_view("/") : std::string_view(u.encoded_path()));
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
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

bool success(long status) { return status >= 200 && status <= 299; }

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

std::variant<protocol::StoredDevice, Error> pair_with_code(const HttpClient& client, std::string_view api_url,
                                                          const PairRequest& request) {
  auto base = normalize_api_base_url(api_url);
  if (auto* bad = std::get_if<Error>(&base)) return std::move(*bad);
  const std::string& url = std::get<std::string>(base);
  HttpRequest pair;
  pair.method = "POST";
  pair.url = url + "/device-agent/pair";
  pair.json_body = request.to_json();
  auto sent = client.send_blocking(pair);
  if (auto* failed = std::get_if<Error>(&sent)) return std::move(*failed).context("Pairing failed");
  const HttpReply& reply = std::get<HttpReply>(sent);
  if (!success(reply.status)) return Error::message("Pairing failed: " + refusal_detail(reply));
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  const auto paired = body.is_discarded() ? std::nullopt : protocol::read_pair_response(body);
  if (!paired) return Error::message("Pairing failed: unexpected response from the API");
  return protocol::StoredDevice{paired->device.id, paired->device.name, url, paired->token};
}

std::optional<Error> revoke_device(const HttpClient& client, const protocol::StoredDevice& device) {
  HttpRequest request;
  request.method = "POST";
  request.url = device.api_base_url + "/device-agent/unpair";
  request.bearer = device.token;
  request.read_body = false;
  auto sent = client.send_blocking(request);
  if (auto* failed = std::get_if<Error>(&sent)) return std::move(*failed).context("Failed to unpair");
  const long status = std::get<HttpReply>(sent).status;
  if (success(status) || status == 401) return std::nullopt;
  return Error::message("Failed to unpair: HTTP " + std::to_string(status));
}

}  // namespace kavro::devices::pairing
