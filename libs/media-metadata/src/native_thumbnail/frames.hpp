// Decoded FFmpeg frames turned into RGBA through Debian's libswscale, with the colour rules shared by every
// first-frame path.
#pragma once

#include <cstdint>
#include <optional>

#include "media_metadata/thumbnail_norm.hpp"

struct AVFrame;

namespace media_metadata::native_thumbnail::frames {

// The colour space a conversion uses: the stream's own when it is known (not 2, unspecified), else BT.601 (5)
// for pictures under 1280 × 720 and BT.709 (1) for larger ones.
int conversion_colorspace(std::optional<int> stream_colorspace, int width, int height);

// The frame scaled (bilinear) to out_w × out_h RGBA, full range out; none when a side is 0 or the scaler fails.
// `status` receives FFmpeg's error number of a failure, when there is one.
std::optional<thumbnail_norm::RgbaImage> to_rgba(const AVFrame* frame, std::uint32_t out_w, std::uint32_t out_h,
                                                 int* status = nullptr);

}  // namespace media_metadata::native_thumbnail::frames
