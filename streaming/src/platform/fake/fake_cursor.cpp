// The fake platform's cursor: one scripted cursor behind a lock.
#include <memory>
#include <mutex>

#include "platform/fake/fake_desktop.h"

namespace qorl::platform {

// The fake's sources carry nothing: every one sees the one scripted cursor.
struct CursorSource {};

namespace fake {
namespace {

struct CursorState {
  std::optional<Cursor> cursor = solid_cursor(16, 16, 0, 0, 0xff000000);
  bool notices = false;
  int reads = 0;
  int sources = 0;
};

std::mutex g_mu;
CursorState g_cursor;

}  // namespace

Cursor solid_cursor(uint32_t w, uint32_t h, double hot_x, double hot_y, uint32_t argb, uint64_t serial) {
  return Cursor{double(w), double(h), hot_x, hot_y, serial,
                CursorBitmap{w, h, std::vector<uint32_t>(size_t(w) * h, argb)}};
}

void reset_cursor() {
  std::lock_guard lock(g_mu);
  g_cursor = CursorState{};
}

void set_cursor(std::optional<Cursor> cursor) {
  std::lock_guard lock(g_mu);
  g_cursor.cursor = std::move(cursor);
}

void set_cursor_notices(bool on) {
  std::lock_guard lock(g_mu);
  g_cursor.notices = on;
}

int cursor_reads() {
  std::lock_guard lock(g_mu);
  return g_cursor.reads;
}

int cursor_sources_opened() {
  std::lock_guard lock(g_mu);
  return g_cursor.sources;
}

}  // namespace fake

std::shared_ptr<CursorSource> open_cursor_source() {
  std::lock_guard lock(fake::g_mu);
  ++fake::g_cursor.sources;
  return std::make_shared<CursorSource>();
}

std::optional<SystemCursor> current_system_cursor(CursorSource&) {
  std::lock_guard lock(fake::g_mu);
  ++fake::g_cursor.reads;
  const auto& c = fake::g_cursor.cursor;
  if (!c) return std::nullopt;
  std::shared_ptr<const CursorBitmap> image;
  if (c->image) image = std::make_shared<const CursorBitmap>(*c->image);
  return SystemCursor{c->width_pt, c->height_pt, c->hot_x_pt, c->hot_y_pt, c->serial, std::move(image)};
}

std::optional<uint64_t> cursor_serial(CursorSource&) {
  std::lock_guard lock(fake::g_mu);
  if (!fake::g_cursor.notices || !fake::g_cursor.cursor) return std::nullopt;
  return fake::g_cursor.cursor->serial;
}

std::optional<std::vector<uint8_t>> render_cursor(const SystemCursor& cursor, uint32_t w, uint32_t h) {
  if (!cursor.image) return std::nullopt;
  return render_rgba(*cursor.image, w, h);
}

}  // namespace qorl::platform
