// Shared by the benchmark programs: each part measures itself against an
// anchor in the same run and prints its ratios.
#pragma once

namespace bench {

// Conversion: NV12 to I420 against memcpy of the same bytes and libyuv.
void convert(bool quick);
// Encoding: our stripe encoders against plain libx264, hints, stripes.
void encoder(bool quick);

}  // namespace bench
