#include "video/encoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/log.h"

namespace qorl::encoder {

std::optional<OwnedPicture> OwnedPicture::alloc(int csp, int width, int height) {
  OwnedPicture p;
  if (x264_picture_alloc(&p.pic_, csp, width, height) < 0) return std::nullopt;
  p.owned_ = true;
  return p;
}

OwnedPicture::OwnedPicture(OwnedPicture&& o) noexcept : pic_(o.pic_), owned_(std::exchange(o.owned_, false)) {}

OwnedPicture& OwnedPicture::operator=(OwnedPicture&& o) noexcept {
  if (this != &o) {
    reset();
    pic_ = o.pic_;
    owned_ = std::exchange(o.owned_, false);
  }
  return *this;
}

OwnedPicture::~OwnedPicture() { reset(); }

void OwnedPicture::reset() {
  if (owned_) x264_picture_clean(&pic_);
  owned_ = false;
}

uint32_t vbv_buffer(uint32_t kbps, uint32_t fps) {
  const uint64_t num = 5 * uint64_t{kbps};
  const uint64_t den = 4 * uint64_t{std::max(fps, 1u)};
  const uint64_t size = (num + den - 1) / den;
  return static_cast<uint32_t>(std::clamp<uint64_t>(size, 1, UINT32_MAX));
}

int x264_log_level() {
  const std::optional<std::string> v = env::text("QORL_X264_INFO");
  if (!v) return X264_LOG_WARNING;
  return *v == "debug" ? X264_LOG_DEBUG : X264_LOG_INFO;
}

namespace {

// x264 keeps rates and sizes in plain ints; larger requests mean "as much as
// x264 can take", never a wrapped negative value.
int to_int(uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, INT32_MAX)); }

}  // namespace

std::variant<x264_param_t, std::string> make_params(const EncoderConfig& config) {
  x264_param_t p;
  std::memset(&p, 0, sizeof p);
  if (x264_param_default_preset(&p, config.preset.c_str(), "zerolatency") < 0) {
    return fmt::format("bad x264 preset {}", config.preset);
  }
  p.i_width = to_int(config.width);
  p.i_height = to_int(config.height);
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = config.fps;
  p.i_fps_den = 1;
  // pts are milliseconds.
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000;
  p.b_vfr_input = 0;
  p.i_threads = to_int(config.threads);
  // Slices rather than frame threads: frame threads would hold pictures back.
  p.b_sliced_threads = config.threads >= 2 ? 1 : 0;
  p.i_slice_count = to_int(config.threads);
  // Keyframes only when the pipeline asks (a new viewer, a loss, a rebuild).
  p.i_keyint_max = 1 << 30;
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  p.i_bframe = 0;
  p.b_annexb = 1;
  p.b_aud = 0;
  // Every keyframe carries SPS and PPS, so a viewer can start at any of them.
  p.b_repeat_headers = 1;
  p.i_log_level = x264_log_level();
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.f_rf_constant = config.crf;
  p.rc.i_lookahead = 0;
  // Scrolls move text a long way between frames; a wide search finds them.
  p.analyse.i_me_method = X264_ME_UMH;
  p.analyse.i_me_range = 64;
  p.analyse.b_mb_info = env::is_set("QORL_NO_MBINFO") ? 0 : 1;
  p.i_sync_lookahead = 0;
  p.rc.b_mb_tree = 0;
  if (config.open_vbv_max_kbps != 0) {
    p.rc.i_vbv_max_bitrate = to_int(config.open_vbv_max_kbps);
    p.rc.i_vbv_buffer_size = to_int(std::max<uint32_t>(config.open_vbv_buffer, 1));
  } else if (config.max_kbps != 0) {
    p.rc.i_vbv_max_bitrate = to_int(config.max_kbps);
    p.rc.i_vbv_buffer_size = to_int(vbv_buffer(config.max_kbps, config.fps));
  }
  // The viewer converts with these tags: limited range, BT.709 primaries,
  // sRGB transfer, the BT.601 matrix the conversion uses.
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = 1;
  p.vui.i_transfer = 13;
  p.vui.i_colmatrix = 6;
  // A profile x264 cannot apply leaves the parameters as they were.
  (void)x264_param_apply_profile(&p, "high");
  return p;
}

std::variant<Encoder, std::string> Encoder::open(const EncoderConfig& config) {
  auto params = make_params(config);
  if (auto* err = std::get_if<std::string>(&params)) return std::move(*err);
  Encoder e;
  e.param = std::get<x264_param_t>(params);
  e.handle.reset(x264_encoder_open(&e.param));
  if (!e.handle) return std::string("x264_encoder_open failed");
  std::memset(&e.picture, 0, sizeof e.picture);
  x264_picture_init(&e.picture);
  e.picture.img.i_csp = X264_CSP_I420;
  e.picture.img.i_plane = 3;
  e.last_pts = 0;
  e.width = config.width;
  e.height = config.height;
  return e;
}

size_t Encoder::macroblocks() const { return size_t{(width + 15u) / 16u} * ((height + 15u) / 16u); }

int Encoder::delayed_frames() const { return handle ? x264_encoder_delayed_frames(handle.get()) : 0; }

int Encoder::reconfigure() { return x264_encoder_reconfig(handle.get(), &param); }

x264_param_t Encoder::current_params() const {
  x264_param_t p;
  std::memset(&p, 0, sizeof p);
  x264_encoder_parameters(handle.get(), &p);
  return p;
}

namespace {

// Bytes a plane view must hold: rows - 1 full strides plus one visible row.
bool holds(std::span<const uint8_t> view, size_t stride, size_t row_bytes, size_t rows) {
  if (rows == 0 || row_bytes == 0) return true;
  return stride >= row_bytes && view.size() >= (rows - 1) * stride + row_bytes;
}

}  // namespace

std::variant<EncodeInfo, std::string> Encoder::encode(const Planes& planes, int64_t pts, bool keyframe,
                                                      std::optional<std::span<uint8_t>> hints,
                                                      std::vector<uint8_t>& out) {
  if (!handle) return std::string("x264_encoder_encode failed");
  // x264 reads whole rows of the opened size and one hint per macroblock;
  // anything shorter would be read past its end.
  const size_t cw = width - width / 2, ch = height - height / 2;
  if (!holds(planes.y, planes.y_stride, width, height) || !holds(planes.u, planes.uv_stride, cw, ch) ||
      !holds(planes.v, planes.uv_stride, cw, ch)) {
    return fmt::format("picture planes too small for {}x{}", width, height);
  }
  if (hints && hints->size() != macroblocks()) {
    return fmt::format("hint array has {} bytes for {} macroblocks", hints->size(), macroblocks());
  }

  // x264 only reads the input picture; its fields are merely not const.
  picture.img.plane[0] = const_cast<uint8_t*>(planes.y.data());
  picture.img.plane[1] = const_cast<uint8_t*>(planes.u.data());
  picture.img.plane[2] = const_cast<uint8_t*>(planes.v.data());
  picture.img.i_stride[0] = to_int(planes.y_stride);
  picture.img.i_stride[1] = to_int(planes.uv_stride);
  picture.img.i_stride[2] = to_int(planes.uv_stride);
  picture.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  picture.i_qpplus1 = 0;
  picture.prop.mb_info = hints ? hints->data() : nullptr;
  picture.prop.mb_info_free = nullptr;

  // Two pictures in the same millisecond still get distinct, rising pts.
  const int64_t in_pts = std::max(last_pts + 1, pts);
  last_pts = in_pts;
  picture.i_pts = in_pts;

  x264_picture_t pic_out;
  std::memset(&pic_out, 0, sizeof pic_out);
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  const int size = x264_encoder_encode(handle.get(), &nals, &nal_count, &picture, &pic_out);

  // The caller's planes and hints are only borrowed for this call.
  for (auto& plane : picture.img.plane) plane = nullptr;
  picture.prop.mb_info = nullptr;

  if (size < 0) return std::string("x264_encoder_encode failed");
  if (size > 0 && nals != nullptr) {
    // x264 lays the NAL payloads of one picture out back to back.
    out.insert(out.end(), nals[0].p_payload, nals[0].p_payload + size);
  }

  if (env::is_set("QORL_DEBUG_MARKER")) {
    QLOG(info, "qorl::encoder", "x264 out {} bytes, delayed {}, pts in {} out {}", size,
         delayed_frames(), in_pts, pic_out.i_pts);
  }

  // With no picture out, pic_out stays zeroed: no QP, CRF 0, no keyframe.
  EncodeInfo info;
  if (pic_out.i_qpplus1 > 0) info.qp = static_cast<float>(pic_out.i_qpplus1 - 1);
  info.crf_avg = static_cast<float>(pic_out.prop.f_crf_avg);
  info.keyframe = pic_out.b_keyframe != 0;
  return info;
}

}  // namespace qorl::encoder
