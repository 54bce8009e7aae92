// A window of the test's own on a private X server that records the pointer
// events landing on it, for tests of pointer injection.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Xlib stays out of this header: its macros clash with other headers.
struct _XDisplay;

namespace testsupport {

// The X protocol's event codes, as Xlib names them.
inline constexpr int kButtonPress = 4, kButtonRelease = 5, kMotionNotify = 6;

// One pointer event as the window saw it, in window pixels.
struct Seen {
  int type = 0;         // ButtonPress, ButtonRelease or MotionNotify
  unsigned button = 0;  // 0 for motion
  int x = 0, y = 0;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s);

inline Seen motion(int x, int y) { return {kMotionNotify, 0, x, y}; }
inline Seen press(unsigned b, int x, int y) { return {kButtonPress, b, x, y}; }
inline Seen release(unsigned b, int x, int y) { return {kButtonRelease, b, x, y}; }

// Maps an override-redirect window at (x, y) of w x h root pixels that
// receives `event_mask` (Xlib's masks; StructureNotify is added) and returns
// it once it is mapped.
unsigned long map_test_window(_XDisplay* dpy, int x, int y, int w, int h, long event_mask);

class EventWindow {
 public:
  // Maps an override-redirect window at (x, y) of w x h root pixels on
  // `display`; ok() is false when the display cannot be opened.
  EventWindow(const std::string& display, int x, int y, int w, int h);
  ~EventWindow() { close(); }
  EventWindow(const EventWindow&) = delete;
  EventWindow& operator=(const EventWindow&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  // What the window saw up to `marker`, which the caller has just caused;
  // the marker itself is not returned. Fails the test when it never comes
  // (within 10 s, a bound on a hang only).
  std::vector<Seen> until(const Seen& marker);
  // The buttons the server holds down (1 to 5), as a mask.
  unsigned buttons_held();
  // Before the server goes: Xlib's default handlers would end the process
  // when this connection finds it gone.
  void close();

 private:
  _XDisplay* dpy_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace testsupport
