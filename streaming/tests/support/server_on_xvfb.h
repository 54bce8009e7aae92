// A test fixture: the real server on a private 640x480 Xvfb, no login, and
// an X connection of the test's own to draw on the screen it captures.
// Include it after other headers: Xlib's macros clash with many.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/qorl_server.h"
#include "support/xserver.h"

#include <X11/Xlib.h>

namespace testsupport {

class ServerOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    START_XVFB_OR_SKIP(x_, 640, 480);
    server_ = std::make_unique<QorlServer>(std::vector<std::string>{"--enable-basic-auth=false"},
                                           std::map<std::string, std::optional<std::string>>{{"DISPLAY", x_->display()}});
    ASSERT_TRUE(server_->listening()) << server_->log();
    dpy_ = XOpenDisplay(x_->display().c_str());
    ASSERT_TRUE(dpy_);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    server_.reset();
    x_.reset();
  }

  // A filled rectangle on the root window.
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  std::unique_ptr<XServer> x_;
  std::unique_ptr<QorlServer> server_;
  Display* dpy_ = nullptr;
};

}  // namespace testsupport
