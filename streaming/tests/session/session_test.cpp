// Viewer sessions over real WebSockets on loopback: an in-process server
// whose hub the test controls, and the real binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "server/serve_http.h"
#include "session/commands.h"
#include "support/app_state.h"
#include "support/hub_peer.h"
#include "support/net.h"
#include "support/qorl_server.h"
#include "support/ws_client.h"

namespace qorl::server {
namespace {

using mac::input::InputEvent;
using testsupport::WsClient;
using namespace std::chrono_literals;

// The runtime outlives the state: clients still in the hub hold its executors.
struct WithRuntime {
  rt::Runtime runtime{2, "test-worker"};
};

struct InProcess : WithRuntime, testsupport::TestState {
  uint16_t port = 0;

  explicit InProcess(bool read_only = false) : TestState(read_only) {
    state.index = std::make_shared<const std::string>("page");
    auto bound = bind(runtime.context(), "127.0.0.1", 0);
    auto acceptor = std::move(std::get<tcp::acceptor>(bound));
    port = acceptor.local_endpoint().port();
    rt::spawn(runtime.executor(), serve_plain(std::move(acceptor), router(state)));
  }
  std::vector<InputEvent> events(std::chrono::milliseconds wait = 2s) {
    std::vector<InputEvent> out;
    while (auto e = input_rx.recv(out.empty() ? wait : 200ms)) out.push_back(std::move(*e));
    return out;
  }
  size_t clients() { return state.hub->clients_snapshot().size(); }
  bool wait_clients(size_t n) {
    for (int i = 0; i < 200 && clients() != n; ++i) std::this_thread::sleep_for(10ms);
    return clients() == n;
  }
};

TEST(Session, HelloCursorThenPings) {
  InProcess s;
  auto cursor = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{3, 0, 0, 0, 0, 0});
  s.state.hub->set_cursor(cursor);
  s.state.hub->info_set("os", "linux");
  WsClient ws(s.port, "/ws");
  ASSERT_TRUE(ws.open());
  auto hello = ws.next();
  ASSERT_TRUE(hello && hello->text);
  EXPECT_EQ(hello->data, R"({"os":"linux","t":"hello","w":0,"h":0,"stripes":[]})");
  auto cur = ws.next();
  ASSERT_TRUE(cur && !cur->text);
  EXPECT_EQ(cur->data, std::string(cursor->begin(), cursor->end()));
  auto first = ws.next();
  ASSERT_TRUE(first && first->text);
  auto ping = nlohmann::json::parse(first->data);
  EXPECT_EQ(ping["t"], "ping");
  uint64_t s1 = ping["s"];
  auto second = ws.next_of("ping", 3s);
  ASSERT_TRUE(second);
  uint64_t s2 = nlohmann::json::parse(*second)["s"];
  EXPECT_GT(s2, s1 + 300'000);  // about 500 ms apart
  EXPECT_LT(s2, s1 + 3'000'000);
  // Answering a ping gives the client a round trip in /stats.
  ws.send_text("po," + std::to_string(s2));
  ws.send_text("v,1");
  for (int i = 0; i < 100; ++i) {
    auto stats = nlohmann::json::parse(stats_json(*s.state.hub));
    if (stats["clients"].size() == 1 && stats["clients"][0]["min_rtt_ms"] != 0 && stats["clients"][0]["video"] == true) break;
    std::this_thread::sleep_for(10ms);
  }
  auto stats = nlohmann::json::parse(stats_json(*s.state.hub));
  ASSERT_EQ(stats["clients"].size(), 1u);
  EXPECT_GE(stats["clients"][0]["min_rtt_ms"].get<uint32_t>(), 1u);
  EXPECT_EQ(stats["clients"][0]["video"], true);
}

TEST(Session, ClosingMidPressReleasesAndUnregisters) {
  InProcess s;
  WsClient ws(s.port, "/ws");
  ASSERT_TRUE(ws.open());
  ws.next();
  ASSERT_TRUE(s.wait_clients(1));
  ws.send_text("k,97,1");
  ws.send_text("b,1,1");
  ws.close();
  auto events = s.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<InputEvent::Key>(events[0].value));
  EXPECT_TRUE(std::holds_alternative<InputEvent::Button>(events[1].value));
  EXPECT_TRUE(std::holds_alternative<InputEvent::ReleaseAll>(events[2].value));
  EXPECT_TRUE(s.wait_clients(0));
  // The microphone relay hears that the viewer has gone.
  auto stop = s.mic_rx.recv(2s);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, mic::MicMsg::Kind::Stop);
  EXPECT_EQ(stop->client, 1u);
}

TEST(Session, RefusedWhileADisplaySwitchIsPending) {
  InProcess s;
  s.state.hub->reset_input();
  hub::TestPeer::set_input_floor(*s.state.hub, 5);
  WsClient ws(s.port, "/ws");
  ASSERT_TRUE(ws.open());  // the handshake is answered...
  EXPECT_TRUE(ws.ended_within(3s));  // ...then the socket is dropped, without a message
  EXPECT_EQ(s.clients(), 0u);
  EXPECT_EQ(s.state.hub->next_id, 1u);
  // Input never started (floor 0): viewers are admitted, their input dropped.
  hub::TestPeer::set_input_floor(*s.state.hub, 0);
  WsClient ok(s.port, "/ws");
  auto hello = ok.next();
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->data.find("\"t\":\"hello\""), std::string::npos);
}

TEST(Session, BinaryMessagesRouted) {
  InProcess s;
  WsClient ws(s.port, "/ws");
  ws.next();
  ws.send_binary(std::string("\x11", 1));                // only a kind byte: nothing
  ws.send_binary(std::string("\x05" "abc", 4));          // unknown kind: nothing
  ws.send_binary(std::string("\x11\x89PNG", 5));         // pasted image
  ws.send_binary(std::string("\x12opus!", 6));           // microphone packet
  ws.send_binary(std::string("\x13\x01\x02", 3));        // microphone samples
  auto events = s.events();
  ASSERT_EQ(events.size(), 1u);
  auto* clip = std::get_if<InputEvent::Clipboard>(&events[0].value);
  ASSERT_NE(clip, nullptr);
  auto* png = std::get_if<mac::desktop::ClipContent::Png>(&clip->content.value);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(std::string(png->bytes.begin(), png->bytes.end()), "\x89PNG");
  auto opus = s.mic_rx.recv(2s);
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->kind, mic::MicMsg::Kind::Opus);
  EXPECT_EQ(std::string(opus->bytes.begin(), opus->bytes.end()), "opus!");
  auto pcm = s.mic_rx.recv(2s);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->kind, mic::MicMsg::Kind::Pcm);
  EXPECT_EQ(pcm->bytes.size(), 2u);
  EXPECT_TRUE(ws.next_of("ping", 2s));  // the session goes on
}

TEST(Session, ReadOnlyDropsBinaryMessages) {
  InProcess s(true);
  WsClient ws(s.port, "/ws");
  ws.next();
  ws.send_binary(std::string("\x11\x89PNG", 5));
  ws.send_binary(std::string("\x12opus", 5));
  ws.send_text("m,1,1");
  ws.send_text("v,1");
  EXPECT_TRUE(ws.next_of("ping", 2s));
  EXPECT_TRUE(s.events(300ms).empty());
  EXPECT_FALSE(s.mic_rx.recv(300ms));
}

TEST(Session, BrokenInputEndsOnlyThatSession) {
  InProcess s;
  WsClient bystander(s.port, "/ws");
  bystander.next();
  {
    WsClient bad(s.port, "/ws");
    bad.next();
    bad.send_text("\xff\xfe not text");
    EXPECT_TRUE(bad.ended_within(3s));
  }
  {
    WsClient big(s.port, "/ws");
    big.next();
    big.send_binary(std::string(64 * 1024 * 1024 + 1, 'x'));
    EXPECT_TRUE(big.ended_within(10s));
  }
  {
    // A client that vanishes in the middle of a frame.
    WsClient gone(s.port, "/ws");
    gone.next();
  }
  EXPECT_TRUE(s.wait_clients(1));
  EXPECT_TRUE(bystander.next_of("ping", 2s));
}

// A message may reach 64 MiB, but none of its frames 16 MiB: a longer frame
// ends that session (the viewer leaves the hub), the same length in
// smaller frames does not.
TEST(Session, FramesOverSixteenMibEndTheSession) {
  constexpr size_t kMiB = 1024 * 1024;
  const struct {
    const char* what;
    size_t bytes;
    bool one_frame;
    bool ends;
  } cases[] = {
      {"a frame of 16 MiB", 16 * kMiB, true, false},
      {"a frame of 16 MiB + 1", 16 * kMiB + 1, true, true},
      {"24 MiB in small frames", 24 * kMiB, false, false},
  };
  InProcess s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WsClient ws(s.port, "/ws");
    ASSERT_TRUE(ws.next());
    ASSERT_TRUE(s.wait_clients(1));
    // An unknown kind of binary message: dropped once read.
    const std::string message(c.bytes, '\x7f');
    if (c.one_frame) {
      ws.send_binary_frame(message);
    } else {
      ws.send_binary(message);
    }
    if (c.ends) {
      EXPECT_TRUE(ws.ended_within(10s));
      EXPECT_TRUE(s.wait_clients(0));
    } else {
      // The reader goes on to the next message.
      EXPECT_TRUE(ws.send_text("v,1"));
      bool video = false;
      for (int i = 0; i < 1000 && !video; ++i) {
        auto clients = s.state.hub->clients_snapshot();
        video = clients.size() == 1 && clients[0]->video.load();
        if (!video) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(video) << "the session did not go on";
      ws.close();
      ASSERT_TRUE(s.wait_clients(0));
    }
  }
}

TEST(Session, HandshakeRefusals) {
  InProcess s;
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HEAD /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 405", ""},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400", "Connection header did not include 'upgrade'"},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n" + key +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400", "`Upgrade` header did not include 'websocket'"},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400", "`Sec-WebSocket-Key` header missing"},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: websocket\r\n" + key +
           "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 400", "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: websocket\r\n" + key +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 101", ""},
  };
  for (const auto& c : cases) {
    auto ex = testsupport::exchange(s.port, c.request, 1s);
    EXPECT_EQ(ex.received.substr(0, c.status.size()), c.status) << ex.received;
    if (!c.body.empty()) {
      EXPECT_TRUE(ex.received.ends_with("\r\n\r\n" + c.body)) << ex.received;
    }
  }
  // HTTP/2 has no Connection header, so a WebSocket request there fails the
  // first check (and could not be handed over anyway).
  auto h2 = testsupport::curl({"--http2-prior-knowledge", "-s", "-w", " %{http_code}", "-H", "Sec-WebSocket-Key: x",
                               "-H", "Sec-WebSocket-Version: 13", "-H", "Upgrade: websocket", "-H",
                               "Connection: upgrade", "http://127.0.0.1:" + std::to_string(s.port) + "/ws"});
  EXPECT_EQ(h2.out, "Connection header did not include 'upgrade' 400");
}

TEST(Session, RealServerHelloFromFlags) {
  testsupport::QorlServer server({"--basic-auth-password", "pw", "--read-only", "--audio-enabled=0",
                                  "--file-transfers", "download", "--upload-dir", "/In/"});
  ASSERT_TRUE(server.listening());
  WsClient refused(server.port(), "/ws");
  EXPECT_FALSE(refused.open());  // 401 before the upgrade
  WsClient ws(server.port(), "/ws?token=pw");
  ASSERT_TRUE(ws.open());
  auto hello = ws.next();
  ASSERT_TRUE(hello);
  // The pipeline's display list leads; the start-up's keys follow.
  auto json = nlohmann::ordered_json::parse(hello->data);
  ASSERT_EQ(json.begin().key(), "displays");
  const auto& displays = json["displays"];
  ASSERT_EQ(displays["available"].size(), 1u);
  EXPECT_EQ(displays["selected"], displays["available"][0]["id"]);
  EXPECT_EQ(displays["available"][0]["name"], "Display 1 · Main");
  json.erase("displays");
  EXPECT_EQ(json.dump(),
            R"({"os":"linux","audio":false,"mic":false,"readOnly":true,)"
            R"("files":{"upload":false,"download":true,"dir":"In","drop":false},"t":"hello","w":640,"h":480,)"
            R"("stripes":[[0,480]]})");
  EXPECT_TRUE(server.wait_log("INFO  qorl::server] client 1 connected\n"));
  ws.close();
  EXPECT_TRUE(server.wait_log("INFO  qorl::server] client 1 disconnected\n"));
}

}  // namespace
}  // namespace qorl::server
