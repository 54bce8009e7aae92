// The desktop's cursor and clipboard towards the viewers, and the viewers'
// clipboard onto the desktop. Two threads started once: "cursor" samples the
// system cursor while viewers are connected and sends its image whenever it
// changes; "clipboard" polls the clipboard and sends new text and images.
// Viewers' clipboard writes come through the input thread's ClipboardHandle.
// Each direction remembers what crossed last, so nothing is echoed back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "hub/hub.h"
#include "hub/input_event.h"
#include "platform/platform.h"

namespace qorl::mac::desktop {

// Images larger than this are neither sent nor taken (15 MiB).
constexpr size_t kMaxClipImage = 15728640;
// Cursor images larger than this on either side are not sent.
constexpr uint32_t kMaxCursorSide = 256;

// What the clipboard thread and the input thread share.
struct ClipState {
  std::optional<uint64_t> image_hash;  // the last image sent to viewers or written from one
  int64_t own_count = 0;               // the clipboard's change count right after our last write
};
// Shared by the clipboard thread and the input thread.
using SharedClipState = hub::Guarded<ClipState>;

// The input thread's way to the desktop's clipboard.
class ClipboardHandle {
 public:
  ClipboardHandle(std::shared_ptr<hub::Hub> hub, std::shared_ptr<SharedClipState> state, bool inbound)
      : hub_(std::move(hub)), state_(std::move(state)), inbound_(inbound) {}
  // Puts a viewer's text or PNG on the clipboard and returns once it is
  // there; does nothing when viewers may not write the clipboard.
  void set_blocking(const ClipContent& content) const;

 private:
  std::shared_ptr<hub::Hub> hub_;
  std::shared_ptr<SharedClipState> state_;
  bool inbound_;
};

// Starts "cursor" (unless the cursor is drawn into the video) and, when
// `outbound`, "clipboard"; neither is joined. The handle lets viewers write
// the clipboard when `inbound`. Error: the system's text when a thread cannot
// start.
std::variant<ClipboardHandle, std::string> spawn(std::shared_ptr<hub::Hub> hub, bool inbound, bool outbound);

// ---- the passes, one step of each thread, for the threads and their tests ----

struct CursorPassState {
  std::shared_ptr<platform::CursorSource> source;  // opened by the first pass
  std::optional<uint64_t> last_key;                // of the last message sent
  uint32_t serial = 0;                             // of the last message sent
  // The system's serial and the scale of the cursor last rendered: while
  // both stay, the cursor need not be read again.
  std::optional<uint64_t> rendered_serial;
  double rendered_scale = 0;
};
// Samples the cursor once (unless nobody is connected) and sends its image
// to every client and to the hub's store when it changed.
void cursor_pass(hub::Hub& hub, CursorPassState& state);

// A Cursor message: kind 3, zero, width, height, hotspot x, y (u16), serial
// (u32), all big-endian, then the RGBA pixels.
std::vector<uint8_t> cursor_message(uint16_t w, uint16_t h, uint16_t hot_x, uint16_t hot_y, uint32_t serial,
                                    std::span<const uint8_t> rgba);
// Premultiplied RGBA back to straight alpha, for alpha 1 to 254.
void unpremultiply(std::vector<uint8_t>& rgba);

struct ClipboardPassState {
  int64_t last_count = 0;  // the change count last looked at
};
// The clipboard thread's start: what the clipboard holds now is not sent.
ClipboardPassState clipboard_start();
// Looks at the clipboard once, and sends what changed that was not ours.
void clipboard_pass(hub::Hub& hub, SharedClipState& shared, ClipboardPassState& state);

}  // namespace qorl::mac::desktop
