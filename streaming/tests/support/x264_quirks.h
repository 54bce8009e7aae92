// x264 where it does what the product never asks of it, for the tests of the
// encoder wrapper and of the stripe encoders: its own error paths, and an
// encoder that holds pictures back.
#pragma once

#include <cstdint>

#include "video/encoder.h"

// The leak checker's switches. (Weak: present only when it is linked in.)
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace testsupport {

// x264 (build 164) loses memory on its own error paths: the parameter copy
// of a refused open, the frame taken for a refused picture. The tests that
// provoke those paths keep that one call out of the leak check, so that the
// sanitizer build still catches every leak of ours.
struct X264ErrorPath {
  X264ErrorPath() {
    if (__lsan_disable) __lsan_disable();
  }
  ~X264ErrorPath() {
    if (__lsan_enable) __lsan_enable();
  }
};

// An x264 encoder that holds pictures back (lookahead and B-frames), put in
// place of an opened one: the wrapper's "nothing came out" path.
inline qorl::encoder::Handle delaying_handle(uint32_t w, uint32_t h) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", nullptr);
  p.i_width = int(w);
  p.i_height = int(h);
  p.i_bframe = 3;
  p.rc.i_lookahead = 10;
  p.i_log_level = X264_LOG_NONE;
  return qorl::encoder::Handle(x264_encoder_open(&p));
}

}  // namespace testsupport
