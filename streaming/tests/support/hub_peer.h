// Test access to hub and client state that only a display switch or a run of
// acknowledgements would otherwise produce, for tests that need a viewer in
// that state without driving it there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <mutex>

#include "hub/hub.h"

namespace qorl::hub {

struct TestPeer {
  // As after a display switch: clients below `floor` may not inject input.
  static void set_input_floor(Hub& hub, uint64_t floor) {
    std::lock_guard lock(hub.input_mutex_);
    hub.input_floor_ = floor;
  }
  // The smoothed queue delay and delivery rate, as acknowledgements would leave them.
  static void set_estimates(Client& client, double queue_ms, double rate_bps) {
    {
      std::lock_guard lock(client.rtt_mutex_);
      client.rtt_.queue_ms = queue_ms;
    }
    std::lock_guard lock(client.delivery_mutex_);
    client.delivery_.rate_bps = rate_bps;
  }
  // Queues a screenshot request and runs `also` under the same lock, so the
  // capture loop cannot take the request before `also` is done.
  template <class F>
  static void add_snapshot_waiter(Hub& hub, SnapshotSender waiter, F also) {
    hub.snapshot_waiters_.with([&](std::vector<SnapshotSender>& w) {
      w.push_back(std::move(waiter));
      also();
    });
  }
  // Screenshot requests the capture loop has not taken yet.
  static size_t snapshot_waiters(Hub& hub) {
    return hub.snapshot_waiters_.with([](const std::vector<SnapshotSender>& w) { return w.size(); });
  }
  // Forgets the frames in flight and leaves the client's flags alone.
  static void clear_inflight(Client& client) { client.forget_inflight(); }
};

}  // namespace qorl::hub
