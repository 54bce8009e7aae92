// The two RandR calls a mode change is made of, called through this table so
// a test can have either refused at the step it wants (a real server refuses
// a CRTC change only in states a test cannot set up at will).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qorl::platform::x11 {

struct RandrCalls {
  Status (*set_crtc_config)(Display*, XRRScreenResources*, RRCrtc, Time, int x, int y, RRMode, Rotation,
                            RROutput* outputs, int noutputs) = XRRSetCrtcConfig;
  void (*set_screen_size)(Display*, Window, int w, int h, int mm_w, int mm_h) = XRRSetScreenSize;
};

// The table in use; XRRSetCrtcConfig and XRRSetScreenSize unless a test
// changed it.
RandrCalls& randr_calls();

}  // namespace qorl::platform::x11
