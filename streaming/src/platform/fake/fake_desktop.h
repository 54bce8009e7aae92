// Scripting for the fake platform's cursor and pasteboard: tests set the
// cursor the system shows and what other programs copy, then read back what
// the desktop layer did. Every function is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/cursor_bitmap.h"
#include "platform/platform.h"

namespace qorl::platform::fake {

// ---- cursor ----

// A cursor the fake system shows: its size and hotspot in points and its
// image in pixels (a 2x image of a 16-point cursor is 32 pixels wide). An
// image of nullopt is one that cannot be drawn (render_cursor fails).
struct Cursor {
  double width_pt = 0, height_pt = 0, hot_x_pt = 0, hot_y_pt = 0;
  uint64_t serial = 0;
  std::optional<CursorBitmap> image;
};

// A cursor of w x h points whose w x h pixel image is all `argb`
// (premultiplied 0xAARRGGBB).
Cursor solid_cursor(uint32_t w, uint32_t h, double hot_x, double hot_y, uint32_t argb, uint64_t serial = 1);

// Back to a 16x16 black square cursor with hotspot (0, 0) and serial 1, no
// change notices, nothing counted.
void reset_cursor();
// The cursor shown from now on; nullopt: the system shows none.
void set_cursor(std::optional<Cursor> cursor);
// While on, cursor_serial reports the shown cursor's serial (as a system
// that tells of changes does); off, it reports nullopt.
void set_cursor_notices(bool on);
// How often current_system_cursor was called, and cursor sources opened.
int cursor_reads();
int cursor_sources_opened();

// ---- pasteboard ----

struct Content {
  std::optional<std::string> text{};
  std::map<PbType, std::vector<uint8_t>> data{};
  bool operator==(const Content&) const = default;
};

// Back to an empty pasteboard, change count 0 and reported, no known images,
// nothing counted.
void reset_pasteboard();
// Another program copies `content`: one change.
void copy(Content content);
// What the pasteboard holds now.
Content pasteboard();
// Off: pasteboard_change_count gives nullopt, as on an X server without
// XFIXES; writes still land.
void set_change_count_reported(bool on);
// One picture the fake system can read, as PNG and as TIFF: image_to_png
// and image_to_tiff turn either form into the asked one. Other bytes cannot
// be read.
void add_image(std::vector<uint8_t> png, std::vector<uint8_t> tiff);
// How often the pasteboard's text or data was read.
int pasteboard_reads();

}  // namespace qorl::platform::fake
