#include "hub/hub.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/process.h"
#include "base/wake_pipe.h"

namespace qorl::hub {

// ---- out queue ----

namespace {
// The first byte of a binary message, a text's kind, or -1 for an empty
// message.
int kind_of(const Out& o) {
  if (const auto* t = std::get_if<Out::Text>(&o.value)) return t->kind;
  const auto& b = std::get<Out::Bin>(o.value);
  return b.bytes && !b.bytes->empty() ? b.bytes->front() : -1;
}
}  // namespace

bool OutQueue::push(Out out) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(out));
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

bool OutQueue::push_latest(Out out) {
  const int kind = kind_of(out);
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (kind >= 0) std::erase_if(items_, [&](const Out& o) { return kind_of(o) == kind; });
    items_.push_back(std::move(out));
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

size_t OutQueue::queued_of_kind(uint8_t kind) const {
  std::lock_guard lock(mutex_);
  return size_t(std::count_if(items_.begin(), items_.end(), [&](const Out& o) { return kind_of(o) == kind; }));
}

std::deque<Out> OutQueue::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(items_, {});
}

void OutQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
  notify_ = nullptr;
}

bool OutQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t OutQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void OutQueue::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

// ---- client ----

Client::Client(uint64_t id_, std::shared_ptr<OutQueue> tx_, Instant now) : id(id_), tx(std::move(tx_)) {
  delivery_.since = now;
  rtt_.min_at = now;
}

namespace {

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

void Client::on_ack(uint32_t seq, Instant now) {
  uint64_t acked_bytes = 0;
  std::optional<double> round_trip;
  {
    std::lock_guard lock(inflight_mutex_);
    while (!inflight_.empty()) {
      const Inflight& f = inflight_.front();
      // Wrap-around distance read as signed: negative means a frame newer
      // than the acknowledged one.
      if (static_cast<int32_t>(seq - f.seq) < 0) break;
      acked_bytes += f.bytes;
      if (f.seq == seq) round_trip = ms_between(f.sent, now);
      inflight_.pop_front();
    }
  }
  if (round_trip) {
    std::lock_guard lock(rtt_mutex_);
    auto since_min = std::chrono::duration_cast<std::chrono::seconds>(now - rtt_.min_at).count();
    if (*round_trip < rtt_.min_ms || since_min > 9) {
      rtt_.min_ms = *round_trip;
      rtt_.min_at = now;
    }
    rtt_.queue_ms = 0.7 * rtt_.queue_ms + 0.3 * (*round_trip - rtt_.min_ms);
  }
  {
    std::lock_guard lock(delivery_mutex_);
    delivery_.acked += acked_bytes;
    double t = std::chrono::duration<double>(now - delivery_.since).count();
    if (t >= 0.5) {
      double window = static_cast<double>(delivery_.acked) * 8.0 / t;
      delivery_.rate_bps = delivery_.rate_bps == 0.0 ? window : 0.6 * delivery_.rate_bps + 0.4 * window;
      delivery_.acked = 0;
      delivery_.since = now;
    }
  }
}

std::pair<size_t, uint64_t> Client::backlog(Instant now) {
  std::lock_guard lock(inflight_mutex_);
  if (inflight_.empty()) return {0, 0};
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - inflight_.front().sent).count();
  return {inflight_.size(), static_cast<uint64_t>(std::max<int64_t>(age, 0))};
}

void Client::resync() {
  forget_inflight();
  forget_at_key = true;  // before ask_keyframe: whoever sees it unsynced sees this too
  ask_keyframe();
}

void Client::ask_keyframe() {
  synced = false;
  want_key = true;
}

void Client::forget_inflight() {
  std::lock_guard lock(inflight_mutex_);
  inflight_.clear();
}

bool Client::add_inflight(const Inflight& frame) {
  std::lock_guard lock(inflight_mutex_);
  if (inflight_.size() > kHopeless) return false;
  inflight_.push_back(frame);
  return true;
}

std::vector<Inflight> Client::inflight() const {
  std::lock_guard lock(inflight_mutex_);
  return {inflight_.begin(), inflight_.end()};
}

Rtt Client::rtt() const {
  std::lock_guard lock(rtt_mutex_);
  return rtt_;
}

Delivery Client::delivery() const {
  std::lock_guard lock(delivery_mutex_);
  return delivery_;
}

// ---- hub ----

std::shared_ptr<Hub> Hub::create() {
  auto pipe = wake_pipe();
  if (auto* err = std::get_if<int>(&pipe)) process::panic(std::string("wake: ") + std::strerror(*err));
  auto [rd, wr] = std::get<std::pair<int, int>>(pipe);
  return std::shared_ptr<Hub>(new Hub(rd, wr));
}

Hub::~Hub() {
  ::close(wake_rd_);
  ::close(wake_wr_);
}

void Hub::wake() const { hub::wake_fd(wake_wr_); }

ClientPtr Hub::add_client(std::shared_ptr<OutQueue> tx, Instant now) {
  uint64_t id = next_id.fetch_add(1);
  auto client = std::make_shared<Client>(id, std::move(tx), now);
  std::lock_guard lock(clients_mutex_);
  clients_.push_back(client);
  return client;
}

void Hub::remove_client(uint64_t id) {
  {
    std::lock_guard lock(clients_mutex_);
    std::erase_if(clients_, [id](const ClientPtr& c) { return c->id == id; });
  }
  wake();
}

std::vector<ClientPtr> Hub::clients_snapshot() {
  std::lock_guard lock(clients_mutex_);
  return clients_;
}

std::vector<ClientPtr> Hub::video_clients(const std::vector<ClientPtr>& clients) {
  std::vector<ClientPtr> out;
  for (const auto& c : clients) {
    if (c->video.load()) out.push_back(c);
  }
  return out;
}

void Hub::restart_clients() {
  std::string text = hello();
  std::lock_guard lock(clients_mutex_);
  for (const auto& c : clients_) {
    c->resync();
    c->send(Out::text(text));
  }
}

std::string Hub::hello() {
  nlohmann::ordered_json msg;
  {
    std::lock_guard lock(info_mutex_);
    msg = info_;
  }
  msg["t"] = "hello";
  msg["w"] = width.load();
  msg["h"] = height.load();
  auto stripes_json = nlohmann::ordered_json::array();
  for (const Stripe& s : stripes()) stripes_json.push_back({s.top, s.height});
  msg["stripes"] = std::move(stripes_json);
  return msg.dump();
}

std::optional<mac::DisplayRequest> Hub::pause_display_input(uint32_t display, uint64_t client_id) {
  std::lock_guard input_lock(input_mutex_);
  if (client_id < input_floor_) return std::nullopt;
  if (!input_) return std::nullopt;
  mac::input::InputSender sender = std::move(*input_);
  input_.reset();
  auto [ack_tx, ack_rx] = chan::unbounded<mac::input::Ack>();
  if (!sender.send(mac::input::InputEvent{mac::input::InputEvent::Pause{std::move(ack_tx)}})) {
    input_ = std::move(sender);
    return std::nullopt;
  }
  input_floor_ = next_id.load();
  {
    std::lock_guard lock(clients_mutex_);
    for (const auto& c : clients_) c->send(Out::text(kCloseNotice));
    clients_.clear();
  }
  return mac::DisplayRequest{std::move(sender), std::move(ack_rx), display};
}

void Hub::info_set(const std::string& key, nlohmann::ordered_json value) {
  std::lock_guard lock(info_mutex_);
  info_[key] = std::move(value);
}

void Hub::info_remove(const std::string& key) {
  std::lock_guard lock(info_mutex_);
  if (!info_.contains(key)) return;
  // The last key takes the removed key's place; the others keep theirs.
  auto last = std::prev(info_.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto it = info_.begin(); it != info_.end(); ++it) {
    if (it.key() == key) {
      if (it != last) out[last.key()] = last.value();
    } else if (it != last) {
      out[it.key()] = it.value();
    }
  }
  info_ = std::move(out);
}

void Hub::set_stripes(std::vector<Stripe> stripes) {
  std::lock_guard lock(stripes_mutex_);
  stripes_ = std::move(stripes);
}

std::vector<Stripe> Hub::stripes() {
  std::lock_guard lock(stripes_mutex_);
  return stripes_;
}

// ---- video fan-out ----

void Hub::send_video(const std::vector<Bytes>& messages, const Inflight& frame, bool all_key) {
  for (const ClientPtr& client : video_clients(clients_snapshot())) {
    if (!client->synced.load()) {
      if (!all_key) continue;
      client->synced.store(true);
      // A viewer starting over (new, or resync()) drops what is still
      // counted from before; after a keyframe request ("kf") the frames in
      // flight stay, so a viewer that asks for keyframes and never
      // acknowledges still reaches kHopeless instead of having every
      // keyframe queued to it.
      if (client->forget_at_key.exchange(false)) client->forget_inflight();
    }
    if (!client->add_inflight(frame)) {
      // One notice while it stays beyond the limit: a viewer that never
      // reads would otherwise have another queued to it for every frame.
      if (!client->close_noticed.exchange(true)) {
        QLOG(warn, "qorl::video", "client {} hopelessly behind; dropping", client->id);
        client->send(Out::text(kCloseNotice));
      }
      continue;
    }
    client->close_noticed.store(false);
    for (const Bytes& b : messages) client->send(Out::bin(b));
  }
}

// ---- input gate ----

void Hub::set_input(mac::input::InputSender sender) {
  std::lock_guard lock(input_mutex_);
  input_.emplace(std::move(sender));
}

void Hub::reset_input() {
  std::lock_guard lock(input_mutex_);
  input_.reset();
}

bool Hub::has_input() {
  std::lock_guard lock(input_mutex_);
  return input_.has_value();
}

uint64_t Hub::input_floor() {
  std::lock_guard lock(input_mutex_);
  return input_floor_;
}

void Hub::send_input(uint64_t client_id, mac::input::InputEvent event) {
  std::lock_guard lock(input_mutex_);
  if (client_id >= input_floor_ && input_) input_->send(std::move(event));
}

void Hub::send_input_shutdown() {
  std::lock_guard lock(input_mutex_);
  if (input_) input_->send(mac::input::InputEvent{mac::input::InputEvent::Shutdown{}});
}

ClientPtr Hub::admit_client(std::shared_ptr<OutQueue> tx) {
  std::lock_guard lock(input_mutex_);
  if (!input_ && input_floor_ != 0) return nullptr;
  return add_client(std::move(tx));
}

// ---- display switch ----

bool Hub::request_display_switch(uint32_t display, uint64_t client_id) {
  return display_request_.with([&](std::optional<mac::DisplayRequest>& stored) {
    std::optional<mac::DisplayRequest> request = pause_display_input(display, client_id);
    if (!request) return false;
    stored = std::move(request);
    wake();
    return true;
  });
}

std::optional<uint32_t> Hub::pending_display_switch() {
  return display_request_.with([](const std::optional<mac::DisplayRequest>& stored) -> std::optional<uint32_t> {
    if (!stored) return std::nullopt;
    return stored->display;
  });
}

std::optional<mac::DisplayRequest> Hub::take_display_request() { return display_request_.take(); }

// ---- resizing ----

void Hub::request_viewer_resize(uint64_t client_id, const std::function<Size(Size limits)>& fit) {
  std::lock_guard input_lock(input_mutex_);
  if (!input_ || client_id < input_floor_) return;
  fit_limits_.with([&](const std::optional<Size>& limits) {
    if (!limits) return;
    const Size size = fit(*limits);
    // The streamed size already: nothing pending, but the capture thread still looks.
    resize_request_.set(size != Size{width.load(), height.load()} ? std::optional(size) : std::nullopt);
    wake();
  });
}

void Hub::request_resize(uint32_t w, uint32_t h) { resize_request_.set(Size{w, h}); }
std::optional<Size> Hub::pending_resize() { return resize_request_.get(); }
std::optional<Size> Hub::take_resize_request() { return resize_request_.take(); }
void Hub::set_fit_limits(std::optional<Size> limits) { fit_limits_.set(limits); }
std::optional<Size> Hub::fit_limits() { return fit_limits_.get(); }

// ---- small shared values ----

void Hub::set_cursor(Bytes cursor) { cursor_.set(std::move(cursor)); }
void Hub::send_audio(Bytes audio) {
  constexpr uint8_t kAudio = 2;
  for (const ClientPtr& client : clients_snapshot()) {
    if (!client->audio.load() || client->tx->queued_of_kind(kAudio) >= kMaxQueuedAudio) continue;
    client->send(Out::bin(audio));
  }
}

void Hub::send_cursor(Bytes cursor) {
  set_cursor(cursor);
  for (const ClientPtr& client : clients_snapshot()) client->tx->push_latest(Out::bin(cursor));
}
void Hub::replay_cursor(const Client& client) {
  cursor_.with([&](const Bytes& cursor) {
    if (cursor) client.send(Out::bin(cursor));
  });
}

bool Hub::set_clip_text(std::string text) {
  return clip_text_.with([&](std::optional<std::string>& stored) {
    if (stored == text) return false;
    stored = std::move(text);
    return true;
  });
}

std::optional<std::string> Hub::clip_text() { return clip_text_.get(); }

void Hub::add_snapshot_waiter(SnapshotSender waiter) {
  snapshot_waiters_.with([&](std::vector<SnapshotSender>& waiters) { waiters.push_back(std::move(waiter)); });
}

std::vector<SnapshotSender> Hub::take_snapshot_waiters() { return snapshot_waiters_.take(); }

}  // namespace qorl::hub
