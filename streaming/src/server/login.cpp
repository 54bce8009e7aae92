#include "server/login.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "server/access.h"

namespace qorl::login {
namespace {

// Assets the browser fetches without credentials of its own (module scripts,
// workers, the icon, the font) and the health probe. The page itself is not
// among them.
constexpr std::array<std::string_view, 7> kPublicPaths = {
    "/mic.js", "/healthz", "/audio.js", "/client.js", "/worker.js", "/favicon.ico", "/inter.woff2",
};

constexpr std::string_view kChallenge = R"(Basic realm="qorl", charset="UTF-8")";
constexpr std::string_view kRefusal =
    "qorl needs its password: open the link qorl printed when it started, sign in when the browser asks, or send "
    "Authorization: Bearer <password>";

std::string made_up_password() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char reason[256] = "unknown error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, reason, sizeof reason);
    process::panic(fmt::format("random password: the secure random source failed: {}", reason));
  }
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard-alphabet base64 with canonical padding only: whole groups of four,
// "=" only as the last one or two characters of the last group, and the bits
// the padding leaves over all zero. Every text has a single accepted spelling.
std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    std::string_view group = in.substr(i, 4);
    bool last = i + 4 == in.size();
    size_t pad = 0;
    if (last) pad = group[3] != '=' ? 0 : group[2] != '=' ? 1 : 2;
    uint32_t bits = 0;
    for (size_t j = 0; j < 4 - pad; ++j) {
      int d = base64_digit(group[j]);
      if (d < 0) return std::nullopt;  // also "=" anywhere but the padding
      bits = bits << 6 | static_cast<uint32_t>(d);
    }
    bits <<= 6 * pad;
    if (pad == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (bits & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

// Basic and Bearer credentials from the Authorization header.
bool header_admits(const Login& login, const http::Headers& headers) {
  // A value with bytes outside tab and visible ASCII is no credential at all.
  std::optional<std::string> raw = access::value(headers, "Authorization");
  if (!raw) return false;
  std::string_view v = text::trim_unicode(*raw);
  size_t space = v.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view scheme = v.substr(0, space);
  std::string_view credential = text::trim_unicode(v.substr(space + 1));

  if (http::iequals(scheme, "bearer")) return secret_equals(credential, login.password);
  if (!http::iequals(scheme, "basic")) return false;

  std::optional<std::string> decoded = base64_decode(credential);
  if (!decoded || !text::is_valid_utf8(*decoded)) return false;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  std::string_view user = std::string_view(*decoded).substr(0, colon);
  std::string_view password = std::string_view(*decoded).substr(colon + 1);
  // Both comparisons always run, so a wrong user name takes no less time.
  bool user_ok = !login.user || secret_equals(user, *login.user);
  bool password_ok = secret_equals(password, login.password);
  return user_ok && password_ok;
}

// The "token" query parameter (form-encoded; the last one counts).
bool query_admits(const Login& login, std::string_view query) {
  // Browsers send some characters raw that RFC 3986 leaves out of a query
  // ("|", "{", "[", ...); encode those first so that only a broken percent
  // escape makes the query unreadable.
  static constexpr auto kept = boost::urls::pchars + "/?%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(query.size());
  for (char c : query) {
    if (kept(c)) {
      encoded += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 15];
    }
  }
  auto parsed = boost::urls::parse_query(encoded);
  if (!parsed) return false;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::optional<std::string> token;
  for (auto param : *parsed) {
    if (param.key.decode(opts) == "token") token = param.value.decode(opts);
  }
  return token && secret_equals(*token, login.password);
}

boost::asio::awaitable<http::Response> checked(std::shared_ptr<const Login> login, http::Request req,
                                               const http::Handler& next) {
  if (login->admits(req.target, req.headers)) co_return co_await next(std::move(req));
  QLOG(debug, "qorl::login", "no password: {} {}", req.method, req.path());
  // The body is left unread: the connection closes after this reply instead.
  http::Response r = http::static_response(401, "text/plain; charset=utf-8", kRefusal);
  r.header("WWW-Authenticate", std::string(kChallenge));
  co_return r;
}

}  // namespace

std::optional<Login> Login::from_args(const qorl::Flags& flags) {
  if (auto enable = flag(flags, "enable-basic-auth"); enable && !truthy(enable, true)) return std::nullopt;

  // Only the first source present counts: an empty --basic-auth-password
  // asks for a made-up password rather than the environment's.
  std::optional<std::string> candidate = flag(flags, "basic-auth-password");
  if (!candidate) candidate = env::text("QORL_PASSWORD");
  if (!candidate) candidate = env::text("QORL_BASIC_AUTH_PASSWORD");

  Login login;
  if (candidate && !candidate->empty()) {
    login.password = std::move(*candidate);
  } else {
    login.password = made_up_password();
    login.generated = true;
  }
  if (auto user = flag(flags, "basic-auth-user"); user && !user->empty()) login.user = std::move(*user);
  return login;
}

bool Login::admits(std::string_view target, const http::Headers& headers) const {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (path.empty()) path = "/";
  if (std::find(kPublicPaths.begin(), kPublicPaths.end(), path) != kPublicPaths.end()) return true;
  if (header_admits(*this, headers)) return true;
  // A failed header never refuses by itself: the query may still carry the token.
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return query_admits(*this, query);
}

bool secret_equals(std::string_view a, std::string_view b, size_t* examined) {
  if (a.size() != b.size()) {
    if (examined) *examined = 0;
    return false;
  }
  if (examined) *examined = a.size();
  // CRYPTO_memcmp reads every byte pair whatever it finds.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

http::Layer check(std::shared_ptr<const Login> login) {
  return [login = std::move(login)](http::Request req, const http::Handler& next) {
    return checked(login, std::move(req), next);
  };
}

}  // namespace qorl::login
