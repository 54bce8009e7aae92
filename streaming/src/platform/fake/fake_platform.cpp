// The fake platform: the whole desktop is a record behind one lock.
#include <algorithm>
#include <mutex>

#include "platform/fake/fake.h"

namespace qorl::platform::fake {
namespace {

struct State {
  std::vector<Display> displays;
  std::optional<DisplayId> main;
  std::vector<SetModeCall> set_mode_calls;
  std::optional<ModeSetError> set_mode_error;
  bool apply = true;
  bool capture_allowed = true;
  bool trusted = true;
  int capture_requests = 0;
  int prompts = 0;
  int32_t activity_result = 0;
  std::vector<ActivityCall> activity_calls;
  uint32_t next_assertion = 1;
  int restores = 0;
};

std::mutex g_mutex;
State g_state;

Display* find(State& s, DisplayId id) {
  auto it = std::find_if(s.displays.begin(), s.displays.end(), [&](const Display& d) { return d.id == id; });
  return it == s.displays.end() ? nullptr : &*it;
}

DisplayId main_of(const State& s) {
  if (s.main) return *s.main;
  return s.displays.empty() ? 0 : s.displays.front().id;
}

}  // namespace

void reset() {
  std::lock_guard lock(g_mutex);
  g_state = State{};
}

void set_displays(std::vector<Display> displays) {
  std::lock_guard lock(g_mutex);
  g_state.displays = std::move(displays);
  g_state.main.reset();
}

void set_main(DisplayId id) {
  std::lock_guard lock(g_mutex);
  g_state.main = id;
}

void set_bounds(DisplayId id, Rect bounds) {
  std::lock_guard lock(g_mutex);
  if (Display* d = find(g_state, id)) d->bounds = bounds;
}

void set_current_mode(DisplayId id, std::optional<Mode> m) {
  std::lock_guard lock(g_mutex);
  if (Display* d = find(g_state, id)) d->current = std::move(m);
}

void set_modes(DisplayId id, std::optional<std::vector<Mode>> modes) {
  std::lock_guard lock(g_mutex);
  if (Display* d = find(g_state, id)) d->modes = std::move(modes);
}

Mode mode(uint64_t width, uint64_t height, uint64_t pixel_width, double refresh_hz, bool usable) {
  return Mode{width, height, pixel_width, refresh_hz, usable, std::make_shared<int>(0)};
}

bool same_mode(const Mode& a, const Mode& b) { return a.handle && a.handle == b.handle; }

std::vector<SetModeCall> set_mode_calls() {
  std::lock_guard lock(g_mutex);
  return g_state.set_mode_calls;
}

void fail_set_mode(std::optional<ModeSetError> error) {
  std::lock_guard lock(g_mutex);
  g_state.set_mode_error = error;
}

void apply_set_mode(bool apply) {
  std::lock_guard lock(g_mutex);
  g_state.apply = apply;
}

void set_screen_capture_allowed(bool allowed) {
  std::lock_guard lock(g_mutex);
  g_state.capture_allowed = allowed;
}

void set_accessibility_trusted(bool trusted) {
  std::lock_guard lock(g_mutex);
  g_state.trusted = trusted;
}

int screen_capture_requests() {
  std::lock_guard lock(g_mutex);
  return g_state.capture_requests;
}

int accessibility_prompts() {
  std::lock_guard lock(g_mutex);
  return g_state.prompts;
}

void set_user_activity_result(int32_t code) {
  std::lock_guard lock(g_mutex);
  g_state.activity_result = code;
}

std::vector<ActivityCall> activity_calls() {
  std::lock_guard lock(g_mutex);
  return g_state.activity_calls;
}

}  // namespace qorl::platform::fake

namespace qorl::platform {

using fake::g_mutex;
using fake::g_state;

std::vector<DisplayId> active_displays() {
  std::lock_guard lock(g_mutex);
  std::vector<DisplayId> ids;
  for (const auto& d : g_state.displays) {
    if (ids.size() == 16) break;
    ids.push_back(d.id);
  }
  return ids;
}

DisplayId main_display() {
  std::lock_guard lock(g_mutex);
  return fake::main_of(g_state);
}

bool is_main(DisplayId id) {
  std::lock_guard lock(g_mutex);
  return fake::find(g_state, id) != nullptr && fake::main_of(g_state) == id;
}

Rect display_bounds(DisplayId id) {
  std::lock_guard lock(g_mutex);
  const fake::Display* d = fake::find(g_state, id);
  return d ? d->bounds : Rect{};
}

std::optional<Mode> current_mode(DisplayId id) {
  std::lock_guard lock(g_mutex);
  const fake::Display* d = fake::find(g_state, id);
  return d ? d->current : std::nullopt;
}

std::optional<std::vector<Mode>> all_modes(DisplayId id) {
  std::lock_guard lock(g_mutex);
  const fake::Display* d = fake::find(g_state, id);
  return d ? d->modes : std::nullopt;
}

std::optional<ModeSetError> set_mode_app_only(DisplayId id, const Mode& m) {
  std::lock_guard lock(g_mutex);
  g_state.set_mode_calls.push_back({id, m});
  if (g_state.set_mode_error) return g_state.set_mode_error;
  fake::Display* d = fake::find(g_state, id);
  if (!d) return ModeSetError{ModeSetError::Configure, -1};
  if (g_state.apply) {
    d->bounds.w = static_cast<double>(m.width);
    d->bounds.h = static_cast<double>(m.height);
    d->current = m;
  }
  return std::nullopt;
}

bool screen_capture_allowed() {
  std::lock_guard lock(g_mutex);
  return g_state.capture_allowed;
}

void request_screen_capture() {
  std::lock_guard lock(g_mutex);
  ++g_state.capture_requests;
}

bool accessibility_trusted() {
  std::lock_guard lock(g_mutex);
  return g_state.trusted;
}

void prompt_accessibility() {
  std::lock_guard lock(g_mutex);
  ++g_state.prompts;
}

int32_t declare_user_activity(const std::string& name, uint32_t& assertion_id) {
  std::lock_guard lock(g_mutex);
  g_state.activity_calls.push_back({name, assertion_id});
  if (assertion_id == 0) assertion_id = g_state.next_assertion++;
  return g_state.activity_result;
}

}  // namespace qorl::platform

namespace qorl::platform {

bool restore_app_modes() {
  std::lock_guard lock(fake::g_mutex);
  ++fake::g_state.restores;
  return true;
}

}  // namespace qorl::platform

namespace qorl::platform::fake {

int restore_calls() {
  std::lock_guard lock(g_mutex);
  return g_state.restores;
}

}  // namespace qorl::platform::fake
