// Reading a clip's camera metadata into the HUD: the first-frame probe and the frame-by-frame data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "media_metadata/kits.hpp"
#include "tavrin/camera_hud/data.hpp"
#include "tavrin/error.hpp"

namespace media_metadata::metadata {
struct Metadata;
}
namespace media_metadata::present::combine {
struct FrameView;
}
namespace media_metadata::session {
class TimedMetaSession;
}

namespace tavrin_app_lib::resolve::camera_hud::data {

// The elements the clip can show at `frame`, with their values there, read with the kits; never fails.
CameraHudProbe build_camera_hud_probe(const std::string& path, std::uint32_t frame, const std::string& clip_name,
                                      const media_metadata::Kits& kits);
// Every frame from `first_frame` to `last_frame`, read with the kits; the only error is the metadata parse's.
error::Result<CameraHudData> build_camera_hud_data(const std::string& path,
                                                                               std::uint32_t first_frame,
                                                                               std::uint32_t last_frame,
                                                                               const media_metadata::Kits& kits);

// The parts the builders are made of, for the builders' tests and for in-memory sessions.
FrameMap frame_fields(const media_metadata::present::combine::FrameView& view);
std::vector<HudKeyframe> collect_keyframes(const std::vector<FrameMap>& frames, HudFieldKey key);
std::string resolution_label(const std::string& resolution);
// The start frame of the clip's timecode at `fps`, plus `first_frame`.
std::int64_t timecode_start_frame(const std::optional<std::string>& start_timecode, std::uint32_t fps,
                                  std::uint32_t timecode_rate, std::uint32_t first_frame);
// The recording time from the frames' texts, else from the clip's recording start.
std::optional<RecordingTimeSource> recording_time_source(const std::vector<FrameMap>& frames,
                                                         std::optional<double> recording_start,
                                                         std::uint32_t first_frame, std::uint32_t fps);
// The data of a clip whose metadata is known, read through `session`.
CameraHudData build_from(const media_metadata::metadata::Metadata& m, media_metadata::session::TimedMetaSession& session,
                         std::uint32_t first_frame, std::uint32_t last_frame);

}  // namespace tavrin_app_lib::resolve::camera_hud::data
