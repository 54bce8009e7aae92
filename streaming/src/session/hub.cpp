#include "session/hub.h"

#include <unistd.h>

#include <cstring>

#include "base/process.h"
#include "base/wake_pipe.h"

namespace qorl::hub {

// ---- out queue ----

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
  delivery.since = now;
  rtt.min_at = now;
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
    std::lock_guard lock(inflight_mutex);
    while (!inflight.empty()) {
      const Inflight& f = inflight.front();
      // Wrap-around distance read as signed: negative means a frame newer
      // than the acknowledged one.
      if (static_cast<int32_t>(seq - f.seq) < 0) break;
      acked_bytes += f.bytes;
      if (f.seq == seq) round_trip = ms_between(f.sent, now);
      inflight.pop_front();
    }
  }
  if (round_trip) {
    std::lock_guard lock(rtt_mutex);
    auto since_min = std::chrono::duration_cast<std::chrono::seconds>(now - rtt.min_at).count();
    if (*round_trip < rtt.min_ms || since_min > 9) {
      rtt.min_ms = *round_trip;
      rtt.min_at = now;
    }
    rtt.queue_ms = 0.7 * rtt.queue_ms + 0.3 * (*round_trip - rtt.min_ms);
  }
  {
    std::lock_guard lock(delivery_mutex);
    delivery.acked += acked_bytes;
    double t = std::chrono::duration<double>(now - delivery.since).count();
    if (t >= 0.5) {
      double window = static_cast<double>(delivery.acked) * 8.0 / t;
      delivery.rate_bps = delivery.rate_bps == 0.0 ? window : 0.6 * delivery.rate_bps + 0.4 * window;
      delivery.acked = 0;
      delivery.since = now;
    }
  }
}

std::pair<size_t, uint64_t> Client::backlog(Instant now) {
  std::lock_guard lock(inflight_mutex);
  if (inflight.empty()) return {0, 0};
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - inflight.front().sent).count();
  return {inflight.size(), static_cast<uint64_t>(std::max<int64_t>(age, 0))};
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
    {
      std::lock_guard in(c->inflight_mutex);
      c->inflight.clear();
    }
    c->synced = false;
    c->want_key = true;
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
  std::lock_guard input_lock(input_mutex);
  if (client_id < input_floor.load()) return std::nullopt;
  if (!input) return std::nullopt;
  mac::input::InputSender sender = std::move(*input);
  input.reset();
  auto [ack_tx, ack_rx] = chan::unbounded<mac::input::Ack>();
  if (!sender.send(mac::input::InputEvent{mac::input::InputEvent::Pause{std::move(ack_tx)}})) {
    input = std::move(sender);
    return std::nullopt;
  }
  input_floor.store(next_id.load());
  {
    std::lock_guard lock(clients_mutex_);
    for (const auto& c : clients_) c->send(Out::text(R"({"t":"close"})"));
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

}  // namespace qorl::hub
