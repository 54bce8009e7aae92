// The fake platform's event recorder: every event the desktop layer posts is
// kept in order, and tests read them back. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace qorl::platform::fake {

struct MousePosted {
  MouseEvent type = MouseEvent::Moved;
  double x = 0, y = 0;
  uint32_t button = 0;
  uint64_t flags = 0;
  std::optional<int64_t> click_state;
  bool operator==(const MousePosted&) const = default;
};

struct ScrollPosted {
  ScrollUnit unit = ScrollUnit::Line;
  int32_t vertical = 0, horizontal = 0;
  bool continuous = false;
  bool operator==(const ScrollPosted&) const = default;
};

using Posted = std::variant<MousePosted, ScrollPosted>;

std::ostream& operator<<(std::ostream& os, const MousePosted& e);
std::ostream& operator<<(std::ostream& os, const ScrollPosted& e);
std::ostream& operator<<(std::ostream& os, const Posted& e);

// Forgets what was posted; event sources can be made and events posted again.
void reset_events();

// While on, create_event_source fails as on an X server without XTEST (no
// events can be posted).
void fail_event_source(bool fail);
// While on, every event "cannot be made": posting records nothing and fails.
void fail_posting(bool fail);

// Called on the posting thread after each event is recorded, until reset.
void on_post(std::function<void(const Posted&)> hook);

// Every event posted since the last reset, oldest first.
std::vector<Posted> posted_events();
// The px_per_notch of every event source made since the last reset.
std::vector<double> event_sources_made();
// How many of those are still held by someone.
size_t event_sources_alive();

}  // namespace qorl::platform::fake
