// Microphone messages from the viewer sessions to the microphone relay.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/chan.h"

namespace qorl::mic {

struct MicMsg {
  enum class Kind : uint8_t { Start = 0, Opus = 1, Pcm = 2, Stop = 3 };
  Kind kind;
  uint64_t client = 0;
  // Opus: one packet; Pcm: signed 16-bit little-endian mono samples. A view
  // into the received WebSocket message, which `owner` keeps alive.
  std::shared_ptr<const void> owner;
  std::span<const uint8_t> bytes;
};

using MicSender = chan::Sender<MicMsg>;

}  // namespace qorl::mic
