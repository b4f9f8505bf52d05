// Helpers of the MP4/QuickTime metadata walk that other readers share.
#pragma once

#include <cstdint>
#include <optional>

namespace media_metadata::mp4 {
struct Track;
}

namespace media_metadata::mp4::metadata_visitor {

// The frame rate of a video track as the metadata answers it: the standard rate its samples' durations
// show within the timestamps' rounding, the rate of the regular samples of a movie joined from pieces,
// else the mean over every sample.
std::optional<double> track_frame_rate(const Track& t);

// How many video frames one timecode frame spans, from 1 to 8: the whole quotient of the rounded
// video rate by the rounded timecode rate when it divides evenly and is below 9, else 1 (also when
// either rate is absent, not finite or not above zero).
std::uint32_t timecode_expansion_ratio(std::optional<double> video_fps, double timecode_fps);

}  // namespace media_metadata::mp4::metadata_visitor
