// Grabbing one monitor rectangle of an X screen as NV12, driven by XDamage:
// only the box around what changed is fetched (over XShm) and only the
// damaged rectangles are converted, so an idle or mostly still desktop costs
// little. The rest of the frame is carried forward from earlier grabs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qorl::platform::x11 {

struct Rect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// BT.601 video-range NV12. The luma stride is `width` and the interleaved
// chroma plane has height / 2 rows of `width` bytes. Both sizes are the
// capture area's rounded down to even, since 4:2:0 needs whole 2x2 blocks.
struct Nv12Frame {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> y, uv;
};

// Converts the rectangle `r` (already even-aligned and inside the frame) of a
// BGRX image whose row 0 is the frame's row 0 into `out`.
void bgrx_to_nv12(const uint8_t* bgrx, size_t stride, Rect r, Nv12Frame& out);

// The pointer as the server shows it, placed in area coordinates.
struct CursorImage {
  int32_t x = 0, y = 0;  // top-left corner: the pointer position less the hotspot
  uint32_t width = 0, height = 0;
  unsigned long serial = 0;     // changes whenever the image does
  std::vector<uint32_t> argb;   // premultiplied ARGB, row-major, width * height
  bool operator==(const CursorImage&) const = default;
};

class Grabber {
 public:
  // Opens a connection of its own to `display_name` and prepares to capture
  // `area`, a monitor rectangle in root coordinates. Fails with a text when the
  // display cannot be opened, lacks XDamage or XFixes (both required: this
  // grabber exists to fetch only what changed), or the area is smaller than
  // one 2x2 block or not inside the screen. Pixels travel through MIT-SHM; without it (or when the
  // server cannot attach our memory, as over a network) each grab is an
  // XGetImage, which costs a copy through the socket. `use_shm` false asks
  // for that path directly.
  static std::variant<std::unique_ptr<Grabber>, std::string> open(const std::string& display_name,
                                                                   Rect area, bool use_shm = true);
  // Whether grabs go through shared memory.
  bool uses_shm() const;
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Waits up to `timeout` for damage inside the area. Returns the damaged
  // rectangles in area coordinates (clipped to it) after updating frame();
  // the first call, and the first after the screen's geometry changed, return
  // the whole area. An empty list means nothing changed in time: carry on.
  // An error text means the connection is unusable (server gone, the area no
  // longer grabbable): drop this grabber and open a new one.
  //
  // When `wake_fd` is given, the wait also ends (with an empty list) as soon
  // as that descriptor is readable; it is not read here.
  //
  // Damage is read on for kBurstWindow after the first of it arrives, so a
  // drawing that reaches the server in bursts is grabbed once, whole.
  std::variant<std::vector<Rect>, std::string> next(std::chrono::milliseconds timeout, int wake_fd = -1);
  static constexpr std::chrono::microseconds kBurstWindow{1000};

  // Whether the last call of next() returned a whole-area grab made because
  // it was the first one or the screen's geometry changed (rather than
  // damage that happened to cover everything).
  bool last_was_full() const;

  // The pointer's image and position, for a caller that draws it into the
  // frames itself (the grabbed pixels never contain it). One round trip.
  std::variant<CursorImage, std::string> cursor();

  const Nv12Frame& frame() const { return frame_; }
  // The X connection's descriptor, for a caller that polls several sources.
  int fd() const;

  struct State;

 private:
  explicit Grabber(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
  Nv12Frame frame_;
};

}  // namespace qorl::platform::x11
