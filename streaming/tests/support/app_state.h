// A server state for tests whose input thread and microphone relay are
// channels the test reads.
#pragma once

#include <chrono>

#include "server/server.h"

namespace testsupport {

struct TestState {
  qorl::server::AppState state;
  qorl::chan::Receiver<qorl::mac::input::InputEvent> input_rx;
  qorl::chan::Receiver<qorl::mic::MicMsg> mic_rx;

  explicit TestState(bool read_only) {
    state.hub = qorl::hub::Hub::create();
    state.read_only = read_only;
    state.started = std::chrono::steady_clock::now();
    auto [tx, rx] = qorl::chan::unbounded<qorl::mac::input::InputEvent>();
    state.hub->set_input(tx);
    input_rx = std::move(rx);
    auto [mtx, mrx] = qorl::chan::unbounded<qorl::mic::MicMsg>();
    state.mic = mtx;
    mic_rx = std::move(mrx);
  }
};

}  // namespace testsupport
