// The pasteboard as the CLIPBOARD selection against a private Xvfb, with
// xclip as the other program: text and images both ways (large ones in INCR
// steps), the change count, an owner that never answers, data over the cap,
// and a server without XFIXES.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "platform/platform.h"
#include "platform/x11/eventually.h"
#include "support/subprocess.h"
#include "support/xserver.h"

#include <X11/Xlib.h>

namespace platform = qorl::platform;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using x11test::eventually;

Bytes noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(gen());
  return b;
}

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The tests' X server: a private Xvfb, with or without XFIXES, killed by PID.
class Server {
 public:
  static std::variant<Server, std::string> start(bool xfixes) {
    std::vector<std::string> argv{"Xvfb", "-screen", "0", "640x480x24", "-noreset", "-nolisten", "tcp"};
    if (!xfixes) argv.insert(argv.end(), {"-extension", "XFIXES"});
    auto got = testsupport::launch_x_server({argv, "", std::chrono::seconds(20)});
    if (auto* err = std::get_if<std::string>(&got)) return *err;
    auto [pid, display] = std::get<std::pair<int, std::string>>(got);
    return Server(pid, display);
  }
  Server(Server&& o) noexcept : pid_(std::exchange(o.pid_, -1)), display_(std::move(o.display_)) {}
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    testsupport::reap(pid_, 10s);
  }
  const std::string& display() const { return display_; }

 private:
  Server(int pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  int pid_ = -1;
  std::string display_;
};

class X11Pasteboard : public ::testing::Test {
 protected:
  void start(bool xfixes) {
    auto got = Server::start(xfixes);
    if (auto* err = std::get_if<std::string>(&got)) {
      if (testsupport::in_ci()) FAIL() << "cannot start Xvfb: " << *err;
      GTEST_SKIP() << "cannot start Xvfb: " << *err;
    }
    server_ = std::make_unique<Server>(std::move(std::get<Server>(got)));
    ::setenv("DISPLAY", server_->display().c_str(), 1);
  }
  void SetUp() override { start(true); }
  void TearDown() override {
    ::setenv("DISPLAY", ":-1", 1);
    server_.reset();
  }

  testsupport::RunOptions options() const {
    testsupport::RunOptions o;
    o.env["DISPLAY"] = server_->display();
    o.timeout = 60s;
    return o;
  }

  // xclip takes the clipboard with `data` (as `target` when given) and
  // serves it from the background.
  void xclip_in(const Bytes& data, const std::string& target = "") {
    const std::string path = testing::TempDir() + "clip-" + std::to_string(getpid()) + "-" + std::to_string(files_++);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    std::vector<std::string> argv{"/usr/bin/xclip", "-selection", "clipboard", "-i"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    argv.push_back(path);
    auto r = testsupport::run(argv, options());
    std::remove(path.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // What xclip reads from the clipboard as `target`.
  Bytes xclip_out(const std::string& target) {
    auto r = testsupport::run({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", target}, options());
    EXPECT_EQ(r.status, 0) << r.err;
    return as_bytes(r.out);
  }

  std::unique_ptr<Server> server_;
  int files_ = 0;
};

TEST_F(X11Pasteboard, TextBothWays) {
  const std::string big(600 * 1024, 'x');  // more than one request: INCR both ways
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"ascii", "hello clipboard"},
      {"unicode", "grüße ☺ 😀"},
      {"large", big + "end"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    xclip_in(as_bytes(tc.text));
    EXPECT_TRUE(eventually([&] { return platform::pasteboard_string() == tc.text; }));

    const std::string ours = "ours: " + tc.text;
    ASSERT_TRUE(platform::pasteboard_clear());
    ASSERT_TRUE(platform::pasteboard_set_string(ours));
    EXPECT_EQ(platform::pasteboard_string(), ours);  // answered by ourselves
    EXPECT_EQ(xclip_out("UTF8_STRING"), as_bytes(ours));
    EXPECT_EQ(xclip_out("TEXT"), as_bytes(ours));
  }
}

TEST_F(X11Pasteboard, StringTargetAndOfferedTargets) {
  ASSERT_TRUE(platform::pasteboard_clear());
  ASSERT_TRUE(platform::pasteboard_set_string("grüße ☺"));
  EXPECT_EQ(xclip_out("STRING"), as_bytes("gr\xfc\xdf" "e ?"));
  ASSERT_TRUE(platform::pasteboard_set_data(platform::PbType::Png, noise(16, 1)));
  const std::string targets(reinterpret_cast<const char*>(xclip_out("TARGETS").data()), xclip_out("TARGETS").size());
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "STRING", "image/png"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  EXPECT_EQ(targets.find("image/tiff"), std::string::npos) << targets;

  // Latin-1 from another program arrives as UTF-8.
  xclip_in(as_bytes("caf\xe9"), "STRING");
  EXPECT_TRUE(eventually([] { return platform::pasteboard_string() == "caf\xc3\xa9"; }));
}

TEST_F(X11Pasteboard, ImagesBothWaysByteExact) {
  const struct {
    const char* name;
    size_t size;
  } cases[] = {{"small", 64}, {"3 MB, INCR", 3 * 1024 * 1024}};
  uint32_t seed = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Bytes theirs = noise(tc.size, seed++), ours = noise(tc.size, seed++);
    xclip_in(theirs, "image/png");
    EXPECT_TRUE(eventually([&] { return platform::pasteboard_data(platform::PbType::Png) == theirs; }));
    EXPECT_FALSE(platform::pasteboard_data(platform::PbType::Tiff));  // not offered
    EXPECT_FALSE(platform::pasteboard_string());

    ASSERT_TRUE(platform::pasteboard_clear());
    ASSERT_TRUE(platform::pasteboard_set_data(platform::PbType::Png, ours));
    EXPECT_EQ(platform::pasteboard_data(platform::PbType::Png), ours);
    EXPECT_EQ(xclip_out("image/png"), ours);
  }
}

TEST_F(X11Pasteboard, TheChangeCountCountsEachChangeOnce) {
  const auto c0 = platform::pasteboard_change_count();
  ASSERT_TRUE(c0);
  // Waits for the count to reach `n`, then checks it did not pass it.
  const auto reaches = [&](int64_t n) {
    EXPECT_TRUE(eventually([&] { return platform::pasteboard_change_count() >= *c0 + n; }));
    EXPECT_EQ(platform::pasteboard_change_count(), *c0 + n);
  };

  xclip_in(as_bytes("one"));
  reaches(1);
  // Our write counts at once, once: the clear starts the content, the set adds to it.
  ASSERT_TRUE(platform::pasteboard_clear());
  ASSERT_TRUE(platform::pasteboard_set_string("two"));
  EXPECT_EQ(platform::pasteboard_change_count(), *c0 + 2);
  ASSERT_TRUE(platform::pasteboard_set_data(platform::PbType::Png, noise(8, 3)));
  EXPECT_EQ(platform::pasteboard_change_count(), *c0 + 2);
  // The server's notice of our taking comes before the next program's; it must not count again.
  xclip_in(as_bytes("three"));
  reaches(3);
  EXPECT_TRUE(eventually([] { return platform::pasteboard_string() == "three"; }));
  // A set after another program's copy starts new content: one change.
  ASSERT_TRUE(platform::pasteboard_set_string("four"));
  EXPECT_EQ(platform::pasteboard_change_count(), *c0 + 4);
  EXPECT_FALSE(platform::pasteboard_data(platform::PbType::Png));  // "two"'s image went with it
  xclip_in(as_bytes("five"));
  reaches(5);
}

// Another client takes the clipboard and never answers a request.
class SilentOwner {
 public:
  explicit SilentOwner(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    const Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), w, CurrentTime);
    XSync(dpy_, False);
  }
  ~SilentOwner() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  Display* dpy_;
};

TEST_F(X11Pasteboard, AnOwnerThatNeverAnswersCostsABoundedWait) {
  const auto c0 = platform::pasteboard_change_count();
  ASSERT_TRUE(c0);
  SilentOwner silent(server_->display());
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(eventually([&] { return platform::pasteboard_change_count() > *c0; }));
  // Each read gives up by itself (the ctest time-out is the only clock here).
  EXPECT_FALSE(platform::pasteboard_string());
  EXPECT_FALSE(platform::pasteboard_data(platform::PbType::Png));
  // Writes never wait for the other program, and the next change is readable.
  ASSERT_TRUE(platform::pasteboard_clear());
  ASSERT_TRUE(platform::pasteboard_set_string("mine"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), as_bytes("mine"));
  xclip_in(as_bytes("next"));
  EXPECT_TRUE(eventually([] { return platform::pasteboard_string() == "next"; }));
}

TEST_F(X11Pasteboard, DataOverTheCapIsAbandoned) {
  const Bytes big = noise(3 * 1024 * 1024, 7);
  const Bytes small = noise(1000, 8);
  xclip_in(small, "image/png");
  EXPECT_TRUE(eventually([&] { return platform::pasteboard_data(platform::PbType::Png) == small; }));
  const struct {
    const char* name;
    size_t cap;
    bool fits;
  } caps[] = {{"one property, over", 999, false}, {"one property, exactly", 1000, true}};
  for (const auto& c : caps) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::pasteboard_data(platform::PbType::Png, c.cap).has_value(), c.fits);
  }

  // In INCR steps: given up part way.
  xclip_in(big, "image/png");
  EXPECT_TRUE(eventually([&] { return platform::pasteboard_data(platform::PbType::Png, 4096) != small; }));
  EXPECT_FALSE(platform::pasteboard_data(platform::PbType::Png, 1024 * 1024));
  xclip_in(as_bytes("next"));
  EXPECT_TRUE(eventually([] { return platform::pasteboard_string() == "next"; }));

  // Our own data is capped alike.
  ASSERT_TRUE(platform::pasteboard_set_data(platform::PbType::Png, big));
  EXPECT_FALSE(platform::pasteboard_data(platform::PbType::Png, big.size() - 1));
  EXPECT_EQ(platform::pasteboard_data(platform::PbType::Png, big.size()), big);
}

// Another client takes the clipboard and answers every image/png request
// with INCR chunks of 64 KiB for as long as the requestor takes them, with
// no size announced (the INCR value is only a lower bound).
class Streamer {
 public:
  explicit Streamer(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), win_, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~Streamer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  size_t chunks() const { return chunks_; }

 private:
  void serve(std::stop_token stop) {
    const Atom incr = XInternAtom(dpy_, "INCR", False), png = XInternAtom(dpy_, "image/png", False);
    const std::vector<unsigned char> chunk(64 * 1024, 0x5a);
    Window to = 0;
    Atom property = 0;
    while (!stop.stop_requested()) {
      if (XPending(dpy_) == 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == SelectionRequest) {
        const XSelectionRequestEvent& rq = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = rq.requestor;
        reply.selection = rq.selection;
        reply.target = rq.target;
        reply.time = rq.time;
        reply.property = None;
        if (rq.target == png) {
          to = rq.requestor;
          property = rq.property;
          XSelectInput(dpy_, to, PropertyChangeMask);
          const long lower_bound = 0;
          XChangeProperty(dpy_, to, property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&lower_bound), 1);
          reply.property = property;
        }
        XSendEvent(dpy_, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
      } else if (ev.type == PropertyNotify && ev.xproperty.window == to && ev.xproperty.atom == property &&
                 ev.xproperty.state == PropertyDelete) {
        ++chunks_;  // counted before the requestor can see it
        XChangeProperty(dpy_, to, property, png, 8, PropModeReplace, chunk.data(), int(chunk.size()));
        XFlush(dpy_);
      }
    }
  }

  Display* dpy_;
  Window win_ = 0;
  std::atomic<size_t> chunks_{0};
  std::jthread thread_;
};

TEST_F(X11Pasteboard, AnOwnerThatStreamsWithoutEndIsCutOffAtTheCap) {
  const auto c0 = platform::pasteboard_change_count();
  ASSERT_TRUE(c0);
  Streamer streamer(server_->display());
  ASSERT_TRUE(streamer.ok());
  EXPECT_TRUE(eventually([&] { return platform::pasteboard_change_count() > *c0; }));
  EXPECT_FALSE(platform::pasteboard_data(platform::PbType::Png, 1024 * 1024));
  // It got as far as the cap: 16 chunks fill 1 MiB, the 17th is one too many.
  EXPECT_GE(streamer.chunks(), 17u);
  xclip_in(as_bytes("next"));
  EXPECT_TRUE(eventually([] { return platform::pasteboard_string() == "next"; }));
}

class X11PasteboardNoXfixes : public X11Pasteboard {
 protected:
  void SetUp() override { start(false); }
};

// A client of the test's own that asks for the clipboard, as another
// program would. (Xvfb 21.1 without XFIXES aborts when a client that took
// part in a selection transfer disconnects, so this one stays connected
// until the test is over, and xclip, which exits at once, is not used.)
class Requestor {
 public:
  explicit Requestor(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_) win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
  }
  ~Requestor() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  std::optional<Bytes> read(const char* target) {
    const Atom prop = XInternAtom(dpy_, "TEST_CLIP", False);
    XConvertSelection(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), XInternAtom(dpy_, target, False), prop, win_,
                      CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    if (!eventually([&] { return XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &ev); })) return std::nullopt;
    if (ev.xselection.property == None) return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, win_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data);
    Bytes out(data, data + (format == 8 ? items : 0));
    XFree(data);
    return out;
  }

 private:
  Display* dpy_;
  Window win_ = 0;
};

TEST_F(X11PasteboardNoXfixes, NoCursorNoChangeCountButOurWritesLand) {
  EXPECT_FALSE(platform::has_system_cursor());
  auto source = platform::open_cursor_source();
  EXPECT_FALSE(platform::current_system_cursor(*source));
  EXPECT_FALSE(platform::cursor_serial(*source));
  EXPECT_FALSE(platform::pasteboard_change_count());

  ASSERT_TRUE(platform::pasteboard_clear());
  ASSERT_TRUE(platform::pasteboard_set_string("from us"));
  EXPECT_FALSE(platform::pasteboard_change_count());
  EXPECT_EQ(platform::pasteboard_string(), "from us");
  Requestor other(server_->display());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.read("UTF8_STRING"), as_bytes("from us"));
  const Bytes png = noise(64, 5);
  ASSERT_TRUE(platform::pasteboard_set_data(platform::PbType::Png, png));
  EXPECT_EQ(other.read("image/png"), png);
}

// ---- images ----

Bytes encode_png(uint32_t w, uint32_t h, const Bytes& rgba) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_get_memory_size(img, size, 0, rgba.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::optional<std::pair<std::pair<uint32_t, uint32_t>, Bytes>> decode_png(const Bytes& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Bytes px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return std::nullopt;
  return std::pair{std::pair{img.width, img.height}, px};
}

TEST(X11Images, PngIsReadAndWrittenAgainTiffIsNotThere) {
  const Bytes rgba = noise(5 * 3 * 4, 11);
  const Bytes png = encode_png(5, 3, rgba);
  auto again = platform::image_to_png(png);
  ASSERT_TRUE(again);
  EXPECT_EQ(decode_png(*again), (std::pair{std::pair{5u, 3u}, rgba}));
  // A chunk declaring more bytes than the file holds is refused. (That
  // libpng never gets to allocate the declared 2 GB shows only under the
  // fuzzer's memory limit: fuzz/corpus/clipboard_png/inflated-text-chunk.)
  Bytes inflated(png.begin(), png.begin() + 33);  // signature and IHDR
  for (int b : {0x7c, 0x7c, 0x00, 0x25, int('t'), int('E'), int('X'), int('t'), int('a'), int('b'), int('c')})
    inflated.push_back(uint8_t(b));
  inflated.insert(inflated.end(), png.begin() + 33, png.end());
  for (const Bytes& junk : {Bytes{}, noise(100, 12), Bytes(png.begin(), png.begin() + long(png.size() / 2)), inflated})
    EXPECT_FALSE(platform::image_to_png(junk));
  EXPECT_FALSE(platform::image_to_tiff(png));
}

}  // namespace
