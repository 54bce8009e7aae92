#include "support/sigterm_cases.h"

#include <csignal>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "support/qorl_server.h"
#include "support/ws_client.h"

namespace testsupport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string to_string(Busy busy) {
  switch (busy) {
    case Busy::SignedIn: return "signed_in";
    case Busy::Viewer: return "viewer";
    case Busy::Http2Download: return "http2_download";
  }
  return "?";
}

std::vector<Busy> all_busy_cases() { return {Busy::SignedIn, Busy::Viewer, Busy::Http2Download}; }

namespace {

std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>(payload.size() >> shift);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  return f + payload;
}

// Reads the viewer's messages until the first Video message, which it
// acknowledges so the server keeps streaming.
bool first_video(WsClient& ws, std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  if (!ws.next_of("hello", wait) || !ws.send_text("v,1")) return false;
  while (Clock::now() < end) {
    auto m = ws.next(std::chrono::seconds(2));
    if (!m) return false;
    if (m->text || m->data.size() <= 16 || uint8_t(m->data[0]) != 1) continue;
    uint32_t seq = 0;
    for (int i = 2; i < 6; ++i) seq = seq << 8 | uint8_t(m->data[i]);
    return ws.send_text("a," + std::to_string(seq));
  }
  return false;
}

}  // namespace

struct HeldHttp2Get::Impl {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls;
  std::string in;
};

HeldHttp2Get::HeldHttp2Get(uint16_t port, const std::string& path) : impl_(new Impl) {
  impl_->ctx.set_verify_mode(asio::ssl::verify_none);
  impl_->tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(impl_->io, impl_->ctx);
  auto& tls = *impl_->tls;
  boost::system::error_code ec;
  tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) tls.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return;
  std::string authority = "127.0.0.1:" + std::to_string(port);
  // :method GET, :scheme https, then :path and :authority as literals.
  std::string headers = "\x82\x87";
  headers += '\x44' + std::string(1, static_cast<char>(path.size())) + path;
  headers += '\x41' + std::string(1, static_cast<char>(authority.size())) + authority;
  // SETTINGS_INITIAL_WINDOW_SIZE = 0: no body byte may come until we allow it.
  std::string settings("\x00\x04\x00\x00\x00\x00", 6);
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, settings) + h2_frame(1, 0x5, 1, headers);
  asio::write(tls, asio::buffer(out), ec);
}

HeldHttp2Get::~HeldHttp2Get() { delete impl_; }

std::optional<int> HeldHttp2Get::response_started(std::chrono::milliseconds wait) {
  auto& tls = *impl_->tls;
  if (!tls.next_layer().is_open()) return std::nullopt;
  const auto end = Clock::now() + wait;
  std::string& in = impl_->in;
  for (;;) {
    while (in.size() >= 9) {
      size_t len = size_t(uint8_t(in[0])) << 16 | size_t(uint8_t(in[1])) << 8 | uint8_t(in[2]);
      if (in.size() < 9 + len) break;
      const uint8_t type = uint8_t(in[3]);
      std::string payload = in.substr(9, len);
      in.erase(0, 9 + len);
      if (type == 1 && !payload.empty()) return uint8_t(payload[0]);
    }
    const auto now = Clock::now();
    if (now >= end) break;
    char buf[16384];
    boost::system::error_code ec;
    size_t n = 0;
    bool done = false;
    tls.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    impl_->io.restart();
    impl_->io.run_for(end - now);
    if (!done) {
      tls.next_layer().cancel(ec);
      impl_->io.restart();
      impl_->io.run();
      break;
    }
    if (ec) break;
    in.append(buf, n);
  }
  return std::nullopt;
}

SigtermRun sigterm_while(Busy busy, std::chrono::milliseconds deadline) {
  SigtermRun run;
  std::vector<std::string> args{"--enable-basic-auth=false"};
  TempDir tls_dir;
  std::map<std::string, std::optional<std::string>> env;
  if (busy == Busy::Http2Download) {
    args.push_back("--tls");
    env["QORL_TLS_DIR"] = tls_dir.path().string();
  }
  QorlServer server(args, env);
  run.started = server.listening() && server.wait_log("can use this desktop\n", std::chrono::seconds(20));
  if (!run.started) {
    run.why_not = "no sign-in line: " + server.log();
    return run;
  }
  std::unique_ptr<WsClient> viewer;
  std::unique_ptr<HeldHttp2Get> download;
  switch (busy) {
    case Busy::SignedIn:
      run.busy = true;
      break;
    case Busy::Viewer:
      viewer = std::make_unique<WsClient>(server.port(), "/ws");
      run.busy = viewer->open() && first_video(*viewer, std::chrono::seconds(20));
      if (!run.busy) run.why_not = "the viewer got no video";
      break;
    case Busy::Http2Download:
      download = std::make_unique<HeldHttp2Get>(server.port(), "/inter.woff2");
      run.busy = download->response_started(std::chrono::seconds(20)) == 0x88;
      if (!run.busy) run.why_not = "the HTTP/2 response did not start with 200";
      break;
  }
  const auto sent = Clock::now();
  server.child().kill(SIGTERM);
  run.result = server.child().wait(deadline);
  run.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
  if (!run.result) run.why_not = "still running after SIGTERM; its log:\n" + server.log();
  return run;
}

}  // namespace testsupport
