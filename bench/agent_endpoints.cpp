// What agents' endpoints cost on the real server at 1080p (a private Xvfb):
// how soon a pending `/wait?change=1` answers after something is drawn, and
// how long `/screenshot` takes; the anchor is the capture loop's own time
// per captured frame (grab and conversion, from /stats) in the same run,
// with a recording running so that frames are converted at all.
//
//   agent_endpoints [--tries 40] [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "support/qorl_server.h"
#include "support/xserver.h"

#include <X11/Xlib.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One request on a fresh loopback connection: the body, and when it arrived.
std::pair<std::string, Clock::time_point> get(uint16_t port, const std::string& target,
                                              beast::http::verb verb = beast::http::verb::get) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  s.set_option(asio::ip::tcp::no_delay(true));
  beast::http::request<beast::http::empty_body> req{verb, target, 11};
  req.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(s, req);
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(256 << 20);
  beast::http::read(s, buf, parser);
  return {parser.get().body(), Clock::now()};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::pair<double, double> median_p95(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  int tries = 40;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tries" && i + 1 < argc) tries = std::max(1, std::atoi(argv[++i]));
    if (a == "--quick") tries = 8;
  }
  auto x = testsupport::XServer::start(1920, 1080);
  if (auto* e = std::get_if<std::string>(&x)) return std::fprintf(stderr, "Xvfb: %s\n", e->c_str()), 1;
  auto& xs = std::get<testsupport::XServer>(x);
  testsupport::QorlServer server({"--enable-basic-auth=false"}, {{"DISPLAY", xs.display()}});
  if (!server.listening()) return std::fprintf(stderr, "server: %s\n", server.log().c_str()), 1;
  Display* dpy = XOpenDisplay(xs.display().c_str());
  if (!dpy) return 1;
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  auto stats = [&] { return nlohmann::json::parse(get(server.port(), "/stats").first); };
  get(server.port(), "/wait?idle=300");
  // A recording is a client that takes every frame: the capture loop then
  // converts each, and /stats counts what that costs.
  const auto id = nlohmann::json::parse(get(server.port(), "/record/start", beast::http::verb::post).first)["id"];
  get(server.port(), "/wait?idle=300");
  const auto before = stats();

  std::vector<double> wait_ms, shot_ms;
  size_t png_bytes = 0;
  for (int t = 0; t < tries; ++t) {
    get(server.port(), "/wait?idle=200");
    const std::string seq = nlohmann::json::parse(get(server.port(), "/wait?change=1&timeout=0").first)["seq"].dump();
    auto pending = std::async(std::launch::async, [&] {
      return get(server.port(), "/wait?change=1&timeout=5000&since=" + seq).second;
    });
    std::this_thread::sleep_for(100ms);
    XSetForeground(dpy, gc, 0x203040u + unsigned(t) * 0x0a0b0c);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, (t * 97) % 1800, (t * 53) % 1000, 100, 60);
    XSync(dpy, False);
    const auto drawn = Clock::now();
    wait_ms.push_back(ms(pending.get() - drawn));

    const auto asked = Clock::now();
    auto [png, done] = get(server.port(), "/screenshot");
    shot_ms.push_back(ms(done - asked));
    png_bytes = png.size();
  }
  const auto after = stats();
  get(server.port(), "/record/stop?id=" + id.dump(), beast::http::verb::post);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);

  const double frames = double(after["captured"].get<uint64_t>() - before["captured"].get<uint64_t>());
  const double work_us = double(after["grab_us_total"].get<uint64_t>() - before["grab_us_total"].get<uint64_t>() +
                                after["convert_us_total"].get<uint64_t>() - before["convert_us_total"].get<uint64_t>());
  const double frame_ms = frames > 0 ? work_us / frames / 1000 : 0;
  const auto [wm, wp] = median_p95(wait_ms);
  const auto [sm, sp] = median_p95(shot_ms);
  std::printf("agents' endpoints at 1920x1080, %d tries\n", tries);
  std::printf("%-44s %10s %10s\n", "", "median ms", "p95 ms");
  constexpr double kInterval = 1000.0 / 60;  // the capture loop's frame time at the default --framerate
  std::printf("%-44s %10.2f %10s\n", "anchor: a frame at 60 fps", kInterval, "-");
  std::printf("%-44s %10.2f %10s\n", "capture loop work per damaged frame", frame_ms, "-");
  std::printf("%-44s %10.2f %10.2f\n", "/wait change: drawn to answered", wm, wp);
  std::printf("%-44s %10.2f %10.2f\n", "/screenshot: asked to PNG received", sm, sp);
  std::printf("PNG size %zu bytes; in frames at 60 fps (median): wait %.2f, screenshot %.2f\n", png_bytes,
              wm / kInterval, sm / kInterval);
  return 0;
}
