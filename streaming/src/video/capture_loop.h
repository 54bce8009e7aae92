// The capture loop: the body of the thread "capture" for one pipeline build.
// Each pass looks for reasons to hand control back (display switch, resize,
// a capture source that wants a rebuild), takes the newest frame and its
// damage, answers screenshot requests, runs flow control and the bitrate
// controller, paces to the frame rate, converts only the rows that changed
// (plus those the target buffer missed) and hands one job at a time to the
// encode thread, with refine passes and paintover bursts for content that
// has gone still.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "hub/hub.h"
#include "hub/snapshot.h"
#include "mac/capture.h"
#include "video/encode_loop.h"
#include "video/video_config.h"

namespace qorl::video {

// Runs until a restart reason is seen (nullopt) or the encode thread has
// gone ("encoder gone").
std::optional<std::string> capture_loop(mac::capture::Capturer& capturer, VideoConfig config,
                                        std::shared_ptr<hub::Hub> hub, chan::Sender<Job> jobs,
                                        chan::Receiver<PoolItem> pool);

// The paintover delay as a clock duration; a delay longer than the clock
// can hold is the longest it can.
std::chrono::nanoseconds paintover_delay(uint64_t ms);
// How long the gate sleeps, in whole milliseconds for poll, when a paintover
// falls due `delay` after the last damage and `since_damage` has passed: the
// rest (none when due) plus 1 ms, at most poll's longest wait.
int paintover_wait_ms(std::chrono::nanoseconds delay, std::chrono::nanoseconds since_damage);

// An NV12 picture as packed BGRA, BT.601 video range in 8.8 fixed point.
std::vector<uint8_t> nv12_to_bgra(const uint8_t* y, size_t y_stride, const uint8_t* uv, size_t uv_stride,
                                  uint32_t width, uint32_t height);

// A band widened to whole chroma rows: y0 down to even, y1 up to even but
// not past `height`.
mac::capture::Band even_band(mac::capture::Band band, uint32_t height);

// "None" or "Some(Band { y0: .., y1: .. })", for the timing log.
std::string band_text(const std::optional<mac::capture::Band>& band);

}  // namespace qorl::video
