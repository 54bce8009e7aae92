#include "mac/screen.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "base/sat.h"

namespace qorl::mac::screen {

SizesCell SIZES;

namespace {

constexpr const char* kTarget = "qorl::mac::screen";

// The calls each stage of a mode change stands for, as the build makes them;
// a system that failed in another call names that one itself.
#ifdef __APPLE__
constexpr const char* kBeginCall = "CGBeginDisplayConfiguration";
constexpr const char* kConfigureCall = "CGConfigureDisplayWithDisplayMode";
constexpr const char* kCompleteCall = "CGCompleteDisplayConfiguration";
#else
constexpr const char* kBeginCall = "XGrabServer";
constexpr const char* kConfigureCall = "XRRSetCrtcConfig";
constexpr const char* kCompleteCall = "XRRSetScreenSize";
#endif

bool hidpi(const platform::Mode& m) { return m.pixel_width > m.width; }

uint64_t area(uint32_t w, uint32_t h) { return uint64_t{w} * h; }

struct Scales {
  double scale;
  double max_pixels;
};

Scales read_scales() {
  std::lock_guard lock(SETTINGS.mutex);
  return {SETTINGS.value.scale.value_or(1.0), SETTINGS.value.max_capture_pixels};
}

}  // namespace

std::vector<Mode> usable_modes(const platform::Mode& current, const std::vector<platform::Mode>& all,
                               double scale, double max_pixels) {
  std::vector<Mode> kept;
  for (const platform::Mode& m : all) {
    if (!m.usable_for_desktop) continue;
    if (hidpi(m) != hidpi(current)) continue;
    if (std::abs(m.refresh_hz - current.refresh_hz) > 0.5) continue;
    bool duplicate = std::any_of(kept.begin(), kept.end(),
                                 [&](const Mode& k) { return k.width == m.width && k.height == m.height; });
    if (duplicate) continue;
    double w = static_cast<double>(m.width), h = static_cast<double>(m.height);
    if (std::round(w * scale) < 640 || std::round(h * scale) < 480) continue;
    auto [sw, sh] = streamed_size(w, h, scale);
    bool in_force = m.width == current.width && m.height == current.height;
    if (!(static_cast<double>(area(sw, sh)) <= 1.02 * max_pixels) && !in_force) continue;
    kept.push_back(Mode{m.width, m.height, m, sw, sh});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Mode& a, const Mode& b) { return area(a.stream_w, a.stream_h) < area(b.stream_w, b.stream_h); });
  return kept;
}

std::pair<uint32_t, uint32_t> fit(uint32_t want_w, uint32_t want_h, uint32_t fallback_w, uint32_t fallback_h) {
  std::lock_guard lock(SIZES.mutex);
  const auto& sizes = SIZES.value;
  if (sizes.empty()) return {fallback_w, fallback_h};
  const std::pair<uint32_t, uint32_t>* best = nullptr;
  for (const auto& s : sizes) {
    if (s.first > want_w || s.second > want_h) continue;
    if (!best || area(s.first, s.second) >= area(best->first, best->second)) best = &s;
  }
  if (best) return *best;
  const std::pair<uint32_t, uint32_t>* smallest = &sizes.front();
  for (const auto& s : sizes) {
    if (area(s.first, s.second) < area(smallest->first, smallest->second)) smallest = &s;
  }
  return *smallest;
}

std::optional<std::string> set_mode(uint32_t display, const Mode& mode, const Timing& timing) {
  if (auto error = platform::set_mode_app_only(display, mode.mode)) {
    const auto call = [&](const char* stage_call) { return error->call ? error->call : stage_call; };
    switch (error->stage) {
      case platform::ModeSetError::Begin:
        return fmt::format("{} failed", call(kBeginCall));
      case platform::ModeSetError::Configure:
        return fmt::format("{}: {}", call(kConfigureCall), error->code);
      case platform::ModeSetError::Complete:
        return fmt::format("{}: {}", call(kCompleteCall), error->code);
    }
  }
  // The change is asynchronous; the capture source notices a size that never
  // arrives on its own geometry check, so the wait gives up quietly.
  auto started = timing.now();
  for (;;) {
    if (timing.now() - started >= std::chrono::seconds(2)) return std::nullopt;
    platform::Rect b = platform::display_bounds(display);
    if (sat_cast<uint64_t>(b.w) == mode.width && sat_cast<uint64_t>(b.h) == mode.height) return std::nullopt;
    timing.sleep(std::chrono::milliseconds(20));
  }
}

std::variant<Screen, std::string> Screen::open() {
  uint32_t display = mac::display();
  std::optional<platform::Mode> cur = platform::current_mode(display);
  if (!cur) return std::string("no display mode");
  double s0 = read_scales().scale;
  std::optional<std::vector<platform::Mode>> all = platform::all_modes(display);
  if (!all) return std::string("no display modes");
  Scales now = read_scales();
  std::vector<Mode> modes = usable_modes(*cur, *all, now.scale, now.max_pixels);
  if (modes.size() < 2) return std::string("the display offers no other modes");

  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  std::string names;
  for (const Mode& m : modes) {
    sizes.emplace_back(m.stream_w, m.stream_h);
    if (!names.empty()) names += ", ";
    names += fmt::format("{}x{}", m.width, m.height);
  }
  {
    std::lock_guard lock(SIZES.mutex);
    SIZES.value = std::move(sizes);
  }
  QLOG(info, kTarget, "display modes: {}", names);

  platform::Rect b = platform::display_bounds(display);
  double s1 = read_scales().scale;
  Screen screen;
  auto [cw, ch] = streamed_size(static_cast<double>(cur->width), static_cast<double>(cur->height), s0);
  screen.start_mode = Mode{cur->width, cur->height, *cur, cw, ch};
  screen.max = {modes.back().stream_w, modes.back().stream_h};
  screen.current = streamed_size(b.w, b.h, s1);
  screen.display = display;
  screen.modes = std::move(modes);
  return screen;
}

std::optional<std::string> Screen::resize(uint32_t w, uint32_t h, const Timing& timing) {
  auto target = fit(w, h, max.first, max.second);
  platform::Rect b = platform::display_bounds(display);
  current = streamed_size(b.w, b.h, read_scales().scale);
  if (target == current) return std::nullopt;
  auto it = std::find_if(modes.begin(), modes.end(),
                         [&](const Mode& m) { return std::pair(m.stream_w, m.stream_h) == target; });
  if (it == modes.end()) return std::string("no such mode");
  if (auto error = set_mode(display, *it, timing)) return error;
  changed = true;
  current = target;
  QLOG(info, kTarget, "display set to {}x{} points ({}x{} streamed)", it->width, it->height, target.first,
       target.second);
  return std::nullopt;
}

void restore_at_exit() { platform::restore_app_modes(); }

}  // namespace qorl::mac::screen
