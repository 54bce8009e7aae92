// The fake platform's pointer events: recorded instead of posted.
#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/fake/fake_events.h"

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

}  // namespace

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

}  // namespace qorl::platform
