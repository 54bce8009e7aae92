// A WebSocket viewer of the real server for tests: the hello, and the video
// messages acknowledged as they come, kept per stripe and checked against
// the hello's layout.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/video_checks.h"
#include "support/ws_client.h"

namespace testsupport {

struct Viewer {
  WsClient ws;
  nlohmann::json hello;
  std::map<int, std::vector<std::string>> units;  // stripe -> access units
  std::vector<uint32_t> seqs;

  Viewer(uint16_t port) : ws(port, "/ws") {}

  // The server pings every 500 ms, so a read never waits long; a read that
  // times out would end the connection.
  void receive_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      auto m = ws.next(std::chrono::seconds(2));
      ASSERT_TRUE(m) << "connection ended";
      if (m->text) {
        auto j = nlohmann::json::parse(m->data);
        if (j["t"] == "hello") hello = j;
        continue;
      }
      if (m->data.size() <= 16 || uint8_t(m->data[0]) != 1) continue;
      const uint32_t seq = be32(m->data, 2);
      if (seqs.empty() || seqs.back() != seq) {
        seqs.push_back(seq);
        ws.send_text("a," + std::to_string(seq));
      }
      units[uint8_t(m->data[10])].push_back(m->data.substr(16));
      // Header fields against the hello's layout.
      const auto& stripes = hello["stripes"];
      const int index = uint8_t(m->data[10]);
      EXPECT_EQ(uint8_t(m->data[11]), stripes.size());
      EXPECT_EQ((uint8_t(m->data[14]) << 8 | uint8_t(m->data[15])), stripes[index][0].get<int>());
    }
  }
};

}  // namespace testsupport
