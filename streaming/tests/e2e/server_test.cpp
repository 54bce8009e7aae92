// The real `kavro qorl` on a loopback port, talked to with curl, openssl and
// raw sockets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "support/net.h"
#include "support/qorl_server.h"

namespace {

using testsupport::curl;
using testsupport::QorlServer;
using namespace std::chrono_literals;

const std::string kPassword = "s3cret-pass";

std::string header_block(const std::string& curl_out) { return curl_out.substr(0, curl_out.find("\r\n\r\n")); }

bool has_header(const std::string& out, const std::string& line) {
  return header_block(out).find("\r\n" + line + "\r\n") != std::string::npos ||
         header_block(out).ends_with("\r\n" + line);
}

std::string body_of(const std::string& curl_out) {
  size_t at = curl_out.find("\r\n\r\n");
  return at == std::string::npos ? "" : curl_out.substr(at + 4);
}

TEST(SignIn, GivenPasswordNeverLogged) {
  QorlServer s({"--basic-auth-password", kPassword});
  ASSERT_TRUE(s.listening()) << s.log();
  std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/";
  EXPECT_TRUE(s.wait_log("] login on: sign in at " + url + " with the password, or open " + url +
                         "?token=<password>\n"))
      << s.log();
  EXPECT_NE(s.log().find(" INFO  qorl] listening on http://127.0.0.1:" + std::to_string(s.port()) + "\n"),
            std::string::npos);
  // The environment's password is not logged either.
  QorlServer e({}, {{"QORL_PASSWORD", kPassword}});
  ASSERT_TRUE(e.listening());
  e.wait_log("login on");
  for (auto* server : {&s, &e}) {
    curl({"-o", "/dev/null", server->url("/nothing")});
    EXPECT_EQ(server->log().find(kPassword), std::string::npos);
  }
}

TEST(SignIn, GeneratedPasswordAndLoginOff) {
  QorlServer s({});
  ASSERT_TRUE(s.listening());
  ASSERT_TRUE(s.wait_log("choose one with --basic-auth-password or QORL_PASSWORD)\n"));
  std::smatch m;
  std::string log = s.log();
  static const std::regex line(
      R"(\] open http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}) to sign in \(the password is ([0-9a-f]{32}); choose one)");
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  EXPECT_EQ(m[2], m[3]);
  auto r = curl({"-o", "/dev/null", "-w", "%{http_code}", s.url("/?token=" + m[2].str())});
  EXPECT_EQ(r.out, "200");

  QorlServer off({"--enable-basic-auth=false"});
  ASSERT_TRUE(off.listening());
  EXPECT_TRUE(off.wait_log("login off (--enable-basic-auth=false): anyone who reaches http://127.0.0.1:" +
                           std::to_string(off.port()) + "/ can use this desktop\n"));
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", off.url("/")}).out, "200");
}

TEST(Login, RefusalAndAdmission) {
  QorlServer s({"--basic-auth-password", kPassword, "--basic-auth-user", "me"});
  ASSERT_TRUE(s.listening());
  auto r = curl({"-i", s.url("/")});
  EXPECT_NE(r.out.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << r.out;
  EXPECT_TRUE(has_header(r.out, "WWW-Authenticate: Basic realm=\"qorl\", charset=\"UTF-8\"")) << r.out;
  EXPECT_TRUE(has_header(r.out, "Content-Type: text/plain; charset=utf-8")) << r.out;
  EXPECT_EQ(body_of(r.out),
            "qorl needs its password: open the link qorl printed when it started, sign in when the browser asks, "
            "or send Authorization: Bearer <password>");

  struct Case {
    std::vector<std::string> args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{s.url("/healthz")}, "200"},
      {{s.url("/client.js?x=1")}, "200"},
      {{s.url("/healthz/")}, "401"},
      {{s.url("/Healthz")}, "401"},
      {{"-u", "me:" + kPassword, s.url("/")}, "200"},
      {{"-H", "Authorization: BASIC bWU6czNjcmV0LXBhc3M=", s.url("/")}, "200"},
      {{"-u", "you:" + kPassword, s.url("/")}, "401"},
      {{"-u", "you:" + kPassword, s.url("/?token=" + kPassword)}, "200"},
      {{"-H", "Authorization: bearer " + kPassword, s.url("/stats")}, "200"},
      {{"-H", "Authorization: Bearer " + kPassword + "x", s.url("/")}, "401"},
      {{s.url("/?token=s3cret%2Dpass")}, "200"},
      {{s.url("/?token=" + kPassword + "&token=no")}, "401"},
      {{s.url("/?token=%zz")}, "401"},
      {{"-H", "Authorization: Basic !!!!", s.url("/")}, "401"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(curl(args).out, c.code) << ::testing::PrintToString(c.args);
  }
}

TEST(Access, HostAndOriginRefusedBeforeLogin) {
  QorlServer s({"--basic-auth-password", kPassword});
  ASSERT_TRUE(s.listening());
  auto host = curl({"-i", "-H", "Host: Example.com:8080", s.url("/")});
  EXPECT_NE(host.out.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos) << host.out;
  EXPECT_EQ(body_of(host.out),
            "qorl doesn't answer for the host \"example.com\". To serve it under that name, start qorl with "
            "--allowed-hosts=example.com");
  auto origin = curl({"-i", "-H", "Origin: http://evil.test", s.url("/ws")});
  EXPECT_NE(origin.out.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos);
  EXPECT_EQ(body_of(origin.out),
            "qorl only takes requests from its own page, not from http://evil.test. To let that site connect, "
            "start qorl with --allowed-origins=http://evil.test");
  EXPECT_TRUE(s.wait_log("WARN  qorl::access] refused GET /ws: qorl only takes requests"));
  std::string own = "http://127.0.0.1:" + std::to_string(s.port());
  auto same = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Origin: " + own, s.url("/healthz")});
  EXPECT_EQ(same.out, "200");
}

TEST(Routes, MethodsPathsAndHeaders) {
  QorlServer s({"--enable-basic-auth=false", "--title", "<>\"&' Ünï"});
  ASSERT_TRUE(s.listening());
  auto post = curl({"-i", "-X", "POST", s.url("/")});
  EXPECT_NE(post.out.find("HTTP/1.1 405 Method Not Allowed\r\n"), std::string::npos) << post.out;
  EXPECT_TRUE(has_header(post.out, "Allow: GET,HEAD")) << post.out;
  EXPECT_EQ(body_of(post.out), "");
  auto missing = curl({"-i", s.url("/nope")});
  EXPECT_NE(missing.out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
  EXPECT_TRUE(has_header(missing.out, "Content-Length: 0")) << missing.out;
  auto head = curl({"-I", s.url("/client.js")});
  EXPECT_NE(head.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_TRUE(has_header(head.out, "Content-Type: text/javascript"));
  EXPECT_TRUE(has_header(head.out, "Cache-Control: no-cache"));
  auto health = curl({"-i", s.url("/healthz")});
  EXPECT_EQ(body_of(health.out), "ok");
  EXPECT_EQ(header_block(health.out).find("Cache-Control"), std::string::npos);
  auto page = curl({s.url("/")});
  const std::string escaped = "&lt;&gt;&quot;&amp;&#39; Ünï";
  size_t count = 0;
  for (size_t at = page.out.find(escaped); at != std::string::npos; at = page.out.find(escaped, at + 1)) ++count;
  EXPECT_EQ(count, 3u) << page.out;
  EXPECT_EQ(page.out.find("{{title}}"), std::string::npos);
  auto stats = curl({"-i", s.url("/stats")});
  EXPECT_TRUE(has_header(stats.out, "Content-Type: application/json"));
  // Nobody watches: nothing captured; the capture source took its first
  // whole frame as damage; the bitrate starts at its initial target.
  auto json = nlohmann::ordered_json::parse(body_of(stats.out));
  EXPECT_GE(json["damage_events"].get<uint64_t>(), 1u);
  json["damage_events"] = 1;
  EXPECT_EQ(json.dump(),
            R"({"captured":0,"encoded":0,"bytes":0,"encode_us_total":0,"grab_us_total":0,"convert_us_total":0,)"
            R"("flow_blocked":0,"paintovers":0,"keyframes":0,"refines":0,"target_kbps":8000,"damage_events":1,)"
            R"("damage_wait_us_total":0,"send_lat_us_total":0,"clients":[]})");
  auto icon = curl({"-i", s.url("/favicon.ico")});
  EXPECT_TRUE(has_header(icon.out, "Content-Type: image/x-icon"));
  auto font = curl({"-i", s.url("/inter.woff2")});
  EXPECT_TRUE(has_header(font.out, "Content-Type: font/woff2"));
  EXPECT_EQ(body_of(font.out).substr(0, 4), "wOF2");
}

TEST(Startup, FatalErrorsEndWithStatusOne) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "icon.jpg") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--favicon", (dir.path() / "icon.jpg").string()}, ": expected an .ico, .png, .gif, .webp or .svg file"},
      {{"--favicon", (dir.path() / "missing.PNG").string()}, "missing.PNG: No such file or directory"},
      {{"--favicon", (dir.path() / ".png").string()}, "expected an .ico"},
      {{"--max-record-seconds", "inf"}, "--max-record-seconds inf"},
      {{"--max-record-seconds", "1e20"}, "--max-record-seconds 1e20"},
      {{"--tls-cert", "/nonexistent"}, "--tls-cert and --tls-key go together"},
      {{"--addr", "203.0.113.77"}, "ERROR qorl] bind: "},
      {{"--addr", "no-such-host.invalid"}, "ERROR qorl] bind: "},
  };
  for (const auto& c : cases) {
    QorlServer s(c.args, {}, false);
    auto r = s.child().wait(20s);
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r->status, 1) << r->err;
    EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("listening on"), std::string::npos) << r->err;
  }
}

TEST(Startup, PortInUse) {
  QorlServer first({});
  ASSERT_TRUE(first.listening());
  QorlServer second({"--port", std::to_string(first.port())}, {}, false);
  auto r = second.child().wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 1);
  EXPECT_NE(r->err.find("ERROR qorl] bind: "), std::string::npos) << r->err;
  EXPECT_EQ(r->err.find("login"), std::string::npos);
}

TEST(Shutdown, SignalsEndCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    QorlServer s({});
    ASSERT_TRUE(s.listening());
    ASSERT_TRUE(s.wait_log("to sign in"));
    s.child().kill(sig);
    auto r = s.child().wait(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << sig;
    EXPECT_NE(r->err.find(" INFO  qorl] shutting down\n"), std::string::npos) << r->err;
  }
}

// HTTP/2 by prior knowledge over TLS, whatever ALPN chose, as a client may
// speak it: the preface, empty SETTINGS and one GET. Gives the response's
// status byte (0x88 is ":status: 200" from the static table) and its body.
std::pair<int, std::string> h2_get_over_tls(uint16_t port, const std::string& path) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
  tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  tls.handshake(asio::ssl::stream_base::client);
  auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
    return f + payload;
  };
  std::string authority = "127.0.0.1:" + std::to_string(port);
  std::string headers = "\x82\x87";
  headers += '\x44' + std::string(1, static_cast<char>(path.size())) + path;
  headers += '\x41' + std::string(1, static_cast<char>(authority.size())) + authority;
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "") + frame(1, 0x5, 1, headers);
  asio::write(tls, asio::buffer(out));
  std::string in;
  int status = -1;
  std::string body;
  tls.next_layer().non_blocking(false);
  timeval tv{10, 0};
  setsockopt(tls.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    char buf[16384];
    boost::system::error_code ec;
    size_t n = tls.read_some(asio::buffer(buf), ec);
    if (ec) break;
    in.append(buf, n);
    bool done = false;
    while (in.size() >= 9) {
      size_t len = (static_cast<uint8_t>(in[0]) << 16) | (static_cast<uint8_t>(in[1]) << 8) | static_cast<uint8_t>(in[2]);
      if (in.size() < 9 + len) break;
      uint8_t type = static_cast<uint8_t>(in[3]), flags = static_cast<uint8_t>(in[4]);
      std::string payload = in.substr(9, len);
      in.erase(0, 9 + len);
      if (type == 1 && !payload.empty()) status = static_cast<uint8_t>(payload[0]);
      if (type == 0) body += payload;
      if ((type == 0 || type == 1) && (flags & 1)) done = true;
    }
    if (done) break;
  }
  return {status, body};
}

testsupport::RunOptions alpn_options() {
  testsupport::RunOptions o;
  o.input = "Q\n";
  return o;
}

TEST(Tls, SelfSignedMadeOnceAndReused) {
  testsupport::TempDir certs;
  std::map<std::string, std::optional<std::string>> env{{"QORL_TLS_DIR", certs.path().string()}};
  std::string first_pem;
  for (int run = 0; run < 2; ++run) {
    QorlServer s({"--tls", "--enable-basic-auth=false"}, env);
    ASSERT_TRUE(s.listening()) << s.log();
    std::string log = s.log();
    EXPECT_NE(log.find("listening on https://127.0.0.1:"), std::string::npos);
    EXPECT_EQ(log.find("made a self-signed certificate") != std::string::npos, run == 0) << log;
    std::ifstream in(certs.path() / "qorl-tls.pem");
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    if (run == 0) first_pem = pem;
    EXPECT_EQ(pem, first_pem);
    std::string base = "https://127.0.0.1:" + std::to_string(s.port());
    auto r = curl({"-k", base + "/healthz"});
    EXPECT_EQ(r.out, "ok") << r.err;
    // ALPN offers only http/1.1.
    auto alpn = testsupport::run({"/usr/bin/openssl", "s_client", "-alpn", "h2,http/1.1", "-connect",
                                  "127.0.0.1:" + std::to_string(s.port())},
                                 alpn_options());
    EXPECT_NE(alpn.out.find("ALPN protocol: http/1.1"), std::string::npos) << alpn.out << alpn.err;
    // A browser or curl takes http/1.1 from ALPN; a client that sends the
    // HTTP/2 preface anyway is served HTTP/2.
    auto h1 = curl({"-k", "-o", "/dev/null", "-w", "%{http_version} %{http_code}", base + "/healthz"});
    EXPECT_EQ(h1.out, "1.1 200") << h1.err;
    EXPECT_EQ(h2_get_over_tls(s.port(), "/healthz"), (std::pair<int, std::string>{0x88, "ok"}));
  }
}

TEST(Tls, HandshakeFailuresConcernOnlyTheirConnection) {
  testsupport::TempDir certs;
  QorlServer s({"--tls", "--enable-basic-auth=false"},
               {{"QORL_TLS_DIR", certs.path().string()}, {"QORL_LOG", "info,qorl::tls=debug"}});
  ASSERT_TRUE(s.listening());
  // Plain HTTP on the HTTPS port: a debug line, and the connection is dropped.
  auto plain = testsupport::exchange(s.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s);
  EXPECT_TRUE(plain.closed);
  EXPECT_TRUE(s.wait_log("DEBUG qorl::tls] TLS handshake: "));
  // A client that sends nothing is dropped after the handshake time-out, silently.
  auto silent = testsupport::exchange(s.port(), "", 20s);
  EXPECT_TRUE(silent.closed);
  EXPECT_EQ(curl({"-k", "https://127.0.0.1:" + std::to_string(s.port()) + "/healthz"}).out, "ok");
  std::string log = s.log();
  size_t first = log.find("TLS handshake: ");
  EXPECT_EQ(log.find("TLS handshake: ", first + 1), std::string::npos) << log;
}

TEST(Tls, GivenPairAndBrokenPairs) {
  testsupport::TempDir dir;
  auto key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
  auto other_key = (dir.path() / "other.pem").string();
  ASSERT_EQ(testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=t",
                              "-days", "2"})
                .status,
            0);
  ASSERT_EQ(testsupport::run({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-out", other_key})
                .status,
            0);
  {
    QorlServer s({"--tls-cert", cert, "--tls-key", key, "--tls=true", "--enable-basic-auth=false"});
    ASSERT_TRUE(s.listening()) << s.log();
    EXPECT_TRUE(s.wait_log("HTTPS with the certificate " + cert));
    EXPECT_EQ(curl({"-k", "https://127.0.0.1:" + std::to_string(s.port()) + "/healthz"}).out, "ok");
    EXPECT_FALSE(std::filesystem::exists(s.home() / ".config" / "qorl"));
  }
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--tls-cert", cert, "--tls-key", other_key}, "the certificate and key don't work together: "},
           {{"--tls-cert", cert, "--tls-key", (dir.path() / "none.pem").string()}, "reading the key "},
           {{"--tls-key", key}, "--tls-cert and --tls-key go together"},
       }) {
    QorlServer s(args, {}, false);
    auto r = s.child().wait(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    EXPECT_NE(r->err.find("ERROR qorl] " + message), std::string::npos) << r->err;
  }
}

TEST(Http2, SameLayersGuardBothProtocols) {
  QorlServer s({"--basic-auth-password", kPassword});
  ASSERT_TRUE(s.listening());
  auto code = [&](std::vector<std::string> extra, const std::string& path) {
    std::vector<std::string> args{"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_version} %{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(s.url(path));
    return curl(args).out;
  };
  EXPECT_EQ(code({}, "/healthz"), "2 200");
  EXPECT_EQ(code({}, "/"), "2 401");
  EXPECT_EQ(code({"-H", "Authorization: Bearer " + kPassword}, "/"), "2 200");
  // curl sends the Host header as :authority over HTTP/2.
  EXPECT_EQ(code({"-H", "Host: evil.example"}, "/healthz"), "2 403");
  auto body = curl({"--http2-prior-knowledge", s.url("/healthz")});
  EXPECT_EQ(body.out, "ok");
  // Two requests at once (several streams on one connection are shown by
  // the HTTP/2 module's own tests, with a client that multiplexes).
  auto both = curl({"--http2-prior-knowledge", "--parallel", "--parallel-immediate", "-w", "[%{http_version}]",
                    s.url("/healthz"), s.url("/healthz")});
  std::string sorted = both.out;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, "22[[]]kkoo") << both.out;
}

TEST(BadInput, ClearStatusAndServerKeepsServing) {
  QorlServer s({"--basic-auth-password", kPassword});
  ASSERT_TRUE(s.listening());
  const std::string big_body(200000, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    std::string status;  // expected status line prefix, or "" for none
    bool closes;
  };
  const std::vector<Case> cases = {
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400", true},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400", true},
      {"oversized header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", true},
      {"bad percent-encoding", "GET /?token=%G1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 401", false},
      {"bad base64", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic ####\r\n\r\n", "HTTP/1.1 401", false},
      {"invalid UTF-8 credentials",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic /w==\r\n\r\n", "HTTP/1.1 401", false},
      {"refused with a large body",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(big_body.size()) + "\r\n\r\n" +
           big_body,
       "HTTP/1.1 401", true},
      {"host refused with a body",
       "POST / HTTP/1.1\r\nHost: evil.test\r\nContent-Length: 10\r\n\r\n0123456789", "HTTP/1.1 403", true},
      {"too large a body for a route that reads none",
       "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'y'),
       "HTTP/1.1 405", true},
      {"too large a body for GET",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'y'),
       "HTTP/1.1 413", true},
      {"small body read and dropped",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200", false},
      {"chunked garbage", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 4", true},
  };
  for (const auto& c : cases) {
    auto ex = testsupport::exchange(s.port(), c.bytes, 3s);
    EXPECT_EQ(ex.received.substr(0, c.status.size()), c.status) << c.name << "\n" << ex.received;
    EXPECT_EQ(ex.closed, c.closes) << c.name;
  }
  // Everyone else is still served.
  EXPECT_EQ(curl({s.url("/healthz")}).out, "ok");
}

TEST(BadInput, SlowHeadersAreDroppedAfterTheTimeout) {
  // The header time-out is 30 s; a client that sends part of a head and stops
  // is disconnected, while others are served meanwhile.
  QorlServer s({"--enable-basic-auth=false"});
  ASSERT_TRUE(s.listening());
  int fd = testsupport::connect_loopback(s.port());
  ASSERT_GE(fd, 0);
  std::string partial = "GET / HTTP/1.1\r\nHost: 127";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  EXPECT_EQ(curl({s.url("/healthz")}).out, "ok");
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, 45000);
  char c;
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed without a reply
  ::close(fd);
}

}  // namespace
