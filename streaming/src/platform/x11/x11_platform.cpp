// The platform interface on an X server: RandR monitors are the displays.
//
// Calls arrive from several threads that own no X connection of their own, so
// they share one query connection behind a lock. It is opened from DISPLAY on
// first use and opened again after the server went away.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "base/c_handle.h"
#include "base/log.h"
#include "base/process.h"
#include "platform/platform.h"
#include "platform/x11/errors.h"
#include "platform/x11/query.h"
#include "platform/x11/randr_calls.h"
#include "platform/x11/restore.h"

// Xlib's macros (None, Bool, Status, ...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>

namespace qorl::platform {
namespace {

using MonitorsPtr = std::unique_ptr<XRRMonitorInfo, Free<XRRFreeMonitors>>;
using ResourcesPtr = std::unique_ptr<XRRScreenResources, Free<XRRFreeScreenResources>>;
using OutputPtr = std::unique_ptr<XRROutputInfo, Free<XRRFreeOutputInfo>>;
using CrtcPtr = std::unique_ptr<XRRCrtcInfo, Free<XRRFreeCrtcInfo>>;

// What a Mode's handle points at: the RandR mode it was read from. Handles are
// only void pointers, so the live ones are listed here; a Mode made anywhere
// else is recognised as foreign instead of being read as ours.
struct ModeRef {
  RRMode id;
};

// Never destroyed, like the other tables here: a thread still running during
// exit may drop a handle or lose its connection then.
std::mutex g_handles_mu;
std::set<const void*>& g_handles = *new std::set<const void*>;

std::shared_ptr<const void> make_handle(RRMode id) {
  auto* ref = new ModeRef{id};
  {
    std::lock_guard lock(g_handles_mu);
    g_handles.insert(ref);
  }
  return std::shared_ptr<const ModeRef>(ref, [](const ModeRef* r) {
    {
      std::lock_guard lock(g_handles_mu);
      g_handles.erase(r);
    }
    delete r;
  });
}

std::optional<RRMode> handle_mode(const std::shared_ptr<const void>& handle) {
  std::lock_guard lock(g_handles_mu);
  if (!handle || !g_handles.count(handle.get())) return std::nullopt;
  return static_cast<const ModeRef*>(handle.get())->id;
}

// A CRTC's configuration, enough to set it again.
struct CrtcConfig {
  RRCrtc crtc = 0;
  int x = 0, y = 0;
  RRMode mode = 0;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;
};

struct ScreenSize {
  int w = 0, h = 0, mm_w = 0, mm_h = 0;
};

struct Saved {
  CrtcConfig config;
  ScreenSize screen;
};

std::mutex g_mu;
Display* g_dpy = nullptr;                // the query connection
std::map<DisplayId, Saved>& g_saved = *new std::map<DisplayId, Saved>;  // modes before our first change, on this server

// A copy of what the fatal path puts back, under a lock of its own that is
// only ever held for a copy: the thread that failed may hold g_mu, or be
// stuck in a call on the query connection.
struct Changes {
  std::map<DisplayId, Saved> modes;
  std::set<unsigned> no_repeat;  // keycodes whose repeat is off
  std::set<unsigned> spares;     // keycodes mapped to typed characters
  bool empty() const { return modes.empty() && no_repeat.empty() && spares.empty(); }
};
std::timed_mutex g_changes_mu;
Changes& g_changes = *new Changes;

// Called with g_changes_mu held, on the first change noted.
void register_fatal_step() {
  static std::once_flag once;
  std::call_once(once, [] { process::add_fatal_step(x11::undo_after_crash); });
}

// Copies g_saved for the fatal path; needs g_mu.
void note_saved_modes() {
  std::lock_guard lock(g_changes_mu);
  g_changes.modes = g_saved;
  if (!g_saved.empty()) register_fatal_step();
}

// Only called once the connection is lost. The saved modes go with it: a
// server that went away took our changes along, and its CRTC and mode ids
// mean nothing to the server that may take its place.
void close_query_connection() {
  if (!g_dpy) return;
  x11::close_display(g_dpy);
  g_dpy = nullptr;
  if (!g_saved.empty()) QLOG(info, "qorl::x11", "the X server went away; no display modes left to restore");
  g_saved.clear();
  note_saved_modes();
}

// The query connection, opened when needed; null without a server. Needs g_mu.
Display* query_connection() {
  if (g_dpy && x11::display_lost(g_dpy)) close_query_connection();
  if (g_dpy) return g_dpy;
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  x11::install_handlers();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    // Said once: without a display every later question has the same answer.
    static std::once_flag told;
    std::call_once(told, [] {
      const char* name = std::getenv("DISPLAY");
      if (name && *name) {
        QLOG(err, "qorl::x11", "cannot open the X display {}", name);
      } else {
        QLOG(err, "qorl::x11", "cannot open the X display: DISPLAY is not set");
      }
    });
    return nullptr;
  }
  x11::register_display(dpy);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Monitors arrived with RandR 1.5.
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5)) {
    QLOG(warn, "qorl::x11", "the X server has no RandR 1.5 ({}.{}); no displays", major, minor);
  }
  g_dpy = dpy;
  return g_dpy;
}

// Runs `read` on the query connection and gives `none` without a server. A
// connection found dead on the way (the server restarted since its last use)
// is replaced and the read made once more.
template <typename T, typename F>
T with_connection(T none, F read) {
  std::lock_guard lock(g_mu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Display* dpy = query_connection();
    if (!dpy) return none;
    T result = read(dpy);
    if (!x11::display_lost(dpy)) return result;
    close_query_connection();
  }
  return none;
}

// Drops a pending error after a failed read so it is not blamed on the next one.
template <typename T>
bool read_ok(Display* dpy, const T& reply) {
  auto err = x11::take_x_error(dpy);
  if (err) QLOG(debug, "qorl::x11", "X query failed: {}", err->text);
  return reply && !err;
}

MonitorsPtr monitors(Display* dpy, int& count) {
  count = 0;
  MonitorsPtr m(XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count));
  if (!read_ok(dpy, m)) {
    count = 0;
    return nullptr;
  }
  return m;
}

// The monitor named `id`, copied out of the list.
std::optional<XRRMonitorInfo> find_monitor(Display* dpy, DisplayId id) {
  int n = 0;
  auto m = monitors(dpy, n);
  for (int i = 0; i < n; ++i)
    if (m.get()[i].name == id) {
      XRRMonitorInfo copy = m.get()[i];
      copy.outputs = nullptr;  // freed with the list
      copy.noutput = 0;
      return copy;
    }
  return std::nullopt;
}

// The first output of the monitor named `id`, which its modes come from.
std::optional<RROutput> first_output(Display* dpy, DisplayId id) {
  int n = 0;
  auto m = monitors(dpy, n);
  for (int i = 0; i < n; ++i)
    if (m.get()[i].name == id && m.get()[i].noutput > 0) return m.get()[i].outputs[0];
  return std::nullopt;
}

ResourcesPtr resources(Display* dpy) {
  ResourcesPtr r(XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy)));
  return read_ok(dpy, r) ? std::move(r) : nullptr;
}

OutputPtr output_info(Display* dpy, XRRScreenResources* res, RROutput output) {
  OutputPtr o(XRRGetOutputInfo(dpy, res, output));
  return read_ok(dpy, o) ? std::move(o) : nullptr;
}

CrtcPtr crtc_info(Display* dpy, XRRScreenResources* res, RRCrtc crtc) {
  CrtcPtr c(XRRGetCrtcInfo(dpy, res, crtc));
  return read_ok(dpy, c) ? std::move(c) : nullptr;
}

const XRRModeInfo* mode_info(const XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i)
    if (res->modes[i].id == id) return &res->modes[i];
  return nullptr;
}

Mode to_mode(const XRRModeInfo& info) {
  const double frame = double(info.hTotal) * double(info.vTotal);
  // Servers without real timings (Xvfb) report zero totals: the rate is unknown.
  const double refresh = frame > 0 ? double(info.dotClock) / frame : 0;
  return Mode{info.width, info.height, info.width, refresh, true, make_handle(info.id)};
}

// The output, screen resources and its CRTC's state for display `id`.
struct Head {
  RROutput output = 0;
  ResourcesPtr res;
  OutputPtr out;
  CrtcPtr crtc;  // null when the output is off
};

std::optional<Head> head(Display* dpy, DisplayId id) {
  auto output = first_output(dpy, id);
  if (!output) return std::nullopt;
  Head h;
  h.output = *output;
  h.res = resources(dpy);
  if (!h.res) return std::nullopt;
  h.out = output_info(dpy, h.res.get(), h.output);
  if (!h.out) return std::nullopt;
  if (h.out->crtc) h.crtc = crtc_info(dpy, h.res.get(), h.out->crtc);
  return h;
}

// The screen at `w` x `h` pixels with its physical size at the screen's
// density. Xlib's cached size lags behind RandR changes, but its pixels and
// millimetres are from the same moment, so together they still give the
// density; every size is worked out from that, never from the last one, so no
// rounding piles up over many changes.
ScreenSize at_density(Display* dpy, int w, int h) {
  const int scr = DefaultScreen(dpy);
  const auto mm = [](int px, int cached_mm, int cached_px) {
    return cached_px > 0 ? std::max(1, int(int64_t(px) * cached_mm / cached_px)) : cached_mm;
  };
  return ScreenSize{w, h, mm(w, DisplayWidthMM(dpy, scr), DisplayWidth(dpy, scr)),
                    mm(h, DisplayHeightMM(dpy, scr), DisplayHeight(dpy, scr))};
}

std::optional<ScreenSize> screen_size(Display* dpy) {
  // The root's geometry is fresh where Xlib's DisplayWidth is not.
  Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  Status ok = XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &w, &h, &border, &depth);
  if (x11::take_x_error(dpy) || !ok) return std::nullopt;
  return at_density(dpy, int(w), int(h));
}

// Sets one CRTC from `before` to `c` and makes the screen `target`, growing
// it before the change and shrinking it after, so the CRTC always fits. The
// server is grabbed so no client sees the in-between state. A step that is
// refused undoes the ones before it, so the screen keeps the size and mode it
// had: a grown screen is shrunk back, a CRTC already changed is set back. A
// refused screen size is the Complete stage whichever step it was, since that
// stage's text names XRRSetScreenSize.
std::optional<ModeSetError> apply(Display* dpy, XRRScreenResources* res, const CrtcConfig& c,
                                  const CrtcConfig& before, const ScreenSize& now, const ScreenSize& target) {
  constexpr const char* kCrtcCall = "XRRSetCrtcConfig";
  constexpr const char* kSizeCall = "XRRSetScreenSize";
  x11::take_x_error(dpy);  // nothing stale blamed on this change
  XGrabServer(dpy);
  struct Ungrab {
    Display* dpy;
    ~Ungrab() {
      XUngrabServer(dpy);
      XSync(dpy, False);
    }
  } ungrab{dpy};
  const x11::RandrCalls& calls = x11::randr_calls();
  const Window root = DefaultRootWindow(dpy);
  const auto same = [](const ScreenSize& a, const ScreenSize& b) {
    return a.w == b.w && a.h == b.h && a.mm_w == b.mm_w && a.mm_h == b.mm_h;
  };
  // Each step: the X error code, or nullopt when it was done.
  const auto set_size = [&](const ScreenSize& size) -> std::optional<int32_t> {
    calls.set_screen_size(dpy, root, size.w, size.h, size.mm_w, size.mm_h);
    XSync(dpy, False);
    if (auto e = x11::take_x_error(dpy)) return e->code;
    return std::nullopt;
  };
  const auto set_crtc = [&](const CrtcConfig& cfg) -> std::optional<int32_t> {
    Status st = calls.set_crtc_config(dpy, res, cfg.crtc, CurrentTime, cfg.x, cfg.y, cfg.mode, cfg.rotation,
                                      const_cast<RROutput*>(cfg.outputs.data()), int(cfg.outputs.size()));
    if (auto e = x11::take_x_error(dpy)) return e->code;
    if (st != RRSetConfigSuccess) return int32_t(st);
    return std::nullopt;
  };
  // Undo, best effort: a server that refuses to go back is only logged.
  const auto undo = [&](const char* what, std::optional<int32_t> refused) {
    if (refused)
      QLOG(warn, "qorl::x11", "cannot undo a failed mode change: {} back refused with code {}", what, *refused);
  };
  ScreenSize screen = now;
  const int grow_w = std::max(now.w, target.w), grow_h = std::max(now.h, target.h);
  if (grow_w != now.w || grow_h != now.h) {
    // Growing straight to the target gives it its own physical size at once
    // (a restored one need not match the density).
    const ScreenSize grown = grow_w == target.w && grow_h == target.h ? target : at_density(dpy, grow_w, grow_h);
    if (auto code = set_size(grown)) return ModeSetError{ModeSetError::Complete, *code, kSizeCall};
    screen = grown;
  }
  if (auto code = set_crtc(c)) {
    if (!same(screen, now)) undo(kSizeCall, set_size(now));
    return ModeSetError{ModeSetError::Configure, *code, kCrtcCall};
  }
  if (!same(screen, target)) {
    if (auto code = set_size(target)) {
      undo(kCrtcCall, set_crtc(before));
      if (!same(screen, now)) undo(kSizeCall, set_size(now));
      return ModeSetError{ModeSetError::Complete, *code, kSizeCall};
    }
  }
  return std::nullopt;
}

CrtcConfig config_of(RRCrtc crtc, const XRRCrtcInfo& ci) {
  return CrtcConfig{crtc, ci.x, ci.y, ci.mode, ci.rotation,
                    std::vector<RROutput>(ci.outputs, ci.outputs + ci.noutput)};
}

// The screen that holds every lit CRTC once `changed` shows `w` x `h`.
std::optional<std::pair<int, int>> extent(Display* dpy, XRRScreenResources* res, RRCrtc changed, int x, int y,
                                          int w, int h) {
  int right = x + w, bottom = y + h;
  for (int i = 0; i < res->ncrtc; ++i) {
    if (res->crtcs[i] == changed) continue;
    auto ci = crtc_info(dpy, res, res->crtcs[i]);
    if (!ci) return std::nullopt;
    if (!ci->mode) continue;
    right = std::max(right, ci->x + int(ci->width));
    bottom = std::max(bottom, ci->y + int(ci->height));
  }
  return std::pair{right, bottom};
}

constexpr int32_t kNoServer = -1;

// The mode change proper, on the query connection with g_mu held.
std::optional<ModeSetError> change_mode(Display* dpy, DisplayId id, const Mode& mode) {
  const std::optional<RRMode> wanted = handle_mode(mode.handle);
  auto h = head(dpy, id);
  if (!h || !h->crtc) return ModeSetError{ModeSetError::Begin, BadValue, "XRRGetOutputInfo"};
  // A Mode without our handle, or one this output does not offer, is refused
  // as the server would refuse it.
  RRMode* end = h->out->modes + h->out->nmode;
  const XRRModeInfo* info = wanted ? mode_info(h->res.get(), *wanted) : nullptr;
  if (!info || std::find(h->out->modes, end, *wanted) == end)
    return ModeSetError{ModeSetError::Configure, BadValue, "XRRSetCrtcConfig"};
  auto now = screen_size(dpy);
  if (!now) return ModeSetError{ModeSetError::Begin, BadValue, "XGetGeometry"};

  const CrtcConfig before = config_of(h->out->crtc, *h->crtc);
  CrtcConfig c = before;
  // A quarter turn lays the mode on its side.
  const bool sideways = c.rotation & (RR_Rotate_90 | RR_Rotate_270);
  const int w = int(sideways ? info->height : info->width), hgt = int(sideways ? info->width : info->height);
  auto size = extent(dpy, h->res.get(), c.crtc, c.x, c.y, w, hgt);
  if (!size) return ModeSetError{ModeSetError::Begin, BadValue, "XRRGetCrtcInfo"};
  if (!g_saved.count(id)) {
    g_saved[id] = Saved{before, *now};
    note_saved_modes();
  }
  c.mode = *wanted;
  return apply(dpy, h->res.get(), c, before, *now, at_density(dpy, size->first, size->second));
}

// Puts the saved modes back on `dpy`; false when one could not be.
bool put_back_modes(Display* dpy, const std::map<DisplayId, Saved>& saved, bool log) {
  bool all = true;
  for (const auto& [id, s] : saved) {
    auto res = resources(dpy);
    auto now = screen_size(dpy);
    std::optional<ModeSetError> err;
    if (!res || !now) {
      err = ModeSetError{ModeSetError::Begin, BadValue};
    } else {
      // What is in force now is what a refusal falls back to.
      CrtcConfig current = s.config;
      if (auto ci = crtc_info(dpy, res.get(), s.config.crtc)) current = config_of(s.config.crtc, *ci);
      err = apply(dpy, res.get(), s.config, current, *now, s.screen);
    }
    if (err) {
      all = false;
      // A lost connection is retried on a fresh one, which has nothing to restore.
      if (x11::display_lost(dpy)) break;
      if (log)
        QLOG(warn, "qorl::x11", "cannot restore the mode of display {}: stage {}, code {}", id, int(err->stage),
             err->code);
    }
  }
  return all;
}

}  // namespace

std::vector<DisplayId> active_displays() {
  return with_connection(std::vector<DisplayId>{}, [](Display* dpy) {
    std::vector<DisplayId> ids;
    int n = 0;
    auto m = monitors(dpy, n);
    for (int i = 0; i < n && ids.size() < 16; ++i) ids.push_back(DisplayId(m.get()[i].name));
    return ids;
  });
}

DisplayId main_display() {
  return with_connection(DisplayId{0}, [](Display* dpy) {
    int n = 0;
    auto m = monitors(dpy, n);
    for (int i = 0; i < n; ++i)
      if (m.get()[i].primary) return DisplayId(m.get()[i].name);
    return n > 0 ? DisplayId(m.get()[0].name) : DisplayId{0};
  });
}

bool is_main(DisplayId id) { return id != 0 && main_display() == id; }

Rect display_bounds(DisplayId id) {
  return with_connection(Rect{}, [id](Display* dpy) {
    auto m = find_monitor(dpy, id);
    if (!m) return Rect{};
    return Rect{double(m->x), double(m->y), double(m->width), double(m->height)};
  });
}

std::optional<Mode> current_mode(DisplayId id) {
  return with_connection(std::optional<Mode>{}, [id](Display* dpy) -> std::optional<Mode> {
    auto h = head(dpy, id);
    if (!h || !h->crtc || !h->crtc->mode) return std::nullopt;
    const XRRModeInfo* info = mode_info(h->res.get(), h->crtc->mode);
    if (!info) return std::nullopt;
    return to_mode(*info);
  });
}

std::optional<std::vector<Mode>> all_modes(DisplayId id) {
  return with_connection(std::optional<std::vector<Mode>>{}, [id](Display* dpy) -> std::optional<std::vector<Mode>> {
    auto h = head(dpy, id);
    if (!h) return std::nullopt;
    std::vector<Mode> modes;
    for (int i = 0; i < h->out->nmode; ++i)
      if (const XRRModeInfo* info = mode_info(h->res.get(), h->out->modes[i])) modes.push_back(to_mode(*info));
    return modes;
  });
}

std::optional<ModeSetError> set_mode_app_only(DisplayId id, const Mode& mode) {
  auto err = with_connection(std::optional<ModeSetError>{ModeSetError{ModeSetError::Begin, kNoServer, "XOpenDisplay"}},
                             [&](Display* dpy) { return change_mode(dpy, id, mode); });
  if (err)
    QLOG(warn, "qorl::x11", "mode change of display {} failed at stage {} with code {}", id, int(err->stage),
         err->code);
  return err;
}

bool screen_capture_allowed() {
  return with_connection(false, [](Display*) { return true; });
}

void request_screen_capture() {}

bool accessibility_trusted() {
  return with_connection(false, [](Display* dpy) {
    int opcode = 0, event = 0, error = 0;
    const bool present = XQueryExtension(dpy, "XTEST", &opcode, &event, &error);
    return !x11::take_x_error(dpy) && present;
  });
}

void prompt_accessibility() {}

int32_t declare_user_activity(const std::string&, uint32_t&) {
  return with_connection(kNoServer, [](Display* dpy) -> int32_t {
    XForceScreenSaver(dpy, ScreenSaverReset);
    int event = 0, error = 0;
    if (DPMSQueryExtension(dpy, &event, &error) && DPMSCapable(dpy)) DPMSForceLevel(dpy, DPMSModeOn);
    XSync(dpy, False);
    if (auto e = x11::take_x_error(dpy)) return e->code;
    return 0;
  });
}

bool restore_app_modes() { return x11::restore_modes(); }

}  // namespace qorl::platform

namespace qorl::platform::x11 {

bool with_query_connection(const std::function<void(Display*)>& use) {
  return with_connection(false, [&](Display* dpy) {
    use(dpy);
    return true;
  });
}

bool restore_modes() {
  {
    std::lock_guard lock(g_mu);
    if (g_saved.empty()) return true;
  }
  const bool ok = with_connection(false, [](Display* dpy) { return put_back_modes(dpy, g_saved, true); });
  if (!ok) QLOG(warn, "qorl::x11", "display modes were not all restored");
  std::lock_guard lock(g_mu);
  g_saved.clear();
  note_saved_modes();
  return ok;
}

RandrCalls& randr_calls() {
  static RandrCalls calls;
  return calls;
}

void note_key_change(KeyChange change, unsigned keycode, bool made) {
  std::lock_guard lock(g_changes_mu);
  auto& keys = change == KeyChange::RepeatOff ? g_changes.no_repeat : g_changes.spares;
  if (made) {
    keys.insert(keycode);
    register_fatal_step();
  } else {
    keys.erase(keycode);
  }
}

namespace {

// Key repeat on again and spares emptied, on `dpy`; false on an X error.
bool put_back_keys(Display* dpy, const Changes& c) {
  for (unsigned kc : c.no_repeat) set_key_repeat(dpy, kc, true);
  for (unsigned kc : c.spares) empty_keycode(dpy, kc);
  XSync(dpy, False);
  return !take_x_error(dpy);
}

}  // namespace

void undo_after_crash() {
  Changes c;
  {
    std::unique_lock lock(g_changes_mu, std::chrono::milliseconds(500));
    if (!lock) return;
    c = g_changes;
  }
  if (c.empty()) return;
  // A connection of its own: the others may be in use by threads stopped
  // anywhere. Not closed: the process ends right after.
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  register_display(dpy);
  put_back_keys(dpy, c);
  put_back_modes(dpy, c.modes, false);
  XSync(dpy, False);
}

}  // namespace qorl::platform::x11

namespace qorl::platform {

bool restore_keyboard() {
  Changes keys;
  {
    std::lock_guard lock(g_changes_mu);
    keys.no_repeat = g_changes.no_repeat;
    keys.spares = g_changes.spares;
  }
  if (keys.empty()) return true;
  bool ok = false;
  x11::with_query_connection([&](Display* dpy) { ok = x11::put_back_keys(dpy, keys); });
  if (!ok) {
    QLOG(warn, "qorl::x11", "cannot put the keyboard back: spare keycodes or key repeat stay changed");
    return false;
  }
  std::lock_guard lock(g_changes_mu);
  for (unsigned kc : keys.no_repeat) g_changes.no_repeat.erase(kc);
  for (unsigned kc : keys.spares) g_changes.spares.erase(kc);
  return true;
}

}  // namespace qorl::platform
