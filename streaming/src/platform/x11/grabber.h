// Grabbing one monitor rectangle of an X screen as NV12, driven by XDamage:
// only the rows that changed are fetched over XShm and only the damaged
// rectangles are converted, so an idle or mostly still desktop costs little.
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

class Grabber {
 public:
  // Opens a connection of its own to `display_name` and prepares to capture
  // `area`, a monitor rectangle in root coordinates. Fails with a text when the
  // display cannot be opened, lacks MIT-SHM, XDamage or XFixes (all required:
  // this grabber exists to fetch only what changed), or the area is empty or
  // not inside the screen.
  static std::variant<std::unique_ptr<Grabber>, std::string> open(const std::string& display_name,
                                                                   Rect area);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Waits up to `timeout` for damage inside the area. Returns the damaged
  // rectangles in area coordinates (clipped to it) after updating frame();
  // the first call, and the first after the screen's geometry changed, return
  // the whole area. An empty list means nothing changed in time: carry on.
  // An error text means the connection is unusable (server gone, the area no
  // longer grabbable): drop this grabber and open a new one.
  std::variant<std::vector<Rect>, std::string> next(std::chrono::milliseconds timeout);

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
