#include <gtest/gtest.h>

#include <mutex>

#include <openssl/evp.h>

#include "base/flags.h"
#include "base/log.h"
#include "server/access.h"
#include "server/login.h"
#include "support/env.h"
#include "support/log_capture.h"
#include "support/middleware.h"

namespace qorl::login {
namespace {

constexpr auto none = std::nullopt;
using testsupport::ScopedEnv;

bool is_made_up(const std::string& p) {
  return p.size() == 32 &&
         p.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(LoginFromArgs, FlagsAndEnvironment) {
  const std::string generated = "<made up>";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> qorl_password, basic_auth_password;  // environment
    bool on;
    std::string password;  // or `generated`
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {{}, none, none, true, generated, none},
      // Only the four words, as written, keep the login on when given.
      {{"--enable-basic-auth"}, none, none, true, generated, none},
      {{"--enable-basic-auth=true"}, none, none, true, generated, none},
      {{"--enable-basic-auth=yes"}, none, none, true, generated, none},
      {{"--enable-basic-auth", "on"}, none, none, true, generated, none},
      {{"--enable-basic-auth=1"}, none, none, true, generated, none},
      {{"--enable-basic-auth=false"}, "pw", none, false, "", none},
      {{"--enable-basic-auth=0"}, none, none, false, "", none},
      {{"--enable-basic-auth=no"}, none, none, false, "", none},
      {{"--enable-basic-auth=off"}, none, none, false, "", none},
      {{"--enable-basic-auth=TRUE"}, none, none, false, "", none},
      {{"--enable-basic-auth=Yes"}, none, none, false, "", none},
      {{"--enable_basic_auth=OFF"}, none, none, false, "", none},
      {{"--enable-basic-auth="}, none, none, false, "", none},
      // The first present source, and only that one, is looked at.
      {{"--basic-auth-password=flag-pw"}, "env-pw", "basic-pw", true, "flag-pw", none},
      {{"--basic-auth-password="}, "env-pw", none, true, generated, none},
      {{}, "env-pw", "basic-pw", true, "env-pw", none},
      {{}, "", "basic-pw", true, generated, none},
      {{}, none, "basic-pw", true, "basic-pw", none},
      {{}, none, "", true, generated, none},
      // An environment value that is not UTF-8 counts as absent.
      {{}, "bad\xFF", "basic-pw", true, "basic-pw", none},
      {{}, none, "bad\xC3", true, generated, none},
      {{}, "p\xC3\xA4ss", none, true, "p\xC3\xA4ss", none},
      {{"--basic-auth-password", "a:b c"}, none, none, true, "a:b c", none},
      // An empty user name accepts any.
      {{"--basic-auth-user=bob"}, "pw", none, true, "pw", "bob"},
      {{"--basic-auth-user="}, "pw", none, true, "pw", none},
      {{"--basic_auth_user", "ann", "--basic-auth-password", "x"}, none, none, true, "x", "ann"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"QORL_PASSWORD", c.qorl_password}, {"QORL_BASIC_AUTH_PASSWORD", c.basic_auth_password}});
    std::string where = "args:";
    for (const auto& a : c.args) where += " '" + a + "'";
    std::optional<Login> login = Login::from_args(parse_args(c.args));
    ASSERT_EQ(login.has_value(), c.on) << where;
    if (!login) continue;
    if (c.password == generated) {
      EXPECT_TRUE(login->generated) << where;
      EXPECT_TRUE(is_made_up(login->password)) << where << " gave '" << login->password << "'";
    } else {
      EXPECT_FALSE(login->generated) << where;
      EXPECT_EQ(login->password, c.password) << where;
    }
    EXPECT_EQ(login->user, c.user) << where;
  }
}

TEST(LoginFromArgs, MadeUpPasswordsDiffer) {
  ScopedEnv env({{"QORL_PASSWORD", none}, {"QORL_BASIC_AUTH_PASSWORD", none}});
  auto a = Login::from_args({}), b = Login::from_args({});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_made_up(a->password));
  EXPECT_NE(a->password, b->password);
}

std::string b64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Base64Helper, KnownValues) {
  EXPECT_EQ(b64("anyone:hunter2"), "YW55b25lOmh1bnRlcjI=");
  EXPECT_EQ(b64("ab:hunter2"), "YWI6aHVudGVyMg==");
  EXPECT_EQ(b64("???:hunter2"), "Pz8/Omh1bnRlcjI=");
}

TEST(LoginAdmits, Table) {
  const Login plain{"hunter2", none, false};
  const Login bob{"hunter2", "bob", false};
  const Login colon{"a:b", "bob", false};
  const Login spaced{"hunter 2", none, false};

  const std::string good = b64("anyone:hunter2");  // "YW55b25lOmh1bnRlcjI="
  const std::string padded = b64("ab:hunter2");    // "YWI6aHVudGVyMg=="
  struct Case {
    const Login* login;
    std::string target;
    http::Headers headers;
    bool admitted;
  };
  const Case cases[] = {
      // Public paths, exactly as written, query allowed.
      {&plain, "/", {}, false},
      {&plain, "", {}, false},
      {&plain, "/?", {}, false},
      {&plain, "/client.js", {}, true},
      {&plain, "/healthz", {}, true},
      {&plain, "/healthz?probe=1", {}, true},
      {&plain, "/mic.js", {}, true},
      {&plain, "/audio.js", {}, true},
      {&plain, "/worker.js", {}, true},
      {&plain, "/favicon.ico", {}, true},
      {&plain, "/inter.woff2?v=4", {}, true},
      {&plain, "/client.js/", {}, false},
      {&plain, "/Client.js", {}, false},
      {&plain, "/HEALTHZ", {}, false},
      {&plain, "/static/client.js", {}, false},
      // Basic, any scheme case, any user name when none is set.
      {&plain, "/", {{"Authorization", "Basic " + good}}, true},
      {&plain, "/", {{"authorization", "BASIC " + good}}, true},
      {&plain, "/", {{"Authorization", "bAsIc " + good}}, true},
      {&plain, "/", {{"Authorization", "  Basic  \t" + good + " \t"}}, true},
      {&plain, "/", {{"Authorization", "\tBasic " + good}}, true},
      {&plain, "/", {{"Authorization", "Basic " + b64(":hunter2")}}, true},
      {&plain, "/", {{"Authorization", "Basic " + b64("anyone:hunter3")}}, false},
      {&plain, "/", {{"Authorization", "Basic " + b64("anyone:hunter2 ")}}, false},
      {&plain, "/", {{"Authorization", "Basic " + b64("hunter2")}}, false},
      // A tab is no separator after the scheme word.
      {&plain, "/", {{"Authorization", "Basic\t" + good}}, false},
      {&plain, "/", {{"Authorization", "Bearer\thunter2"}}, false},
      {&plain, "/", {{"Authorization", "Basic"}}, false},
      {&plain, "/", {{"Authorization", "Basic "}}, false},
      {&plain, "/", {{"Authorization", ""}}, false},
      // Strict base64.
      {&plain, "/", {{"Authorization", "Basic " + padded}}, true},
      {&plain, "/", {{"Authorization", "Basic YWI6aHVudGVyMg"}}, false},      // padding missing
      {&plain, "/", {{"Authorization", "Basic YWI6aHVudGVyMg="}}, false},     // padding short
      {&plain, "/", {{"Authorization", "Basic YWI6aHVudGVyMg==="}}, false},   // padding extra
      {&plain, "/", {{"Authorization", "Basic " + good + "===="}}, false},  // a group of padding
      {&plain, "/", {{"Authorization", "Basic YWI6aHVudGVyMh=="}}, false},    // stray bits
      {&plain, "/", {{"Authorization", "Basic YW55b25lOmh1bnRlcjJ="}}, false},  // stray bits
      {&plain, "/", {{"Authorization", "Basic YW55b25l Omh1bnRlcjI="}}, false},
      {&plain, "/", {{"Authorization", "Basic YW55b25l=Omh1bnRlcjI"}}, false},
      {&plain, "/", {{"Authorization", "Basic Pz8/Omh1bnRlcjI="}}, true},   // "???:hunter2"
      {&plain, "/", {{"Authorization", "Basic Pz8_Omh1bnRlcjI="}}, false},  // the same in the URL-safe alphabet
      // Credentials must be UTF-8.
      {&plain, "/", {{"Authorization", "Basic " + b64("\xFF:hunter2")}}, false},
      {&plain, "/", {{"Authorization", "Basic " + b64("\xC3\xA4:hunter2")}}, true},
      // A bound user name.
      {&bob, "/", {{"Authorization", "Basic " + b64("bob:hunter2")}}, true},
      {&bob, "/", {{"Authorization", "Basic " + b64("Bob:hunter2")}}, false},
      {&bob, "/", {{"Authorization", "Basic " + b64("alice:hunter2")}}, false},
      {&bob, "/?token=hunter2", {{"Authorization", "Basic " + b64("alice:hunter2")}}, true},
      {&bob, "/", {{"Authorization", "Bearer hunter2"}}, true},
      {&bob, "/?token=hunter2", {}, true},
      // ":" splits at the first one: a password may hold it.
      {&colon, "/", {{"Authorization", "Basic " + b64("bob:a:b")}}, true},
      {&colon, "/", {{"Authorization", "Basic " + b64("bob:a")}}, false},
      // Bearer.
      {&plain, "/", {{"Authorization", "Bearer hunter2"}}, true},
      {&plain, "/", {{"Authorization", "bearer hunter2"}}, true},
      {&plain, "/", {{"Authorization", "BEARER   hunter2  "}}, true},
      {&plain, "/", {{"Authorization", "Bearer hunter"}}, false},
      {&plain, "/", {{"Authorization", "Bearer hunter22"}}, false},
      {&plain, "/", {{"Authorization", "Bearer Hunter2"}}, false},
      {&plain, "/", {{"Authorization", "Token hunter2"}}, false},
      {&plain, "/", {{"Authorization", "Bearer " + good}}, false},
      {&spaced, "/", {{"Authorization", "Bearer hunter 2"}}, true},
      // Unreadable bytes: the header counts as absent.
      {&plain, "/", {{"Authorization", "Bearer hunter2\r"}}, false},
      {&plain, "/", {{"Authorization", "Bearer hunter2\x7F"}}, false},
      {&plain, "/", {{"Authorization", "Bearer hunter2 \xC3\xA4"}}, false},
      // Only the first Authorization header counts.
      {&plain, "/", {{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer hunter2"}}, false},
      {&plain, "/", {{"X-Other", "1"}, {"Authorization", "Bearer hunter2"}}, true},
      // The token query parameter, form-decoded, the last one counting.
      {&plain, "/?token=hunter2", {}, true},
      {&plain, "/ws?a=1&token=hunter2&b", {}, true},
      {&plain, "/?token=hunt%65r2", {}, true},
      {&plain, "/?tok%65n=hunter2", {}, true},
      {&plain, "/?token=hunter2&token=bad", {}, false},
      {&plain, "/?token=bad&token=hunter2", {}, true},
      {&plain, "/?token=hunter2&token", {}, false},
      {&plain, "/?token", {}, false},
      {&plain, "/?token=", {}, false},
      {&plain, "/?Token=hunter2", {}, false},
      {&plain, "/?token=hunter2x", {}, false},
      {&plain, "/?x=hunter2", {}, false},
      {&plain, "/?token%3Dhunter2", {}, false},
      {&spaced, "/?token=hunter+2", {}, true},
      {&spaced, "/?token=hunter%202", {}, true},
      {&plain, "/?token=hunter%2B2", {}, false},
      {&plain, "/?&&token=hunter2&&", {}, true},
      // A broken percent escape makes the whole query unreadable.
      {&plain, "/?token=hunter2&x=%zz", {}, false},
      {&plain, "/?x=%4&token=hunter2", {}, false},
      {&plain, "/?token=%zz&token=hunter2", {}, false},
      // Characters browsers send raw in a query do not.
      {&plain, "/?x={|}^`[]\\\"&token=hunter2", {}, true},
      {&plain, "/?x=\xC3\xA4&token=hunter2", {}, true},
      // A failed header never refuses by itself.
      {&plain, "/?token=hunter2", {{"Authorization", "Bearer wrong"}}, true},
      {&plain, "/?token=hunter2", {{"Authorization", "Bearer hunter22"}}, true},
      {&plain, "/?token=hunter2", {{"Authorization", "Basic YWI6aHVudGVyMg"}}, true},
      {&plain, "/?token=hunter2", {{"Authorization", "Basic " + b64("\xFF:hunter2")}}, true},
      {&plain, "/?token=hunter2", {{"Authorization", "Bearer\thunter2"}}, true},
      {&plain, "/?token=hunter2", {{"Authorization", "Digest x"}}, true},
      {&plain, "/?token=hunter2", {{"Authorization", "Bearer x\x01"}}, true},
      {&plain, "/?token=bad", {{"Authorization", "Bearer hunter2"}}, true},
  };
  for (const auto& c : cases) {
    std::string where = "target '" + c.target + "'";
    for (const auto& [k, v] : c.headers) where += ", " + k + ": '" + v + "'";
    EXPECT_EQ(c.login->admits(c.target, c.headers), c.admitted) << where << " (password '" << c.login->password << "')";
  }
}

TEST(SecretEquals, LengthFirstThenEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
    size_t examined;
  };
  const std::string long_a(1000, 'k');
  std::string long_b = long_a;
  long_b[0] = 'x';
  const Case cases[] = {
      {"", "", true, 0},
      {"hunter2", "hunter2", true, 7},
      {"hunter2", "hunter3", false, 7},
      {"hunter2", "xunter2", false, 7},  // an early mismatch still looks at every pair
      {"hunter2", "hunter22", false, 0},
      {"hunter2", "hunter", false, 0},
      {"", "x", false, 0},
      {long_a, long_b, false, 1000},
      {long_a, long_a, true, 1000},
      {std::string("a\0b", 3), std::string("a\0c", 3), false, 3},
  };
  for (const auto& c : cases) {
    size_t examined = 12345;
    EXPECT_EQ(secret_equals(c.a, c.b, &examined), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(examined, c.examined) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(secret_equals(c.a, c.b), c.equal);
  }
}

// --- The middleware, driven through a real io_context. ---

using testsupport::LogCapture;
using testsupport::Outcome;
using testsupport::SpyBody;

// The route behind the layers: its answer names the request it got.
http::Response route_answer(const http::Request& r) {
  auto body = std::make_shared<const std::string>("route " + r.method + " " + r.target);
  http::Response res = http::shared_response(200, "text/html", body);
  res.header("X-Route", "1");
  return res;
}

Outcome run_login(const Login& login, http::Request req) {
  return testsupport::run_through_layer(check(std::make_shared<const Login>(login)), route_answer, std::move(req));
}

http::Request request(std::string method, std::string target, http::Headers headers) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

const std::string kChallenge = "Basic realm=\"qorl\", charset=\"UTF-8\"";
const std::string kRefusal =
    "qorl needs its password: open the link qorl printed when it started, sign in when the browser asks, or send "
    "Authorization: Bearer <password>";

TEST(LoginCheck, RefusalIsExactAndLeavesTheBodyUnread) {
  const Login login{"hunter2", none, false};
  struct Case {
    std::string method, target;
    std::string logged_path;
  };
  const Case cases[] = {
      {"GET", "/", "/"},
      {"GET", "", "/"},
      {"POST", "/upload?token=wrong", "/upload"},
      {"GET", "/client.js/", "/client.js/"},
  };
  for (const auto& c : cases) {
    auto spy = std::make_shared<SpyBody>();
    http::Request req = request(c.method, c.target, {{"Authorization", "Bearer wrong"}});
    req.body = spy;
    LogCapture log("qorl::login");

    Outcome out = run_login(login, std::move(req));

    EXPECT_EQ(out.response.status, 401u) << c.target;
    EXPECT_EQ(kChallenge.size(), 35u);
    EXPECT_EQ(out.response.headers, (http::Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                                   {"WWW-Authenticate", kChallenge}}));
    EXPECT_EQ(std::string(out.response.body), kRefusal);
    EXPECT_FALSE(out.response.close);
    EXPECT_FALSE(out.seen) << "the refused request reached the route";
    EXPECT_FALSE(spy->read) << "the refused request's body was read";
    ASSERT_EQ(log.sink->lines.size(), 1u);
    EXPECT_EQ(log.sink->lines[0].first, spdlog::level::debug);
    EXPECT_EQ(log.sink->lines[0].second, "no password: " + c.method + " " + c.logged_path);
  }
}

TEST(LoginCheck, AdmittedRequestGoesOnUnchanged) {
  const Login login{"hunter2", "bob", false};
  struct Case {
    std::string target;
    http::Headers headers;
  };
  const Case cases[] = {
      {"/healthz", {}},
      {"/?token=hunter2", {{"Accept", "text/html"}}},
      {"/stats", {{"Authorization", "Basic " + b64("bob:hunter2")}}},
      {"/ws", {{"authorization", "Bearer hunter2"}, {"Origin", "http://localhost"}}},
  };
  for (const auto& c : cases) {
    auto spy = std::make_shared<SpyBody>();
    http::Request req = request("PUT", c.target, c.headers);
    req.body = spy;
    LogCapture log("qorl::login");

    Outcome out = run_login(login, std::move(req));

    EXPECT_EQ(out.response.status, 200u) << c.target;
    EXPECT_EQ(out.response.headers, (http::Headers{{"Content-Type", "text/html"}, {"X-Route", "1"}}));
    EXPECT_EQ(std::string(out.response.body), "route PUT " + c.target);
    ASSERT_TRUE(out.seen);
    EXPECT_EQ(out.seen->target, c.target);
    EXPECT_EQ(out.seen->headers, c.headers);
    EXPECT_EQ(out.seen->body, spy);
    EXPECT_TRUE(log.sink->lines.empty());
  }
}

// The router's order: the Host/Origin check outside the login.
TEST(LoginCheck, ForeignPageGets403BeforeTheLogin) {
  auto seen = std::make_shared<std::optional<http::Request>>();
  http::Handler chain = http::wrap(
      http::wrap(testsupport::noting_route(seen, route_answer),
                 check(std::make_shared<const Login>(Login{"hunter2", none, false}))),
      access::check(std::make_shared<const access::Access>(none, none)));
  LogCapture access_log("qorl::access");
  LogCapture login_log("qorl::login");

  const std::string text =
      "qorl only takes requests from its own page, not from https://evil.example. To let that site connect, start "
      "qorl with --allowed-origins=https://evil.example";
  http::Response out = testsupport::run_request(
      chain, request("GET", "/ws", {{"Host", "localhost:6901"}, {"Origin", "https://evil.example"},
                                    {"Upgrade", "websocket"}}));
  EXPECT_EQ(out.status, 403u);
  EXPECT_EQ(std::string(out.body), text);
  ASSERT_EQ(access_log.sink->lines.size(), 1u);
  EXPECT_EQ(access_log.sink->lines[0].second, "refused GET /ws: " + text);
  EXPECT_TRUE(login_log.sink->lines.empty());

  // The same request from the server's own page reaches the login.
  out = testsupport::run_request(
      chain, request("GET", "/ws", {{"Host", "localhost:6901"}, {"Origin", "http://localhost:6901"}}));
  EXPECT_EQ(out.status, 401u);
  out = testsupport::run_request(
      chain, request("GET", "/ws?token=hunter2", {{"Host", "localhost:6901"}, {"Origin", "http://localhost:6901"}}));
  EXPECT_EQ(out.status, 200u);
  EXPECT_FALSE(!*seen);
}

}  // namespace
}  // namespace qorl::login
