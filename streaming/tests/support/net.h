// Raw loopback TCP for tests that must send exactly the bytes they mean,
// malformed ones included.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

struct Exchange {
  std::string received;  // everything read
  bool closed = false;   // the server closed the connection (vs. the time-out)
};

// Connects to 127.0.0.1:port, sends `bytes`, then reads until the server
// closes the connection or `wait` passes.
Exchange exchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds wait);

// A connected socket (or -1), for tests that hold a connection open.
int connect_loopback(uint16_t port);

// A free loopback port (bound and released).
uint16_t free_port();

}  // namespace testsupport
