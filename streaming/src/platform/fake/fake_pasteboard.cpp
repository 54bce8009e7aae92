// The fake platform's pasteboard: the content, its change count and the
// pictures the fake system can read, behind one lock. Writes follow the
// platform's rules: a clear starts new content (one change) and set calls
// add to it; a set after another program's copy starts new content too.
#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/fake/fake_desktop.h"

namespace qorl::platform::fake {
namespace {

struct Picture {
  std::vector<uint8_t> png, tiff;
};

struct PasteboardState {
  Content content;
  int64_t count = 0;
  bool counted = true;
  bool ours = false;  // this program started the content now there
  std::vector<Picture> pictures;
  int reads = 0;
};

std::mutex g_mu;
PasteboardState g_pb;

// Starts content of this program's own unless it already holds it.
void own(PasteboardState& s) {
  if (s.ours) return;
  s.content = {};
  s.ours = true;
  ++s.count;
}

template <typename T>
std::optional<T> capped(const std::optional<T>& value, size_t max_bytes) {
  if (!value || value->size() > max_bytes) return std::nullopt;
  return value;
}

// The picture `image` is one form of, as PNG (png = true) or TIFF.
std::optional<std::vector<uint8_t>> convert(std::span<const uint8_t> image, bool png) {
  std::lock_guard lock(g_mu);
  for (const auto& p : g_pb.pictures)
    if (std::ranges::equal(image, p.png) || std::ranges::equal(image, p.tiff)) return png ? p.png : p.tiff;
  return std::nullopt;
}

}  // namespace

void reset_pasteboard() {
  std::lock_guard lock(g_mu);
  g_pb = PasteboardState{};
}

void copy(Content content) {
  std::lock_guard lock(g_mu);
  g_pb.content = std::move(content);
  g_pb.ours = false;
  ++g_pb.count;
}

Content pasteboard() {
  std::lock_guard lock(g_mu);
  return g_pb.content;
}

void set_change_count_reported(bool on) {
  std::lock_guard lock(g_mu);
  g_pb.counted = on;
}

void add_image(std::vector<uint8_t> png, std::vector<uint8_t> tiff) {
  std::lock_guard lock(g_mu);
  g_pb.pictures.push_back({std::move(png), std::move(tiff)});
}

int pasteboard_reads() {
  std::lock_guard lock(g_mu);
  return g_pb.reads;
}

}  // namespace qorl::platform::fake

namespace qorl::platform {

using fake::g_mu;
using fake::g_pb;

std::optional<int64_t> pasteboard_change_count() {
  std::lock_guard lock(g_mu);
  if (!g_pb.counted) return std::nullopt;
  return g_pb.count;
}

std::optional<std::string> pasteboard_string(size_t max_bytes) {
  std::lock_guard lock(g_mu);
  ++g_pb.reads;
  return fake::capped(g_pb.content.text, max_bytes);
}

std::optional<std::vector<uint8_t>> pasteboard_data(PbType type, size_t max_bytes) {
  std::lock_guard lock(g_mu);
  ++g_pb.reads;
  auto it = g_pb.content.data.find(type);
  if (it == g_pb.content.data.end()) return std::nullopt;
  return fake::capped(std::optional(it->second), max_bytes);
}

bool pasteboard_clear() {
  std::lock_guard lock(g_mu);
  g_pb.ours = false;
  fake::own(g_pb);
  return true;
}

bool pasteboard_set_string(std::string_view text) {
  std::lock_guard lock(g_mu);
  fake::own(g_pb);
  g_pb.content.text = std::string(text);
  return true;
}

bool pasteboard_set_data(PbType type, std::span<const uint8_t> bytes) {
  std::lock_guard lock(g_mu);
  fake::own(g_pb);
  g_pb.content.data[type].assign(bytes.begin(), bytes.end());
  return true;
}

std::optional<std::vector<uint8_t>> image_to_png(std::span<const uint8_t> image) { return fake::convert(image, true); }

std::optional<std::vector<uint8_t>> image_to_tiff(std::span<const uint8_t> image) {
  return fake::convert(image, false);
}

}  // namespace qorl::platform
