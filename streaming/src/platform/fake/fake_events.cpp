// The fake platform's pointer and keyboard events: recorded instead of
// posted. Its keyboard layout is scripted here too.
#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/fake/fake_events.h"
#include "platform/utf16.h"

namespace qorl::platform {

struct EventSource {
  double px_per_notch = 0;
};

namespace fake {
namespace {

struct State {
  bool fail_source = false;
  bool fail_posting = false;
  std::vector<Posted> posted;
  std::vector<double> sources;
  std::vector<std::weak_ptr<EventSource>> made;
  std::function<void(const Posted&)> hook;
  std::optional<KeyLayout> layout = us_layout();
  int layout_reads = 0;
  int keyboard_restores = 0;
};

std::mutex g_mutex;
State g_state;

bool record(const Posted& event) {
  std::function<void(const Posted&)> hook;
  {
    std::lock_guard lock(g_mutex);
    if (g_state.fail_posting) return false;
    g_state.posted.push_back(event);
    hook = g_state.hook;
  }
  // Outside the lock, so the hook may read the recorder.
  if (hook) hook(event);
  return true;
}

// Mac key codes of the modifier keys, which only flags-changed events take.
bool is_modifier(uint16_t keycode) { return keycode >= 0x36 && keycode <= 0x3F; }

}  // namespace

std::ostream& operator<<(std::ostream& os, const KeyPosted& e) {
  return os << "key{0x" << std::hex << e.keycode << (e.down ? " down" : " up") << " flags 0x" << e.flags << std::dec
            << (e.autorepeat ? " repeat" : "") << "}";
}

std::ostream& operator<<(std::ostream& os, const FlagsPosted& e) {
  return os << "flags{0x" << std::hex << e.keycode << " flags 0x" << e.flags << std::dec << "}";
}

TextPosted text_posted(std::u16string_view text) { return TextPosted{{text.begin(), text.end()}}; }

std::ostream& operator<<(std::ostream& os, const TextPosted& e) {
  os << "text{" << std::hex;
  for (char16_t u : e.text) os << " 0x" << unsigned(u);
  return os << std::dec << " }";
}

std::ostream& operator<<(std::ostream& os, const MousePosted& e) {
  os << "mouse{type " << static_cast<uint32_t>(e.type) << " at (" << e.x << ", " << e.y << ") button " << e.button
     << " flags 0x" << std::hex << e.flags << std::dec << " clicks ";
  if (e.click_state) {
    os << *e.click_state;
  } else {
    os << "none";
  }
  return os << "}";
}

std::ostream& operator<<(std::ostream& os, const ScrollPosted& e) {
  return os << "scroll{" << (e.unit == ScrollUnit::Line ? "line" : "pixel") << " vertical " << e.vertical
            << " horizontal " << e.horizontal << (e.continuous ? " continuous" : "") << "}";
}

std::ostream& operator<<(std::ostream& os, const Posted& e) {
  std::visit([&os](const auto& v) { os << v; }, e);
  return os;
}

void reset_events() {
  std::lock_guard lock(g_mutex);
  g_state = State{};
}

void fail_event_source(bool fail) {
  std::lock_guard lock(g_mutex);
  g_state.fail_source = fail;
}

void fail_posting(bool fail) {
  std::lock_guard lock(g_mutex);
  g_state.fail_posting = fail;
}

void on_post(std::function<void(const Posted&)> hook) {
  std::lock_guard lock(g_mutex);
  g_state.hook = std::move(hook);
}

std::vector<Posted> posted_events() {
  std::lock_guard lock(g_mutex);
  return g_state.posted;
}

std::vector<double> event_sources_made() {
  std::lock_guard lock(g_mutex);
  return g_state.sources;
}

size_t event_sources_alive() {
  std::lock_guard lock(g_mutex);
  return std::count_if(g_state.made.begin(), g_state.made.end(), [](const auto& w) { return !w.expired(); });
}

void set_key_layout(std::optional<KeyLayout> layout) {
  std::lock_guard lock(g_mutex);
  g_state.layout = std::move(layout);
}

int key_layout_reads() {
  std::lock_guard lock(g_mutex);
  return g_state.layout_reads;
}

int keyboard_restores() {
  std::lock_guard lock(g_mutex);
  return g_state.keyboard_restores;
}

}  // namespace fake

Result<std::shared_ptr<EventSource>> create_event_source(double px_per_notch) {
  std::lock_guard lock(fake::g_mutex);
  // The call the X11 build finds failing on a server without XTEST.
  if (fake::g_state.fail_source) return std::string("XTestQueryExtension");
  fake::g_state.sources.push_back(px_per_notch);
  auto source = std::make_shared<EventSource>(EventSource{px_per_notch});
  fake::g_state.made.push_back(source);
  return source;
}

bool post_mouse(EventSource&, MouseEvent type, double x, double y, uint32_t button, uint64_t flags,
                std::optional<int64_t> click_state) {
  return fake::record(fake::MousePosted{type, x, y, button, flags, click_state});
}

bool post_scroll(EventSource&, ScrollUnit unit, int32_t vertical, int32_t horizontal, bool continuous) {
  return fake::record(fake::ScrollPosted{unit, vertical, horizontal, continuous});
}

bool post_key(EventSource&, uint16_t mac_keycode, bool down, uint64_t flags, bool autorepeat) {
  if (mac_keycode >= kMacKeyCodes || fake::is_modifier(mac_keycode)) return false;
  return fake::record(fake::KeyPosted{mac_keycode, down, flags, autorepeat});
}

bool post_flags_changed(EventSource&, uint16_t mac_keycode, uint64_t flags) {
  if (!fake::is_modifier(mac_keycode)) return false;
  return fake::record(fake::FlagsPosted{mac_keycode, flags});
}

bool post_text(EventSource&, std::u16string_view utf16) {
  if (!code_points(utf16)) return false;
  return fake::record(fake::text_posted(utf16));
}

bool restore_keyboard() {
  std::lock_guard lock(fake::g_mutex);
  ++fake::g_state.keyboard_restores;
  return true;
}

std::optional<KeyLayout> current_key_layout() {
  std::lock_guard lock(fake::g_mutex);
  ++fake::g_state.layout_reads;
  return fake::g_state.layout;
}

}  // namespace qorl::platform
