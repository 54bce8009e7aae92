#include "mac/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/sat.h"
#include "base/text.h"
#include "base/wake_pipe.h"

namespace qorl::mac {

SettingsCell SETTINGS;
GeometryCell GEOMETRY;

namespace {

constexpr const char* kTarget = "qorl::mac";

// Streamed sizes beyond these cannot be captured or encoded; an explicit
// scale leading there falls back to the automatic one.
constexpr uint32_t kMinStreamed = 2;
constexpr uint32_t kMaxStreamed = 16384;

double auto_scale_for(uint32_t id, const platform::Rect& bounds, double max_pixels) {
  return auto_scale(platform::current_mode(id), bounds, max_pixels);
}

bool in_range(std::pair<uint32_t, uint32_t> size) {
  return size.first >= kMinStreamed && size.first <= kMaxStreamed && size.second >= kMinStreamed &&
         size.second <= kMaxStreamed;
}

// Under the settings lock: an explicit scale that makes `bounds` stream at an
// impossible size is dropped with a warning, so the automatic scale takes over.
void drop_unusable_explicit_scale(Settings& s, const platform::Rect& bounds) {
  if (!s.scale_explicit || !s.scale) return;
  auto size = streamed_size(bounds.w, bounds.h, *s.scale);
  if (in_range(size)) return;
  QLOG(warn, kTarget, "--capture-scale {}: streamed size {}x{} is out of range; using the automatic scale",
       *s.scale, size.first, size.second);
  s.scale.reset();
  s.scale_explicit = false;
}

// The number range_max reads (after the last '-', trimmed), but telling an
// absent or unparsable text apart from one that reads as NaN.
std::optional<double> range_number(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = *value;
  if (size_t dash = t.rfind('-'); dash != std::string_view::npos) t = t.substr(dash + 1);
  return text::parse_unsigned_decimal(text::trim_unicode(t));
}

}  // namespace

Timing Timing::real() {
  return Timing{[] { return std::chrono::steady_clock::now(); },
                [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                [](int fd, std::chrono::milliseconds limit) { hub::wait_any(fd, -1, sat_cast<int>(limit.count())); }};
}

uint32_t streamed_dim(double points, double scale) {
  return sat_round<uint32_t>(points * scale) & ~uint32_t{1};
}

std::pair<uint32_t, uint32_t> streamed_size(double w_points, double h_points, double scale) {
  return {streamed_dim(w_points, scale), streamed_dim(h_points, scale)};
}

double auto_scale(const std::optional<platform::Mode>& current, const platform::Rect& bounds,
                  double max_pixels) {
  double native = 1.0;
  if (current) {
    double q = static_cast<double>(current->pixel_width) /
               static_cast<double>(std::max<uint64_t>(current->width, 1));
    if (q > 0) native = q;
  }
  double area = bounds.w * bounds.h;
  if (!(area > 1.0)) area = 1.0;
  double s = std::sqrt(max_pixels / area);
  double scale = std::isnan(s) ? native : std::min(s, native);
  return std::max(scale, 0.25);
}

std::optional<double> parse_f64(std::string_view t) {
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '+') return std::nullopt;
  }
  auto v = text::parse_unsigned_decimal(t);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

std::vector<uint32_t> active_displays() {
  std::vector<uint32_t> ids = platform::active_displays();
  uint32_t main = platform::main_display();
  std::stable_partition(ids.begin(), ids.end(), [&](uint32_t id) { return id == main; });
  return ids;
}

uint32_t pick_display(const std::optional<std::string>& arg) {
  std::vector<uint32_t> list = active_displays();
  for (size_t i = 0; i < list.size(); ++i) {
    platform::Rect b = platform::display_bounds(list[i]);
    QLOG(info, kTarget, "display {}: id {}, {}x{} points{}", i, list[i], b.w, b.h,
         platform::is_main(list[i]) ? " (main)" : "");
  }
  uint32_t main = platform::main_display();
  if (!arg) return main;
  std::string_view rest = *arg;
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  auto n = parse_whole(rest, UINT32_MAX);
  if (!n) return main;
  if (*n < list.size()) return list[*n];
  if (std::find(list.begin(), list.end(), *n) != list.end()) return static_cast<uint32_t>(*n);
  QLOG(warn, kTarget, "no display {}; using the main display", *n);
  return main;
}

void init(const Flags& flags, const InitHooks& hooks) {
  std::optional<std::string> arg = flag(flags, "display");
  uint32_t id = pick_display(arg);

  if (platform::screen_capture_allowed() && hooks.shareable) {
    for (int attempt = 0; attempt < 30; ++attempt) {
      std::optional<std::string> error = hooks.shareable(id);
      if (!error) break;
      QLOG(warn, kTarget, "{}; waking the display", *error);
      wake_display();
      hooks.timing.sleep(std::chrono::seconds(1));
      id = pick_display(arg);
    }
  }

  {
    std::lock_guard lock(SETTINGS.mutex);
    Settings& s = SETTINGS.value;
    s.display = id;
    bool read_only = truthy(flag(flags, "read-only"), false);
    auto show_cursor = flag(flags, "show-cursor");
    s.show_cursor = show_cursor ? truthy(show_cursor, false) : read_only;

    std::optional<double> scale;
    if (auto text = flag(flags, "capture-scale")) scale = parse_f64(*text);
    if (scale && *scale > 0) {
      s.scale = *scale;
      s.scale_explicit = true;
    } else {
      s.scale.reset();
      s.scale_explicit = false;
    }

    s.resize_scale = range_number(flag(flags, "resize-scale"));

    if (auto text = flag(flags, "max-capture-pixels")) {
      if (auto budget = parse_f64(*text)) s.max_capture_pixels = *budget;
    }

    if (auto fps = range_number(flag(flags, "framerate"))) {
      s.framerate = std::clamp<uint32_t>(sat_cast<uint32_t>(*fps), 1, 240);
    }
  }

  const bool capture = platform::screen_capture_allowed();
  if (!capture) {
    platform::request_screen_capture();
#ifdef __APPLE__
    QLOG(err, kTarget,
         "Screen Recording permission is missing: allow qorl (or the terminal running it) in System "
         "Settings > Privacy & Security > Screen Recording, then restart it");
#else
    QLOG(err, kTarget, "{}", capture_denied_advice());
#endif
  }
  if (!platform::accessibility_trusted()) {
    platform::prompt_accessibility();
#ifdef __APPLE__
    QLOG(warn, kTarget,
         "Accessibility permission is missing, so input is ignored: allow qorl (or the terminal running "
         "it) in System Settings > Privacy & Security > Accessibility");
#else
    // Without a display the line above said all there is to say.
    if (capture) QLOG(warn, kTarget, "the X server has no XTEST extension, so input is ignored");
#endif
  }

  platform::Rect b = platform::display_bounds(id);
  {
    std::lock_guard lock(SETTINGS.mutex);
    Settings& s = SETTINGS.value;
    drop_unusable_explicit_scale(s, b);
    if (!s.scale) s.scale = auto_scale_for(id, b, s.max_capture_pixels);
  }

  b = platform::display_bounds(id);
  double scale = capture_scale();
  auto [w, h] = streamed_size(b.w, b.h, scale);
  QLOG(info, kTarget, "display {}: {}x{} points, streaming {}x{}", id, b.w, b.h, w, h);
}

std::string capture_denied_advice() {
#ifdef __APPLE__
  return "is Screen Recording allowed in System Settings > Privacy & Security?";
#else
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return "cannot open X display: DISPLAY is not set; set it to the X server's display (such as :0)";
  return fmt::format("cannot open X display {}: is DISPLAY set and the X server running?", name);
#endif
}

std::optional<std::string> select_display(uint32_t id) {
  std::vector<uint32_t> list = active_displays();
  if (std::find(list.begin(), list.end(), id) == list.end()) return "display is no longer connected";
  platform::Rect b = platform::display_bounds(id);
  std::lock_guard lock(SETTINGS.mutex);
  Settings& s = SETTINGS.value;
  s.display = id;
  drop_unusable_explicit_scale(s, b);
  if (!s.scale_explicit) s.scale = auto_scale_for(id, b, s.max_capture_pixels);
  return std::nullopt;
}

double capture_scale() {
  std::lock_guard lock(SETTINGS.mutex);
  return SETTINGS.value.scale.value_or(1.0);
}

uint32_t display() {
  std::lock_guard lock(SETTINGS.mutex);
  return SETTINGS.value.display;
}

nlohmann::ordered_json display_info() {
  auto available = nlohmann::ordered_json::array();
  std::vector<uint32_t> list = active_displays();
  for (size_t i = 0; i < list.size(); ++i) {
    std::string name = "Display " + std::to_string(i + 1);
    if (platform::is_main(list[i])) name += " \u00b7 Main";
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = list[i];
    item["name"] = std::move(name);
    available.push_back(std::move(item));
  }
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["selected"] = display();
  info["available"] = std::move(available);
  return info;
}

namespace {
std::mutex g_wake_mutex;
std::optional<std::chrono::steady_clock::time_point> g_wake_last;
uint32_t g_assertion_id = 0;  // the same assertion for every declaration; never released
}  // namespace

void wake_display() { wake_display(std::chrono::steady_clock::now()); }

void wake_display(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(g_wake_mutex);
  if (g_wake_last && now - *g_wake_last < std::chrono::seconds(1)) return;
  g_wake_last = now;
  int32_t code = platform::declare_user_activity("qorl", g_assertion_id);
  if (code != 0) QLOG(warn, kTarget, "declaring user activity failed: 0x{:x}", static_cast<uint32_t>(code));
}

}  // namespace qorl::mac
