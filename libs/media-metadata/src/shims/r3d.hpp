// The shim over RED's R3D kit: plain functions over the kit library that the R3D SDK folder holds.
// The kit is opened and initialised once for each owner of the kits (media_metadata::Kits); frame metadata reads
// and frame decodes of every clip are serialised by one process-wide decode lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace r3d {

// One open kit clip; only handed out when the kit reports it as loaded. Released with `delete`.
struct SdkClip;
// The metadata of one frame, handed out only after the kit read it. Released with `delete`.
struct SdkFrameMetadata;

// One initialised kit: the entry points of its library, which stays loaded for the life of the process.
struct SdkKit;
struct SdkKitDeleter {
  void operator()(SdkKit* kit) const;
};
using SdkKitHandle = std::unique_ptr<SdkKit, SdkKitDeleter>;

// Opens and initialises the kit from `folder` into `out`. 0 on success, else the kit's status (2: the library
// is missing, 7: it lacks an entry point of the interface).
std::uint8_t sdk_initialize(std::string_view folder, SdkKitHandle& out);
std::string sdk_version(const SdkKit& kit);

// A clip of the kit; the kit outlives it.
SdkClip* clip_open(const SdkKit& kit, std::string_view path);
void clip_close(SdkClip* clip);
std::uint64_t clip_width(const SdkClip& clip);
std::uint64_t clip_height(const SdkClip& clip);
std::uint64_t clip_frame_count(const SdkClip& clip);
float clip_framerate(const SdkClip& clip);
bool clip_metadata_exists(const SdkClip& clip, std::string_view key);
std::string clip_metadata_string(const SdkClip& clip, std::string_view key);
std::uint32_t clip_metadata_int(const SdkClip& clip, std::string_view key);
float clip_metadata_float(const SdkClip& clip, std::string_view key);

SdkFrameMetadata* clip_frame_metadata(const SdkClip& clip, std::uint64_t frame);
void frame_metadata_close(SdkFrameMetadata* metadata);
bool frame_metadata_exists(const SdkFrameMetadata& m, std::string_view key);
std::string frame_metadata_string(const SdkFrameMetadata& m, std::string_view key);
std::uint32_t frame_metadata_int(const SdkFrameMetadata& m, std::string_view key);
float frame_metadata_float(const SdkFrameMetadata& m, std::string_view key);

std::uint8_t clip_gamma_curve(const SdkClip& clip);
std::uint8_t clip_color_space(const SdkClip& clip);
std::uint8_t clip_color_version(const SdkClip& clip);
std::uint8_t clip_image_pipeline_mode(const SdkClip& clip);
std::uint8_t clip_output_tone_map(const SdkClip& clip);
std::uint8_t clip_highlight_roll_off(const SdkClip& clip);

// The kit's names of gamma-curve and colour-space values; "Unknown" for values outside its tables.
std::string gamma_curve_label(std::uint8_t value);
std::string color_space_label(std::uint8_t value);

// Frame 0 at one-sixteenth of each side as JPEG (quality 80), or empty; `status` gets the decode status
// (4 when the clip is too small or the buffer cannot be had).
std::vector<std::uint8_t> clip_extract_thumbnail(const SdkClip& clip, std::uint8_t& status);

}  // namespace r3d
