#include <gtest/gtest.h>

#include <mutex>
#include <ostream>

#include "base/log.h"
#include "server/access.h"
#include "support/log_capture.h"
#include "support/middleware.h"

namespace qorl::access {

std::ostream& operator<<(std::ostream& os, const HostPort& hp) {
  os << "{\"" << hp.host << "\", ";
  if (hp.port) os << *hp.port; else os << "none";
  return os << "}";
}

std::ostream& operator<<(std::ostream& os, const OriginParts& o) {
  os << "{\"" << o.host << "\", ";
  if (o.port) os << *o.port; else os << "none";
  return os << ", " << o.default_port << "}";
}

namespace {

constexpr auto none = std::nullopt;

TEST(SplitHost, Table) {
  struct Case {
    std::string text;
    HostPort expected;
  };
  const Case cases[] = {
      {"example.com", {"example.com", none}},
      {"  Example.COM:8080 ", {"example.com", 8080}},
      {"\tlocalhost:6901\t", {"localhost", 6901}},
      {"host:", {"host", 0}},
      {"host:x", {"host", 0}},
      {"host:+80", {"host", 80}},
      {"host:0080", {"host", 80}},
      {"host:65535", {"host", 65535}},
      {"host:65536", {"host", 0}},
      {"host:-1", {"host", 0}},
      {"host:+", {"host", 0}},
      {"host:++1", {"host", 0}},
      {"host: 80", {"host", 0}},
      {"host:80x", {"host", 0}},
      {"[::1]:6901", {"::1", 6901}},
      {"[::1]", {"::1", none}},
      {"[::1]x", {"::1", none}},
      {"[::1]x:80", {"::1", none}},
      {"[::1", {"::1", none}},
      {"[::1]:", {"::1", 0}},
      {"[FE80::A]:443", {"fe80::a", 443}},
      {"[Ex.com.]:1", {"ex.com", 1}},
      // Two or more colons: an IPv6 address without brackets, no port.
      {"::1", {"::1", none}},
      {"a:b:c", {"a:b:c", none}},
      {"localhost.", {"localhost", none}},
      {"localhost...:80", {"localhost", 80}},
      {".", {"", none}},
      {"", {"", none}},
      {"  ", {"", none}},
      // Only ASCII letters change case.
      {"\xC3\x84" "B.com", {"\xC3\x84" "b.com", none}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host(c.text), c.expected) << "text: '" << c.text << "'";
}

TEST(SplitOrigin, Table) {
  struct Case {
    std::string text;
    std::optional<OriginParts> expected;
  };
  const Case cases[] = {
      {"https://example.com", OriginParts{"example.com", none, 443}},
      {"wss://example.com", OriginParts{"example.com", none, 443}},
      {"http://[::1]:6901", OriginParts{"::1", 6901, 80}},
      {"ws://a:1", OriginParts{"a", 1, 80}},
      {"http://Example.COM.:", OriginParts{"example.com", 0, 80}},
      {"https://", OriginParts{"", none, 443}},
      {"https://a://b", OriginParts{"a", 0, 443}},  // one ":" in "a://b": port text "//b"
      // The scheme is compared byte for byte.
      {"HTTPS://a", none},
      {"ftp://a", none},
      {"example.com", none},
      {"null", none},
      {"https:/a", none},
      {"", none},
  };
  for (const auto& c : cases) EXPECT_EQ(split_origin(c.text), c.expected) << "text: '" << c.text << "'";
}

TEST(OriginKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com", "https://example.com:443"},
      {"https://example.com:443", "https://example.com:443"},
      {"http://example.com", "http://example.com:80"},
      {"wss://example.com:8443", "wss://example.com:8443"},
      {"http://[::1]:6901", "http://::1:6901"},
      {"http://Example.COM.", "http://example.com:80"},
      {"ws://h:", "ws://h:0"},
      {"ws://h:99999", "ws://h:0"},
      // Not a web origin: the text is its own key, unchanged.
      {"null", "null"},
      {"HTTPS://Example.com", "HTTPS://Example.com"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"", ""},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(origin_key(text), key) << "text: '" << text << "'";
}

TEST(AccessLists, Normalisation) {
  using List = std::vector<std::string>;
  struct Case {
    std::optional<std::string> hosts, origins;
    List expected_hosts, expected_origins;
  };
  const Case cases[] = {
      {none, none, {}, {}},
      {"", "", {}, {}},
      {" Example.com/ ,,", none, {"example.com"}, {}},
      {"example.com:8443", none, {"example.com"}, {}},
      {"[::1]:80, .Example.com, *,a//, / ,\t", none, {"::1", ".example.com", "*", "a"}, {}},
      {"Host.Test.", none, {"host.test"}, {}},
      {none, "https://Example.com/, null, *, http://[::1]:6901,HTTPS://X", {},
       {"https://example.com:443", "null", "*", "http://::1:6901", "https://x:443"}},
      // Malformed entries stay as normalised and simply never match.
      {none, "Example.com, ftp://A.b", {}, {"example.com", "ftp://a.b"}},
  };
  for (const auto& c : cases) {
    Access a(c.hosts, c.origins);
    EXPECT_EQ(a.hosts, c.expected_hosts) << "hosts: '" << c.hosts.value_or("<none>") << "'";
    EXPECT_EQ(a.origins, c.expected_origins) << "origins: '" << c.origins.value_or("<none>") << "'";
  }
}

std::string host_text(const std::string& quoted, const std::string& bare) {
  return "qorl doesn't answer for the host " + quoted +
         ". To serve it under that name, start qorl with --allowed-hosts=" + bare;
}

std::string origin_text(const std::string& o) {
  return "qorl only takes requests from its own page, not from " + o +
         ". To let that site connect, start qorl with --allowed-origins=" + o;
}

TEST(AccessRefuse, TextsAreExact) {
  Access a(none, none);
  EXPECT_EQ(a.refuse("Example.com:8080", none),
            "qorl doesn't answer for the host \"example.com\". To serve it under that name, start qorl with "
            "--allowed-hosts=example.com");
  EXPECT_EQ(a.refuse("localhost:6901", "  https://Evil.Example  "),
            "qorl only takes requests from its own page, not from https://Evil.Example. To let that site connect, "
            "start qorl with --allowed-origins=https://Evil.Example");
}

TEST(AccessRefuse, Table) {
  struct Case {
    std::optional<std::string> hosts, origins;  // the flags
    std::optional<std::string> host, origin;    // the request
    std::optional<std::string> expected;        // the refusal, none to pass
  };
  const Case cases[] = {
      // Addresses and localhost names always pass.
      {none, none, "127.0.0.1:6901", none, none},
      {none, none, "[::1]:6901", none, none},
      {none, none, "::1", none, none},
      {none, none, "[fe80::1]", none, none},
      {none, none, "LOCALHOST", none, none},
      {none, none, "localhost.", none, none},
      {none, none, "app.localhost", none, none},
      {none, none, "10.0.0.5", none, none},
      {none, none, "localhostx", none, host_text("\"localhostx\"", "localhostx")},
      {none, none, "notlocalhost", none, host_text("\"notlocalhost\"", "notlocalhost")},
      {none, none, "a.localhost.com", none, host_text("\"a.localhost.com\"", "a.localhost.com")},
      {none, none, "1.2.3.4.5", none, host_text("\"1.2.3.4.5\"", "1.2.3.4.5")},
      {none, none, "Example.com:8080", none, host_text("\"example.com\"", "example.com")},
      // The quoted name escapes '"' and '\'; the bare one is as it is.
      {none, none, "ex\"am\\ple", none, host_text("\"ex\\\"am\\\\ple\"", "ex\"am\\ple")},
      {none, none, "", none, host_text("\"\"", "")},
      // No Host, no Origin: nothing to judge.
      {none, none, none, none, none},
      // A leading-dot entry covers the domain and the names below it.
      {".example.com", none, "example.com", none, none},
      {".example.com", none, "a.example.com", none, none},
      {".example.com", none, "A.Example.COM.:8443", none, none},
      {".example.com", none, "badexample.com", none, host_text("\"badexample.com\"", "badexample.com")},
      {"example.com", none, "a.example.com", none, host_text("\"a.example.com\"", "a.example.com")},
      // The port is not part of the host rule.
      {"example.com:8443", none, "example.com:1234", none, none},
      // "*" takes every host, yet another site's page still needs --allowed-origins.
      {"*", none, "anything.test", none, none},
      {"*", none, "anything.test", "https://evil.test", origin_text("https://evil.test")},
      {"*", "*", "anything.test", "https://evil.test", none},
      // A refused host is reported first; the Origin is not looked at.
      {none, "*", "evil.test", "https://evil.test", host_text("\"evil.test\"", "evil.test")},
      // The server's own page.
      {none, none, "localhost:6901", "http://localhost:6901", none},
      {none, none, "localhost:6901", "http://localhost:7000", origin_text("http://localhost:7000")},
      {none, none, "localhost:6901", "HTTP://LocalHost:6901", none},
      {none, none, "[::1]:6901", "http://[::1]:6901", none},
      {none, none, "localhost:6901", "ftp://localhost:6901", origin_text("ftp://localhost:6901")},
      {"example.com", none, "example.com", "https://example.com", none},
      {"example.com", none, "example.com:443", "https://example.com", none},
      {"example.com", none, "example.com", "http://example.com", none},
      {"example.com", none, "example.com:80", "https://example.com", origin_text("https://example.com")},
      {none, none, "127.0.0.1:6901", "https://127.0.0.1:6901", none},
      // "null" only with an entry for it.
      {none, none, "localhost:6901", "null", origin_text("null")},
      {none, "null", "localhost:6901", "null", none},
      {none, "*", "localhost:6901", "null", none},
      // An allowed origin key passes without a Host value; nothing else does.
      {none, "https://app.example.com", none, "https://APP.example.com:443", none},
      {none, "https://app.example.com", none, "https://other.example.com", origin_text("https://other.example.com")},
      {none, none, none, "http://localhost:6901", origin_text("http://localhost:6901")},
      // The Origin is trimmed; its letter case is kept in the text.
      {none, none, "localhost", "  https://Evil.Example  ", origin_text("https://Evil.Example")},
      {none, none, "localhost", " http://localhost ", none},
      // A malformed entry only equals an identical Origin.
      {none, "example.com", none, "example.com", none},
      {none, "example.com", none, "https://example.com", origin_text("https://example.com")},
  };
  for (const auto& c : cases) {
    Access a(c.hosts, c.origins);
    EXPECT_EQ(a.refuse(c.host, c.origin), c.expected)
        << "allowed hosts '" << c.hosts.value_or("<none>") << "', origins '" << c.origins.value_or("<none>")
        << "'; Host '" << c.host.value_or("<none>") << "', Origin '" << c.origin.value_or("<none>") << "'";
  }
}

TEST(HeaderValue, PrintableOnly) {
  struct Case {
    http::Headers headers;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"Host", "a"}}, "a"},
      {{{"host", "a"}}, "a"},
      {{{"HOST", "a"}, {"Host", "b"}}, "a"},
      {{{"Origin", "x"}, {"Host", "a"}}, "a"},
      {{{"Host", "a\tb ~"}}, "a\tb ~"},
      {{{"Host", ""}}, ""},
      {{{"Host", "a\x01"}}, none},
      {{{"Host", "\x7F"}}, none},
      {{{"Host", "a\r\n"}}, none},
      {{{"Host", "caf\xC3\xA9"}}, none},
      {{{"Host", std::string("a\0b", 3)}}, none},
      // Only the first header counts, even when it is unreadable.
      {{{"Host", "bad\x01"}, {"Host", "good"}}, none},
      {{}, none},
      {{{"Hostx", "a"}}, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(c.headers, "Host"), c.expected) << "first value: '" << (c.headers.empty() ? "" : c.headers[0].second) << "'";
  }
}

// --- The middleware, driven through a real io_context. ---

using testsupport::LogCapture;
using testsupport::Outcome;
using testsupport::SpyBody;

// The request through `layer` to an inner handler that answers 204.
Outcome run(const http::Layer& layer, http::Request req) {
  return testsupport::run_through_layer(
      layer, [](const http::Request&) { return http::static_response(204, "text/x-inner", "inner"); }, std::move(req));
}

http::Request request(std::string method, std::string target, http::Headers headers, std::string authority = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.authority = std::move(authority);
  r.headers = std::move(headers);
  return r;
}

std::string body_of(const http::Response& r) { return std::string(r.body); }

TEST(AccessCheck, ForeignPageGets403AndTheBodyStaysUnread) {
  auto layer = check(std::make_shared<const Access>(none, none));
  auto spy = std::make_shared<SpyBody>();
  http::Request req = request("GET", "/ws?x=1", {{"Host", "localhost:6901"}, {"Origin", "https://evil.example"}});
  req.body = spy;
  LogCapture log("qorl::access");

  Outcome out = run(layer, std::move(req));

  const std::string text = origin_text("https://evil.example");
  EXPECT_EQ(out.response.status, 403u);
  EXPECT_EQ(out.response.headers, (http::Headers{{"Content-Type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(body_of(out.response), text);
  EXPECT_FALSE(out.response.upgrade);
  EXPECT_FALSE(out.seen) << "the refused request reached the route";
  EXPECT_FALSE(spy->read);
  ASSERT_EQ(log.sink->lines.size(), 1u);
  EXPECT_EQ(log.sink->lines[0].first, spdlog::level::warn);
  EXPECT_EQ(log.sink->lines[0].second, "refused GET /ws: " + text);
}

TEST(AccessCheck, PassesTheRequestOnUnchanged) {
  auto layer = check(std::make_shared<const Access>(none, none));
  http::Headers headers = {{"Host", "127.0.0.1:6901"}, {"Origin", "http://127.0.0.1:6901"}, {"X-Other", "1"}};
  LogCapture log("qorl::access");

  Outcome out = run(layer, request("POST", "/upload?name=a", headers));

  EXPECT_EQ(out.response.status, 204u);
  EXPECT_EQ(body_of(out.response), "inner");
  EXPECT_EQ(out.response.headers, (http::Headers{{"Content-Type", "text/x-inner"}}));
  ASSERT_TRUE(out.seen);
  EXPECT_EQ(out.seen->method, "POST");
  EXPECT_EQ(out.seen->target, "/upload?name=a");
  EXPECT_EQ(out.seen->headers, headers);
  EXPECT_TRUE(log.sink->lines.empty());
}

TEST(AccessCheck, HostFromHeaderElseAuthority) {
  struct Case {
    http::Headers headers;
    std::string authority;
    std::optional<std::string> refused_host;  // none: passes
  };
  const Case cases[] = {
      {{{"Host", "evil.test"}}, "", "evil.test"},
      {{{"host", "localhost"}}, "evil.test", none},  // the header wins
      {{}, "evil.test:443", "evil.test"},            // HTTP/2: the authority
      {{}, "localhost:6901", none},
      {{{"Host", "evil\x01.test"}}, "evil.test", "evil.test"},  // unreadable header: the authority
      {{{"Host", "evil\x01.test"}}, "", none},                  // ... or no host at all
      {{}, "", none},
  };
  auto layer = check(std::make_shared<const Access>(none, none));
  for (const auto& c : cases) {
    LogCapture log("qorl::access");
    Outcome out = run(layer, request("HEAD", "/healthz", c.headers, c.authority));
    if (c.refused_host) {
      const std::string text = host_text("\"" + *c.refused_host + "\"", *c.refused_host);
      EXPECT_EQ(out.response.status, 403u) << "authority " << c.authority;
      EXPECT_EQ(body_of(out.response), text);
      ASSERT_EQ(log.sink->lines.size(), 1u);
      EXPECT_EQ(log.sink->lines[0].second, "refused HEAD /healthz: " + text);
    } else {
      EXPECT_EQ(out.response.status, 204u) << "authority " << c.authority;
      EXPECT_TRUE(out.seen);
    }
  }
}

TEST(AccessCheck, UnreadableOriginCountsAsAbsent) {
  auto layer = check(std::make_shared<const Access>(none, none));
  Outcome out = run(layer, request("GET", "/", {{"Host", "localhost"}, {"Origin", "https://evil.test\x80"}}));
  EXPECT_EQ(out.response.status, 204u);
}

}  // namespace
}  // namespace qorl::access
