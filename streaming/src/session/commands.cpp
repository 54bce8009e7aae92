#include "session/commands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "mac/display.h"

namespace qorl::server {

template <class T>
std::optional<T> parse_num(std::string_view s) {
  s = text::trim_unicode(s);
  if constexpr (std::is_floating_point_v<T>) {
    auto v = text::parse_decimal(s);
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
  } else {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (negative && !std::is_signed_v<T>) return std::nullopt;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;  // one sign at most
    // Magnitude limit: one more for the negative end of a signed type.
    uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1
                              : static_cast<uint64_t>(std::numeric_limits<T>::max());
    auto parsed = parse_whole(s, limit);
    if (!parsed) return std::nullopt;
    uint64_t v = *parsed;
    if (negative) return static_cast<T>(-static_cast<int64_t>(v));
    return static_cast<T>(v);
  }
}

template std::optional<uint8_t> parse_num<uint8_t>(std::string_view);
template std::optional<int32_t> parse_num<int32_t>(std::string_view);
template std::optional<uint32_t> parse_num<uint32_t>(std::string_view);
template std::optional<uint64_t> parse_num<uint64_t>(std::string_view);
template std::optional<double> parse_num<double>(std::string_view);

std::optional<std::string_view> Fields::next() {
  if (!more_) return std::nullopt;
  size_t comma = rest_.find(',');
  std::string_view field = rest_.substr(0, comma);
  if (comma == std::string_view::npos) {
    more_ = false;
  } else {
    rest_.remove_prefix(comma + 1);
  }
  return field;
}

template <class T>
std::optional<T> Fields::num() {
  auto field = next();
  if (!field) return std::nullopt;
  return parse_num<T>(*field);
}

uint64_t micros_since(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now) {
  auto d = now - started;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void handle_binary(const AppState& state, const hub::ClientPtr& client, std::shared_ptr<const void> owner,
                   std::string_view bytes) {
  if (state.read_only || bytes.size() < 2) return;
  const auto kind = static_cast<uint8_t>(bytes[0]);
  const std::string_view payload = bytes.substr(1);
  if (kind == 17) {
    std::vector<uint8_t> png(payload.begin(), payload.end());
    mac::desktop::ClipContent content{mac::desktop::ClipContent::Png{std::move(png)}};
    send_input(*state.hub, *client, mac::input::InputEvent{mac::input::InputEvent::Clipboard{std::move(content)}});
  } else if ((kind == 18 || kind == 19) && state.mic) {
    const auto k = kind == 18 ? mic::MicMsg::Kind::Opus : mic::MicMsg::Kind::Pcm;
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    state.mic->send(mic::MicMsg{k, client->id, std::move(owner), view});
  }
}

void send_input(hub::Hub& hub, const hub::Client& client, mac::input::InputEvent event) {
  hub.send_input(client.id, std::move(event));
}

namespace {

using mac::input::InputEvent;

bool flag_on(std::string_view args) { return args == "1"; }

void round_trip(const AppState& state, hub::Client& client, std::string_view args, RttSamples& samples) {
  auto stamp = Fields(args).num<uint64_t>();
  if (!stamp) return;
  uint64_t now = micros_since(state.started, std::chrono::steady_clock::now());
  uint64_t elapsed = now > *stamp ? now - *stamp : 0;
  uint32_t ms = std::max<uint32_t>(static_cast<uint32_t>(elapsed / 1000), 1);
  samples.push_back(ms);
  if (samples.size() > 20) samples.pop_front();
  client.min_rtt_ms = *std::min_element(samples.begin(), samples.end());
}

void resize_request(const AppState& state, const hub::Client& client, std::string_view args) {
  Fields f(args);
  auto w = f.num<uint32_t>();
  auto h = f.num<uint32_t>();
  if (!w || !h) return;
  state.hub->request_viewer_resize(
      client.id, [&](hub::Size limits) { return mac::screen::fit(*w, *h, limits.first, limits.second); });
}

void display_switch(const AppState& state, hub::Client& client, std::string_view args) {
  auto id = parse_whole(args, std::numeric_limits<uint32_t>::max());
  if (!id) return;
  auto result = mac::request_display(*state.hub, static_cast<uint32_t>(*id), client.id);
  if (auto* started = std::get_if<bool>(&result); started && *started) return;
  if (auto* error = std::get_if<std::string>(&result)) QLOG(warn, "qorl::server", "display switch: {}", *error);
  client.want_key = true;
  client.send(hub::Out::text(state.hub->hello()));
  state.hub->wake();
}

}  // namespace

void handle_text(const AppState& state, const hub::ClientPtr& client_ptr, std::string_view text,
                 RttSamples& samples) {
  hub::Client& client = *client_ptr;
  hub::Hub& hub = *state.hub;
  size_t comma = text.find(',');
  std::string_view name = text.substr(0, comma);
  std::string_view args = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);

  if (state.read_only && name != "a" && name != "v" && name != "au" && name != "kf" && name != "po") return;

  if (name == "a") {
    if (auto seq = Fields(args).num<uint32_t>()) {
      client.on_ack(*seq, hub::Clock::now());
      hub.wake();
    }
  } else if (name == "m") {
    Fields f(args);
    auto x = f.num<int32_t>();
    auto y = f.num<int32_t>();
    if (x && y) send_input(hub, client, InputEvent{InputEvent::Move{*x, *y}});
  } else if (name == "b") {
    Fields f(args);
    auto button = f.num<uint8_t>();
    auto state_ = f.num<uint8_t>();
    if (button && state_) send_input(hub, client, InputEvent{InputEvent::Button{*button, *state_ == 1}});
  } else if (name == "s") {
    Fields f(args);
    auto dx = f.num<int32_t>();
    auto dy = f.num<int32_t>();
    if (dx && dy) send_input(hub, client, InputEvent{InputEvent::Scroll{*dx, *dy}});
  } else if (name == "sp") {
    Fields f(args);
    auto dx = f.num<double>();
    auto dy = f.num<double>();
    // A non-finite distance would poison the input thread's carried remainder.
    if (dx && dy && std::isfinite(*dx) && std::isfinite(*dy)) {
      send_input(hub, client, InputEvent{InputEvent::ScrollPx{*dx, *dy}});
    }
  } else if (name == "k") {
    Fields f(args);
    auto keysym = f.num<uint32_t>();
    auto state_ = f.num<uint8_t>();
    if (keysym && state_) send_input(hub, client, InputEvent{InputEvent::Key{*keysym, *state_ == 1}});
  } else if (name == "r") {
    send_input(hub, client, InputEvent{InputEvent::ReleaseAll{}});
  } else if (name == "c") {
    mac::desktop::ClipContent content{mac::desktop::ClipContent::Text{std::string(args)}};
    send_input(hub, client, InputEvent{InputEvent::Clipboard{std::move(content)}});
  } else if (name == "v") {
    if (flag_on(args)) {
      client.video = true;
      client.resync();
    } else {
      client.video = false;
    }
    hub.wake();
  } else if (name == "au") {
    client.audio = flag_on(args) && state.audio_enabled;
  } else if (name == "mi") {
    if (state.mic) {
      auto kind = flag_on(args) ? mic::MicMsg::Kind::Start : mic::MicMsg::Kind::Stop;
      state.mic->send(mic::MicMsg{kind, client.id, nullptr, {}});
    }
  } else if (name == "kf") {
    client.ask_keyframe();
    hub.wake();
  } else if (name == "po") {
    round_trip(state, client, args, samples);
  } else if (name == "sz") {
    if (state.resize_allowed) resize_request(state, client, args);
  } else if (name == "ds") {
    display_switch(state, client, args);
  }
}

}  // namespace qorl::server
