// One x264 encoder per stripe, opened with fixed low-latency settings for
// screen content: CRF rate control, no B-frames, no lookahead, keyframes only
// on request with the parameter sets repeated in front of each, Annex B output
// and per-macroblock hints that let x264 skip what did not change.
//
// An encoder is used by one thread at a time (its stripe thread); with more
// than one thread x264 runs its own sliced workers inside encode().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "base/c_handle.h"

namespace qorl::encoder {


// The encoder handle; closing it is x264_encoder_close, exactly once.
using Handle = std::unique_ptr<x264_t, Free<x264_encoder_close>>;

// A picture whose planes x264 allocated (x264_picture_alloc); they are freed
// with x264_picture_clean when it goes. For callers that want x264 to own the
// pixels; Encoder itself borrows the caller's planes and owns none.
class OwnedPicture {
 public:
  // None when x264 cannot allocate the planes (or refuses the size).
  static std::optional<OwnedPicture> alloc(int csp, int width, int height);
  OwnedPicture(OwnedPicture&& o) noexcept;
  OwnedPicture& operator=(OwnedPicture&& o) noexcept;
  OwnedPicture(const OwnedPicture&) = delete;
  OwnedPicture& operator=(const OwnedPicture&) = delete;
  ~OwnedPicture();

  x264_picture_t* get() { return &pic_; }
  x264_picture_t& operator*() { return pic_; }
  x264_picture_t* operator->() { return &pic_; }

 private:
  OwnedPicture() = default;
  void reset();
  x264_picture_t pic_{};
  bool owned_ = false;
};

// The settings of one encoder.
struct EncoderConfig {
  std::string preset = "ultrafast";  // x264 preset name
  uint32_t width = 0;                // picture width in pixels
  uint32_t height = 0;               // the stripe's height in pixels
  uint32_t fps = 60;
  uint32_t threads = 1;  // x264 threads (sliced when 2 or more)
  float crf = 24;
  uint32_t max_kbps = 0;  // VBV maximum bitrate; 0 = leave the preset's VBV alone
  // When not 0, the VBV the encoder opens with instead of the one max_kbps
  // gives (a keyframe's allowance): x264 fills its buffer only to the size it
  // was opened with, so a reconfiguration cannot enlarge it.
  uint32_t open_vbv_max_kbps = 0;
  uint32_t open_vbv_buffer = 0;  // kbit
};

// The picture given to one encode. Each view starts at the first row to
// encode; U and V share one stride.
struct Planes {
  std::span<const uint8_t> y;
  std::span<const uint8_t> u;
  std::span<const uint8_t> v;
  size_t y_stride = 0;
  size_t uv_stride = 0;
};

// What came out of one encode.
struct EncodeInfo {
  std::optional<float> qp;  // none when no picture came out
  float crf_avg = 0;        // average effective CRF of the picture
  bool keyframe = false;
  bool operator==(const EncodeInfo&) const = default;
};

// VBV buffer size in kbit for a maximum bitrate: ceil(5 x kbps / (4 x fps))
// (a quarter of a second's worth per frame-rate step), fps 0 counting as 1,
// at least 1.
uint32_t vbv_buffer(uint32_t kbps, uint32_t fps);

// The x264 log level the environment asks for: QORL_X264_INFO "debug" gives
// debug, any other value (the empty text too) info, unset warnings only.
int x264_log_level();

// Fills a parameter block exactly as Encoder::open does, without opening:
// the preset's values with ours over them. Fails with "bad x264 preset {}".
std::variant<x264_param_t, std::string> make_params(const EncoderConfig& config);

class Encoder {
 public:
  // Opens an encoder. Fails with "bad x264 preset {}" (unknown preset) or
  // "x264_encoder_open failed" (x264 refused the parameters).
  static std::variant<Encoder, std::string> open(const EncoderConfig& config);

  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;

  // Encodes one picture and appends its access unit (Annex B, parameter sets
  // in front of keyframes) to `out`. pts is in milliseconds; what x264 gets
  // is forced to increase strictly. `hints` has one byte per macroblock of
  // the picture (X264_MBINFO_CONSTANT = unchanged) and needs to live only
  // for the call. Fails with "x264_encoder_encode failed"; the encoder stays
  // usable. Views too small for the opened size, or a hint array of the
  // wrong length, fail before x264 sees them.
  std::variant<EncodeInfo, std::string> encode(const Planes& planes, int64_t pts, bool keyframe,
                                               std::optional<std::span<uint8_t>> hints,
                                               std::vector<uint8_t>& out);

  // Applies the (edited) parameter block to the open encoder; x264's result.
  int reconfigure();
  // The parameters x264 is actually using now.
  x264_param_t current_params() const;
  // Pictures x264 holds back; none with these settings, where every
  // encode gives its own picture back at once.
  int delayed_frames() const;
  // Macroblocks per picture: one hint byte each.
  size_t macroblocks() const;

  x264_param_t param{};      // what the encoder was opened with; edited before reconfigure()
  x264_picture_t picture{};  // the input picture, pointed at the caller's planes per encode
  Handle handle;
  int64_t last_pts = 0;  // pts of the last picture given to x264
  uint32_t width = 0;
  uint32_t height = 0;

 private:
  Encoder() = default;
};

}  // namespace qorl::encoder

