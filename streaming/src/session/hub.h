// The hub: the one meeting point of the streaming server. It registers the
// receivers (viewer sessions and recordings), queues every outgoing message
// to them, carries the acknowledgement and round-trip estimates that drive
// flow control, owns the wake pipe through which any part makes the capture
// thread look again, gates input during a display switch and holds the small
// pieces of state several threads exchange.
//
// Lock order: display-request lock, then input lock, then clients lock. The
// "sz" command takes input, then fit-limits, then resize-request. hello()
// takes the info lock and then the stripes lock, never both at once. A
// client's in-flight, rtt and delivery locks are never held together. No lock
// is ever held across a co_await or while waiting on the wake pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mac/input_event.h"
#include "record/snapshot.h"
#include "record/wait.h"

namespace qorl::hub {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// One message to a client: JSON text (a WebSocket text message) or a binary
// message in a shared buffer, so one encoded stripe goes to many clients
// without a copy.
struct Out {
  struct Text {
    std::string json;
  };
  struct Bin {
    Bytes bytes;
  };
  std::variant<Text, Bin> value;

  static Out text(std::string json) { return Out{Text{std::move(json)}}; }
  static Out bin(Bytes bytes) { return Out{Bin{std::move(bytes)}}; }
};

// A client's out queue. Unbounded: video in it is bounded by the in-flight
// window and the encode thread's closing of a hopeless viewer. The consumer
// (a session's sender task or a recording task) installs a notifier that is
// called, outside the queue's lock, after each push.
class OutQueue {
 public:
  // false, and the message is dropped, once the consumer has closed the queue.
  bool push(Out out);
  std::deque<Out> take_all();
  void close();
  bool closed() const;
  size_t size() const;
  void set_notify(std::function<void()> notify);

 private:
  mutable std::mutex mutex_;
  std::deque<Out> items_;
  bool closed_ = false;
  std::function<void()> notify_;
};

// One sent and not yet acknowledged video frame.
struct Inflight {
  Instant sent;
  uint64_t bytes = 0;
  uint32_t seq = 0;
};

struct Delivery {
  uint64_t acked = 0;    // bytes acknowledged in the current window
  double rate_bps = 0;   // smoothed delivery rate
  Instant since;         // start of the current window
};

struct Rtt {
  double min_ms = std::numeric_limits<double>::max();
  double queue_ms = 0;
  Instant min_at;
};

// One registered receiver: a viewer session or a recording in progress.
class Client {
 public:
  Client(uint64_t id, std::shared_ptr<OutQueue> tx, Instant now);

  const uint64_t id;
  const std::shared_ptr<OutQueue> tx;

  std::mutex inflight_mutex;
  std::deque<Inflight> inflight;  // oldest first
  std::mutex delivery_mutex;
  Delivery delivery;
  std::mutex rtt_mutex;
  Rtt rtt;

  std::atomic<uint32_t> min_rtt_ms{0};
  std::atomic<bool> video{false};
  std::atomic<bool> audio{false};
  std::atomic<bool> want_key{true};
  std::atomic<bool> synced{false};

  // Queues a message; dropped silently when the receiver is gone.
  void send(Out out) const { tx->push(std::move(out)); }

  // An acknowledgement of frame `seq`: retires it and every older frame,
  // measures the round trip when the frame itself was still in flight, and
  // feeds the delivery-rate window.
  void on_ack(uint32_t seq, Instant now);

  // The number of frames in flight and the age of the oldest in whole ms.
  std::pair<size_t, uint64_t> backlog(Instant now);
};

using ClientPtr = std::shared_ptr<Client>;

// Statistics counters, only ever increased; reported by /stats in this order.
struct Counters {
  std::atomic<uint64_t> captured{0}, encoded{0}, bytes{0}, encode_us_total{0}, grab_us_total{0},
      convert_us_total{0}, flow_blocked{0}, paintovers{0}, keyframes{0}, refines{0}, damage_wait_us_total{0},
      send_lat_us_total{0};
};

struct Stripe {
  uint32_t top = 0;
  uint32_t height = 0;
};

class Hub {
 public:
  // The one hub of the process. A wake pipe that cannot be made is an
  // unrecoverable error.
  static std::shared_ptr<Hub> create();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Makes the capture thread look again. Never blocks; a full pipe already
  // holds a pending wake-up.
  void wake() const;
  int wake_fd() const { return wake_rd_; }

  ClientPtr add_client(std::shared_ptr<OutQueue> tx, Instant now = Clock::now());
  void remove_client(uint64_t id);
  // Copies of the registered clients, in registration order.
  std::vector<ClientPtr> clients_snapshot();
  // From a client list (taken under the clients lock): those that want video.
  static std::vector<ClientPtr> video_clients(const std::vector<ClientPtr>& clients);
  // After a pipeline build: every client unsynced, wanting a key frame, sent the new hello.
  void restart_clients();

  // The "t":"hello" text: the extras, then "t", "w", "h", "stripes".
  std::string hello();

  // First half of a display switch; nothing when `client_id` is below the
  // input floor, when there is no input sender, or when the input thread is gone.
  std::optional<mac::DisplayRequest> pause_display_input(uint32_t display, uint64_t client_id);

  // Hello extras: a key already present keeps its place and takes the new value.
  void info_set(const std::string& key, nlohmann::ordered_json value);
  // Removes a key by moving the last key into its place.
  void info_remove(const std::string& key);

  void set_stripes(std::vector<Stripe> stripes);
  std::vector<Stripe> stripes();

  // The input thread's sender and the floor below which clients may not inject.
  std::mutex input_mutex;
  std::optional<mac::input::InputSender> input;  // guarded by input_mutex
  std::atomic<uint64_t> input_floor{0};          // written under input_mutex

  std::mutex display_request_mutex;
  std::optional<mac::DisplayRequest> display_request;

  std::mutex cursor_mutex;
  Bytes cursor;  // the latest Cursor message

  std::mutex clip_text_mutex;
  std::optional<std::string> clip_text;

  // Screenshot requests: each gets the next captured frame, once.
  std::mutex snapshot_mutex;
  std::vector<chan::Sender<std::shared_ptr<const record::Snapshot>>> snapshot_waiters;

  std::mutex resize_request_mutex;
  std::optional<std::pair<uint32_t, uint32_t>> resize_request;
  std::mutex fit_limits_mutex;
  std::optional<std::pair<uint32_t, uint32_t>> fit_limits;

  std::atomic<uint64_t> next_id{1};
  std::atomic<uint32_t> width{0}, height{0};
  std::atomic<uint32_t> target_kbps{0};
  Counters counters;
  // Where the picture last changed; reset by each pipeline build.
  wait::Activity activity;

 private:
  Hub(int rd, int wr) : wake_rd_(rd), wake_wr_(wr) {}

  const int wake_rd_;
  const int wake_wr_;
  std::mutex clients_mutex_;
  std::vector<ClientPtr> clients_;
  std::mutex info_mutex_;
  nlohmann::ordered_json info_ = nlohmann::ordered_json::object();
  std::mutex stripes_mutex_;
  std::vector<Stripe> stripes_;
};

}  // namespace qorl::hub
