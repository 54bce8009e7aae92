// The viewer's text commands: one WebSocket text message is one command,
// parsed and carried out at once, and the one gate every input action from a
// viewer passes on its way to the input thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "hub/hub.h"
#include "hub/input_event.h"
#include "session/app_state.h"

namespace qorl::server {

// The session's recent ping round trips in ms, oldest first, at most 20.
using RttSamples = std::deque<uint32_t>;

// Carries out one command. Never suspends, never replies except the fresh
// hello of a display switch that did not take place.
void handle_text(const AppState& state, const hub::ClientPtr& client, std::string_view text, RttSamples& samples);

// Carries out one binary message: kind 17 a PNG for the clipboard, 18 an
// Opus packet and 19 PCM samples for the microphone; anything else, anything
// shorter than two bytes and anything from a read-only viewer is dropped.
// `bytes` stays valid while `owner` lives (the microphone keeps a view).
void handle_binary(const AppState& state, const hub::ClientPtr& client, std::shared_ptr<const void> owner,
                   std::string_view bytes);

// Sends `event` to the input thread when the client may inject input (its id
// is at or above the input floor and the input thread runs); else drops it.
void send_input(hub::Hub& hub, const hub::Client& client, mac::input::InputEvent event);

// Numeric fields: the next comma-separated field of `args`, trimmed of
// white space and parsed whole; nullopt when missing or unparsable.
class Fields {
 public:
  explicit Fields(std::string_view args) : rest_(args), more_(true) {}
  template <class T>
  std::optional<T> num();

 private:
  std::optional<std::string_view> next();
  std::string_view rest_;
  bool more_;
};

// Parses a trimmed numeric field as T (u8, i32, u32, u64 or f64).
template <class T>
std::optional<T> parse_num(std::string_view field);

// Microseconds since `started`, as the pings carry them.
uint64_t micros_since(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now);

}  // namespace qorl::server
