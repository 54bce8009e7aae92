// Media checks shared by the encoder and pipeline tests: screen-like
// synthetic pictures, and H.264 streams decoded by Debian's ffmpeg and
// compared with what was encoded.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video/convert.h"

namespace testsupport {

inline constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
inline constexpr const char* kFfprobe = "/usr/bin/ffprobe";

// A private folder under /tmp, removed with everything in it when dropped.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kavro_test") {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() { run({"/bin/rm", "-rf", path_}); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A 64-bit mixer (splitmix64): deterministic pseudo-random values.
inline uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Screen-like pictures: lines of text-like glyphs on a flat background beside
// a photo-like region (smooth gradients with a little grain). The script
// types one glyph per frame and scrolls the text by three lines every 40th.
class Screen {
 public:
  static constexpr uint32_t kCellW = 10, kCellH = 20, kLeft = 24, kTop = 16;

  Screen(uint32_t w, uint32_t h) : w_(w), h_(h), base_(w, h), frame_(w, h) {
    const uint32_t photo_x0 = w * 11 / 16;
    cols_ = (photo_x0 - 16 - kLeft) / kCellW;
    visible_ = (h - kTop) / kCellH;
    make_glyphs();
    paint_base(photo_x0);
    for (size_t i = 0; i < visible_ + 8; ++i) lines_.push_back(random_line(i));
    cursor_line_ = visible_ - 3;
    lines_[cursor_line_].clear();
    render();
  }

  const qorl::convert::I420& frame() const { return frame_; }
  uint32_t width() const { return w_; }
  uint32_t height() const { return h_; }

  void step(int i) {
    if (i % 40 == 39) {
      scroll(3);
    } else {
      type_glyph();
    }
    render();
  }

 private:
  struct Color {
    uint8_t y, u, v;
  };

  void make_glyphs() {
    for (size_t id = 1; id < glyphs_.size(); ++id) {
      auto& g = glyphs_[id];
      g.fill(0);
      uint64_t bits = mix(id * 7919);
      int strokes = 0;
      auto put = [&](int x, int y) {
        g[y * 7 + x] = 255;
        for (int dx : {-1, 1}) {
          if (x + dx >= 0 && x + dx < 7 && g[y * 7 + x + dx] < 96) g[y * 7 + x + dx] = 96;
        }
      };
      for (int s = 0; s < 9 || strokes < 2; ++s) {
        if (((bits >> s) & 1) == 0 && !(s >= 9 && strokes < 2)) continue;
        ++strokes;
        switch (s % 9) {
          case 0: for (int y = 2; y < 12; ++y) put(1, y); break;
          case 1: for (int y = 2; y < 12; ++y) put(3, y); break;
          case 2: for (int y = 2; y < 12; ++y) put(5, y); break;
          case 3: for (int x = 1; x < 6; ++x) put(x, 2); break;
          case 4: for (int x = 1; x < 6; ++x) put(x, 6); break;
          case 5: for (int x = 1; x < 6; ++x) put(x, 11); break;
          case 6: for (int y = 2; y < 12; ++y) put(1 + (y - 2) / 2, y); break;
          case 7: for (int y = 0; y < 12; ++y) put(5 - (y * 4) / 11, y); break;
          default: put(3, 0); put(3, 1); break;
        }
      }
    }
  }

  void paint_base(uint32_t photo_x0) {
    std::fill(base_.y.begin(), base_.y.end(), 232);
    std::fill(base_.u.begin(), base_.u.end(), 128);
    std::fill(base_.v.begin(), base_.v.end(), 128);
    const uint32_t x0 = photo_x0, x1 = w_ - w_ / 32, y0 = h_ / 9, y1 = h_ * 2 / 3;
    for (uint32_t y = y0; y < y1; ++y) {
      for (uint32_t x = x0; x < x1; ++x) {
        const double fx = double(x - x0) / (x1 - x0), fy = double(y - y0) / (y1 - y0);
        const double grain = double(mix(uint64_t{y} * 65536 + x) % 7) - 3.0;
        const double v = 70 + 90 * fx + 40 * std::sin(x / 37.0) * std::cos(y / 53.0) + 30 * fy + grain;
        base_.y[size_t{y} * w_ + x] = static_cast<uint8_t>(std::clamp(v, 16.0, 235.0));
      }
    }
    const uint32_t cw = qorl::convert::I420::chroma_width(w_);
    for (uint32_t y = y0 / 2; y < y1 / 2; ++y) {
      for (uint32_t x = x0 / 2; x < x1 / 2; ++x) {
        const double fx = double(2 * x - x0) / (x1 - x0), fy = double(2 * y - y0) / (y1 - y0);
        base_.u[size_t{y} * cw + x] = static_cast<uint8_t>(100 + 50 * fy + 10 * std::sin(x / 11.0));
        base_.v[size_t{y} * cw + x] = static_cast<uint8_t>(160 - 40 * fx);
      }
    }
  }

  std::vector<uint8_t> random_line(uint64_t n) {
    std::vector<uint8_t> line;
    uint64_t r = mix(n * 1315423911u + 17);
    if (r % 7 == 0) return line;  // blank lines between paragraphs
    const size_t len = cols_ / 3 + r % (cols_ / 2 + 1);  // at most 5/6 of a line
    while (line.size() < len) {
      r = mix(r);
      const size_t word = 2 + r % 8;
      for (size_t i = 0; i < word && line.size() < len; ++i) line.push_back(1 + mix(r + i) % 94);
      line.push_back(0);
    }
    return line;
  }

  void type_glyph() {
    auto& line = lines_[cursor_line_];
    typed_ = mix(typed_ + 1);
    line.push_back(typed_ % 6 == 0 ? 0 : 1 + typed_ % 94);
    if (line.size() >= cols_ - 2) {
      ++cursor_line_;
      if (cursor_line_ >= top_ + visible_) scroll(1);
      lines_[cursor_line_].clear();
    }
  }

  void scroll(size_t n) {
    top_ += n;
    cursor_line_ = top_ + visible_ - 3;
    while (lines_.size() < top_ + visible_ + 8) lines_.push_back(random_line(lines_.size()));
    lines_[cursor_line_].clear();
  }

  void render() {
    frame_.y = base_.y;
    frame_.u = base_.u;
    frame_.v = base_.v;
    static constexpr std::array<Color, 4> palette = {{{48, 128, 128}, {64, 176, 104}, {82, 96, 180}, {70, 90, 120}}};
    const uint32_t cw = qorl::convert::I420::chroma_width(w_);
    for (size_t row = 0; row < visible_; ++row) {
      const auto& line = lines_[top_ + row];
      size_t word = 0;
      for (size_t col = 0; col < line.size() && col < cols_; ++col) {
        const uint8_t id = line[col];
        if (id == 0) {
          ++word;
          continue;
        }
        const Color c = palette[mix((top_ + row) * 131 + word) % palette.size()];
        const uint32_t gx = kLeft + col * kCellW + 1, gy = kTop + row * kCellH + 4;
        const auto& g = glyphs_[id];
        for (uint32_t y = 0; y < 12; ++y) {
          for (uint32_t x = 0; x < 7; ++x) {
            const uint8_t cov = g[y * 7 + x];
            if (cov == 0) continue;
            uint8_t& p = frame_.y[size_t{gy + y} * w_ + gx + x];
            p = static_cast<uint8_t>(p + (int(c.y) - int(p)) * cov / 255);
            if (cov == 255) {
              frame_.u[size_t{(gy + y) / 2} * cw + (gx + x) / 2] = c.u;
              frame_.v[size_t{(gy + y) / 2} * cw + (gx + x) / 2] = c.v;
            }
          }
        }
      }
    }
  }

  uint32_t w_, h_;
  qorl::convert::I420 base_, frame_;
  std::array<std::array<uint8_t, 7 * 12>, 95> glyphs_{};
  std::vector<std::vector<uint8_t>> lines_;
  size_t cols_ = 0, visible_ = 0, top_ = 0, cursor_line_ = 0;
  uint64_t typed_ = 0;
};

// Writes access units one after another, each without its first `skip` bytes.
inline void write_file(const std::string& path, const std::vector<std::vector<uint8_t>>& units, size_t skip = 0) {
  std::ofstream f(path, std::ios::binary);
  for (const auto& u : units) f.write(reinterpret_cast<const char*>(u.data() + skip), u.size() - skip);
}

// ffmpeg's strict decode of a whole stream: the output it printed.
inline std::string strict_decode(const std::string& path) {
  auto r = run({kFfmpeg, "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
  return r.out + r.err + (r.status == 0 ? "" : "exit status " + std::to_string(r.status));
}

// ffprobe -show_frames, one key=value map per frame.
inline std::vector<std::map<std::string, std::string>> probe_frames(const std::string& path) {
  auto r = run({kFfprobe, "-v", "error", "-show_frames", "-show_entries",
                "frame=key_frame,pict_type,width,height,color_range,color_space,color_primaries,color_transfer",
                "-of", "compact=p=0", path});
  std::vector<std::map<std::string, std::string>> frames;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("key_frame=", 0) != 0) continue;
    std::map<std::string, std::string> f;
    std::istringstream fields(line);
    std::string kv;
    while (std::getline(fields, kv, '|')) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// Streams decoded pictures out of ffmpeg, one I420 frame at a time.
class DecodedFrames {
 public:
  explicit DecodedFrames(const std::string& path) {
    const std::string cmd = std::string(kFfmpeg) + " -nostdin -v error -i '" + path +
                            "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -";
    pipe_ = popen(cmd.c_str(), "r");
  }
  ~DecodedFrames() { finish(); }
  bool read(std::vector<uint8_t>& buf) {
    if (pipe_ == nullptr) return false;
    return std::fread(buf.data(), 1, buf.size(), pipe_) == buf.size();
  }
  int finish() {
    if (pipe_ == nullptr) return -1;
    const int status = pclose(pipe_);
    pipe_ = nullptr;
    return status;
  }

 private:
  FILE* pipe_ = nullptr;
};

inline double psnr(double sse, double samples) {
  if (sse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * samples / sse);
}

// Squared error between a decoded yuv420p picture (w x rows) and the rows
// first.. of a source frame.
inline double sse_against(const std::vector<uint8_t>& decoded, const qorl::convert::I420& src, uint32_t first,
                          uint32_t rows) {
  const uint32_t w = src.width, cw = qorl::convert::I420::chroma_width(w), crows = (rows + 1) / 2;
  double sse = 0;
  size_t at = 0;
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double d = double(decoded[at++]) - src.y[size_t{first + y} * w + x];
      sse += d * d;
    }
  }
  for (const auto* plane : {&src.u, &src.v}) {
    for (uint32_t y = 0; y < crows; ++y) {
      for (uint32_t x = 0; x < cw; ++x) {
        const double d = double(decoded[at++]) - (*plane)[size_t{first / 2 + y} * cw + x];
        sse += d * d;
      }
    }
  }
  return sse;
}

inline size_t frame_bytes(uint32_t w, uint32_t h) {
  using qorl::convert::I420;
  return size_t{w} * h + 2 * size_t{I420::chroma_width(w)} * I420::chroma_height(h);
}

}  // namespace testsupport
