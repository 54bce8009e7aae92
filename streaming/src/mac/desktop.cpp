#include "mac/desktop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/sat.h"
#include "base/siphash.h"
#include "base/thread_name.h"
#include "mac/settings.h"
#include "platform/platform.h"

namespace qorl::mac::desktop {

namespace {

constexpr auto kCursorPeriod = std::chrono::milliseconds(33);
constexpr auto kClipboardPeriod = std::chrono::milliseconds(250);

// Streamed pixels per point, 1 before capture has published a geometry.
double streamed_scale() {
  std::lock_guard lock(GEOMETRY.mutex);
  if (!GEOMETRY.value) return 1.0;
  return GEOMETRY.value->stream_w / std::max(GEOMETRY.value->bounds.w, 1.0);
}

void put_u16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = uint8_t(v >> 8);
  out[at + 1] = uint8_t(v);
}

// A point value at the streamed scale, rounded half away from zero and
// clamped to a u16.
uint16_t hotspot(double points, double scale) {
  return uint16_t(std::clamp(std::round(points * scale), 0.0, 65535.0));
}

// Truncated toward zero; negative values give 0.
uint64_t truncated(double v) { return v > 0 ? sat_cast<uint64_t>(std::trunc(v)) : 0; }

// Only the newest clipboard is worth having: one a viewer has not read yet is
// replaced, so a viewer that never reads holds one, not every change.
void send_clip_to_all(hub::Hub& hub, const hub::Out& out) {
  for (const hub::ClientPtr& client : hub.clients_snapshot()) client->tx->push_latest(out);
}

}  // namespace

std::vector<uint8_t> cursor_message(uint16_t w, uint16_t h, uint16_t hot_x, uint16_t hot_y, uint32_t serial,
                                    std::span<const uint8_t> rgba) {
  std::vector<uint8_t> out(14 + rgba.size());
  out[0] = 3;
  put_u16(out, 2, w);
  put_u16(out, 4, h);
  put_u16(out, 6, hot_x);
  put_u16(out, 8, hot_y);
  for (int i = 0; i < 4; ++i) out[10 + i] = uint8_t(serial >> (24 - 8 * i));
  std::copy(rgba.begin(), rgba.end(), out.begin() + 14);
  return out;
}

void unpremultiply(std::vector<uint8_t>& rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 0 || a == 255) continue;
    for (size_t c = i; c < i + 3; ++c) rgba[c] = uint8_t(std::min((rgba[c] * 255u + a / 2) / a, 255u));
  }
}

void cursor_pass(hub::Hub& hub, CursorPassState& state) {
  // Nobody to show it to: the system cursor is not even asked for.
  if (hub.clients_snapshot().empty()) return;
  const double s = streamed_scale();
  if (!state.source) state.source = platform::open_cursor_source();
  // The system says the cursor is the one already rendered at this scale.
  const auto shown = platform::cursor_serial(*state.source);
  if (shown && shown == state.rendered_serial && s == state.rendered_scale) return;
  const auto cursor = platform::current_system_cursor(*state.source);
  if (!cursor) return;
  const double w_px = std::max(std::round(cursor->width_pt * s), 1.0);
  const double h_px = std::max(std::round(cursor->height_pt * s), 1.0);
  // Too large to send: the viewers keep the cursor they have.
  if (w_px > kMaxCursorSide || h_px > kMaxCursorSide) return;
  const auto w = uint32_t(w_px), h = uint32_t(h_px);
  auto pixels = platform::render_cursor(*cursor, w, h);
  if (!pixels || pixels->size() != size_t(w) * h * 4) return;
  if (cursor->serial != 0) {
    state.rendered_serial = cursor->serial;
    state.rendered_scale = s;
  }
  unpremultiply(*pixels);
  const uint64_t key = hash::content_hash(*pixels) ^ (truncated(cursor->hot_x_pt * s) << 32) ^
                       truncated(cursor->hot_y_pt * s);
  if (state.last_key == key) return;
  auto message = std::make_shared<const std::vector<uint8_t>>(
      cursor_message(uint16_t(w), uint16_t(h), hotspot(cursor->hot_x_pt, s), hotspot(cursor->hot_y_pt, s),
                     ++state.serial, *pixels));
  hub.send_cursor(std::move(message));
  state.last_key = key;
}

ClipboardPassState clipboard_start() { return ClipboardPassState{platform::pasteboard_change_count().value_or(0)}; }

void clipboard_pass(hub::Hub& hub, SharedClipState& shared, ClipboardPassState& state) {
  // A system that reports no changes shows none.
  const auto changed = platform::pasteboard_change_count();
  if (!changed || *changed == state.last_count) return;
  const int64_t count = *changed;
  state.last_count = count;
  // Our own write: a viewer's content, which must not come back.
  if (shared.with([&](const ClipState& c) { return c.own_count == count; })) return;
  if (auto text = platform::pasteboard_string()) {
    // An empty text ends the look: images are not read then.
    if (text->empty() || !hub.set_clip_text(*text)) return;
    nlohmann::ordered_json notice{{"t", "clip"}, {"d", *text}};
    send_clip_to_all(hub, hub::Out::text(notice.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                         hub::kClipText));
    return;
  }
  // An image over the cap reads as none.
  auto png = platform::pasteboard_data(platform::PbType::Png, kMaxClipImage);
  if (!png) {
    auto tiff = platform::pasteboard_data(platform::PbType::Tiff);
    if (!tiff) return;
    png = platform::image_to_png(*tiff);
    if (!png) return;
  }
  if (png->empty() || png->size() > kMaxClipImage) return;
  const uint64_t h = hash::content_hash(*png);
  const bool seen = shared.with([&](ClipState& c) { return std::exchange(c.image_hash, h) == h; });
  if (seen) return;
  auto message = std::make_shared<std::vector<uint8_t>>();
  message->reserve(1 + png->size());
  message->push_back(4);
  message->insert(message->end(), png->begin(), png->end());
  send_clip_to_all(hub, hub::Out::bin(std::move(message)));
}

void ClipboardHandle::set_blocking(const ClipContent& content) const {
  if (!inbound_) return;
  // Held from before the clipboard changes until its new count is noted, so
  // the clipboard thread never takes this write for an outside one.
  state_->with([&](ClipState& c) {
    platform::pasteboard_clear();
    if (const auto* png = std::get_if<ClipContent::Png>(&content.value)) {
      c.image_hash = hash::content_hash(png->bytes);
      platform::pasteboard_set_data(platform::PbType::Png, png->bytes);
      if (auto tiff = platform::image_to_tiff(png->bytes)) platform::pasteboard_set_data(platform::PbType::Tiff, *tiff);
    } else {
      const auto& text = std::get<ClipContent::Text>(content.value).text;
      platform::pasteboard_set_string(text);
      hub_->set_clip_text(text);
    }
    c.own_count = platform::pasteboard_change_count().value_or(c.own_count);
  });
}

std::variant<ClipboardHandle, std::string> spawn(std::shared_ptr<hub::Hub> hub, bool inbound, bool outbound) {
  auto state = std::make_shared<SharedClipState>();
  bool show_cursor = false;
  {
    std::lock_guard lock(SETTINGS.mutex);
    show_cursor = SETTINGS.value.show_cursor;
  }
  try {
    // Neither thread is joined: both run for the life of the process, which
    // ends with _exit; there is nothing they must finish first.
    if (!show_cursor) {
      std::thread([hub] {
        rt::set_thread_name("cursor");
        CursorPassState pass;
        for (;;) {
          std::this_thread::sleep_for(kCursorPeriod);
          cursor_pass(*hub, pass);
        }
      }).detach();
    }
    if (outbound) {
      std::thread([hub, state] {
        rt::set_thread_name("clipboard");
        ClipboardPassState pass = clipboard_start();
        for (;;) {
          std::this_thread::sleep_for(kClipboardPeriod);
          clipboard_pass(*hub, *state, pass);
        }
      }).detach();
    }
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return ClipboardHandle(std::move(hub), std::move(state), inbound);
}

}  // namespace qorl::mac::desktop
