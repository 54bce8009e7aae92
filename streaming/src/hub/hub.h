// The hub: the one meeting point of the streaming server. It registers the
// receivers (viewer sessions and recordings), queues every outgoing message
// to them, carries the acknowledgement and round-trip estimates that drive
// flow control, owns the wake pipe through which any part makes the capture
// thread look again, gates input during a display switch and holds the small
// pieces of state several threads exchange.
//
// Every lock is private and taken inside one call, so no caller ever holds
// a hub lock. Where a call needs two or more, the order is: display request,
// then input, then clients (a display switch; admission takes input, then
// clients); input, then fit limits, then resize request ("sz"); clients, then
// one client's in-flight lock (restart_clients). hello() takes the info lock
// and then the stripes lock, never both at once. A client's in-flight, rtt
// and delivery locks are never held together. No lock is ever held across a
// co_await or while waiting on the wake pipe.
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

#include "base/oneshot.h"
#include "hub/input_event.h"
#include "hub/snapshot.h"
#include "hub/wait.h"

namespace qorl::hub {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
using Size = std::pair<uint32_t, uint32_t>;  // width, height in pixels
using SnapshotSender = oneshot::Sender<std::shared_ptr<const record::Snapshot>>;

// Audio messages (10 ms each) a viewer may have waiting: half a second.
inline constexpr size_t kMaxQueuedAudio = 50;

// One message to a client: JSON text (a WebSocket text message) or a binary
// message in a shared buffer, so one encoded stripe goes to many clients
// without a copy.
struct Out {
  struct Text {
    std::string json;
    // Set for a text of which only the newest is worth sending (a ping, a
    // clipboard notice): push_latest replaces one still waiting. Out of the
    // byte range, so it never matches a binary kind.
    int kind = -1;
  };
  struct Bin {
    Bytes bytes;
  };
  std::variant<Text, Bin> value;

  static Out text(std::string json, int kind = -1) { return Out{Text{std::move(json), kind}}; }
  static Out bin(Bytes bytes) { return Out{Bin{std::move(bytes)}}; }
};

// Kinds of the texts push_latest may replace.
inline constexpr int kPingText = 0x100;
inline constexpr int kClipText = 0x101;

// A client's out queue. Unbounded: video in it is bounded by the in-flight
// window and the encode thread's closing of a hopeless viewer. The consumer
// (a session's sender task or a recording task) installs a notifier that is
// called, outside the queue's lock, after each push.
class OutQueue {
 public:
  // false, and the message is dropped, once the consumer has closed the queue.
  bool push(Out out);
  // Like push, but an older message of the same kind (a binary message's
  // first byte, a text's kind) still waiting is dropped first: a newer one
  // makes it useless.
  bool push_latest(Out out);
  // How many binary messages of `kind` (first byte) wait in the queue.
  size_t queued_of_kind(uint8_t kind) const;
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

// In-flight frames beyond which a viewer is hopelessly behind: the fan-out
// sends it the close notice (once) instead of another frame. Keyframe
// requests do not reset the count, so this bounds the video queued to a
// viewer that never reads whatever it asks for.
inline constexpr size_t kHopeless = 600;

// Queued to a viewer that must go: it closes its socket and reconnects.
inline constexpr const char* kCloseNotice = R"({"t":"close"})";

// One registered receiver: a viewer session or a recording in progress.
class Client {
 public:
  Client(uint64_t id, std::shared_ptr<OutQueue> tx, Instant now);

  const uint64_t id;
  const std::shared_ptr<OutQueue> tx;

  std::atomic<uint32_t> min_rtt_ms{0};
  std::atomic<bool> video{false};
  std::atomic<bool> audio{false};
  std::atomic<bool> want_key{true};
  std::atomic<bool> synced{false};
  // Set by resync() (and for a new client): the frames in flight are
  // forgotten again when the keyframe that syncs it goes out.
  std::atomic<bool> forget_at_key{true};
  // The close notice was queued since the viewer went beyond kHopeless.
  std::atomic<bool> close_noticed{false};

  // Queues a message; dropped silently when the receiver is gone.
  void send(Out out) const { tx->push(std::move(out)); }

  // An acknowledgement of frame `seq`: retires it and every older frame,
  // measures the round trip when the frame itself was still in flight, and
  // feeds the delivery-rate window.
  void on_ack(uint32_t seq, Instant now);

  // The number of frames in flight and the age of the oldest in whole ms.
  std::pair<size_t, uint64_t> backlog(Instant now);

  // Starts the viewer's video over: its in-flight frames are forgotten, then
  // it waits for a key frame as ask_keyframe() leaves it. A stalled viewer,
  // "v" switching video on and every pipeline build do this.
  void resync();
  // Unsynced with a key frame wanted; the frames in flight stay ("kf").
  void ask_keyframe();

  // Records a frame as sent; false, recording nothing, when more than
  // kHopeless frames are in flight already.
  bool add_inflight(const Inflight& frame);
  // A copy of the frames in flight, oldest first.
  std::vector<Inflight> inflight() const;
  Rtt rtt() const;
  Delivery delivery() const;

 private:
  friend class Hub;  // the video fan-out syncs a client
  friend struct TestPeer;  // tests set up states (tests/support/hub_peer.h)

  void forget_inflight();

  mutable std::mutex inflight_mutex_;
  std::deque<Inflight> inflight_;  // oldest first
  mutable std::mutex delivery_mutex_;
  Delivery delivery_;
  mutable std::mutex rtt_mutex_;
  Rtt rtt_;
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

// A value behind its own lock, held only for the one call.
template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving it empty.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // `f` on the value, under the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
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

  // Hello extras: a key already present keeps its place and takes the new value.
  void info_set(const std::string& key, nlohmann::ordered_json value);
  // Removes a key by moving the last key into its place.
  void info_remove(const std::string& key);

  void set_stripes(std::vector<Stripe> stripes);
  std::vector<Stripe> stripes();

  // Sends one encoded frame (its stripe messages, all of seq `frame.seq`) to
  // the clients that want video. An unsynced client is skipped unless every
  // stripe is a key frame, which syncs it and forgets its old in-flight
  // frames; a hopelessly late client gets the close notice instead.
  void send_video(const std::vector<Bytes>& messages, const Inflight& frame, bool all_key);

  // ---- input gate: the input thread's sender and the floor below which
  // clients may not inject ----

  // Installs the sender, dropping any sender already there: at start-up and
  // when a display switch hands it back.
  void set_input(mac::input::InputSender sender);
  // No sender: viewers' input is dropped.
  void reset_input();
  bool has_input();
  uint64_t input_floor();
  // A viewer's event, sent when its id is at least the floor and a sender is
  // present; a failed send (the input thread has gone) is ignored.
  void send_input(uint64_t client_id, mac::input::InputEvent event);
  // At exit: the input thread releases everything it holds down. Nothing
  // without a sender; a failed send is ignored.
  void send_input_shutdown();
  // Registers a viewer unless a display switch is under way (no sender and
  // a raised floor): then nothing.
  ClientPtr admit_client(std::shared_ptr<OutQueue> tx);

  // ---- display switch ----

  // Pauses input, closes and unregisters every client, leaves the request
  // for the capture thread and wakes it. false when `client_id` is below the
  // input floor, when there is no input sender (a switch is under way) or
  // when the input thread is gone.
  bool request_display_switch(uint32_t display, uint64_t client_id);
  // The display of the pending switch, if any.
  std::optional<uint32_t> pending_display_switch();
  std::optional<mac::DisplayRequest> take_display_request();

  // ---- resizing ----

  // The "sz" command: when the client may inject input and fit limits are
  // known, `fit` turns the limits into a size, which becomes the pending
  // resize (none when it is the streamed size already), then wakes the
  // capture thread. `fit` runs under the input and fit-limits locks.
  void request_viewer_resize(uint64_t client_id, const std::function<Size(Size limits)>& fit);
  // Leaves a pending resize for the capture thread, without waking it.
  void request_resize(uint32_t w, uint32_t h);
  std::optional<Size> pending_resize();
  std::optional<Size> take_resize_request();
  // The largest streamed mode size while a mode list is held; none otherwise.
  void set_fit_limits(std::optional<Size> limits);
  std::optional<Size> fit_limits();

  // ---- small shared values ----

  // The latest Cursor message, replayed to each new viewer.
  void set_cursor(Bytes cursor);
  // Stores a new Cursor message and queues it to every client, in place of
  // an older one a client has not taken yet.
  void send_cursor(Bytes cursor);
  // Queues one Audio message (10 ms of sound) to every client that asked for
  // audio, except to one already holding kMaxQueuedAudio of it unsent: a
  // stalled viewer is not sent sound it could only play late.
  void send_audio(Bytes audio);
  // Queues the latest Cursor message to a new viewer, if there is one. It is
  // queued under the cursor lock, so a newer cursor stored and sent to every
  // viewer meanwhile always comes after it.
  void replay_cursor(const Client& client);
  // The last text that crossed the clipboard either way. Storing gives false,
  // and changes nothing, when the text is the stored one already.
  bool set_clip_text(std::string text);
  std::optional<std::string> clip_text();
  // Screenshot requests: each gets the next captured frame, once.
  void add_snapshot_waiter(SnapshotSender waiter);
  std::vector<SnapshotSender> take_snapshot_waiters();

  std::atomic<uint64_t> next_id{1};
  std::atomic<uint32_t> width{0}, height{0};
  std::atomic<uint32_t> target_kbps{0};
  Counters counters;
  // Where the picture last changed; reset by each pipeline build.
  wait::Activity activity;

 private:
  friend struct TestPeer;  // tests set up states (tests/support/hub_peer.h)

  Hub(int rd, int wr) : wake_rd_(rd), wake_wr_(wr) {}

  // First half of a display switch, under the display-request lock.
  std::optional<mac::DisplayRequest> pause_display_input(uint32_t display, uint64_t client_id);

  const int wake_rd_;
  const int wake_wr_;
  std::mutex clients_mutex_;
  std::vector<ClientPtr> clients_;
  std::mutex info_mutex_;
  nlohmann::ordered_json info_ = nlohmann::ordered_json::object();
  std::mutex stripes_mutex_;
  std::vector<Stripe> stripes_;

  Guarded<std::optional<mac::DisplayRequest>> display_request_;
  std::mutex input_mutex_;
  std::optional<mac::input::InputSender> input_;
  uint64_t input_floor_ = 0;
  Guarded<std::optional<Size>> fit_limits_;
  Guarded<std::optional<Size>> resize_request_;
  Guarded<Bytes> cursor_;
  Guarded<std::optional<std::string>> clip_text_;
  Guarded<std::vector<SnapshotSender>> snapshot_waiters_;
};

}  // namespace qorl::hub
