// ARRIRAW and ARRICORE frames decoded by the ARRI Image SDK (from DaVinci Resolve's folder), and the thumbnail of
// an ARRI clip made from its first frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "media_metadata/arri_sdk/xml.hpp"
#include "media_metadata/error.hpp"
#include "media_metadata/kits.hpp"
#include "media_metadata/maker_formats/arri.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "media_metadata/maker_formats/arri_sdk_blobs.hpp"

namespace media_metadata::arri_sdk {

// The library's name in the ARRI SDK folder.
inline constexpr const char* kSdkLibraryName = "libArriImageSdk.so.9";
// Frame files above this size are not read into memory for a thumbnail.
inline constexpr std::uint64_t kMaxFrameFileBytes = 1ull << 30;

enum class ArriDecoderKind { ArriRaw, ArriCore };
const char* kind_name(ArriDecoderKind kind);

// Three floats per pixel in the SDK's order, rows from the top.
struct RgbF32Image {
  std::vector<float> pixels;
  std::uint32_t width = 0, height = 0;
};

// One frame through the kits' SDK, under the process-wide lock; the picture at the descriptor's display size.
Result<RgbF32Image> decode_frame_with(const Kits& kits, ArriDecoderKind kind, std::string_view picture_track_descriptor,
                                      std::string_view frame_capture_set,
                                      std::span<const std::uint8_t> frame);
// displayWidth and displayHeight of a descriptor's text; none when either is missing or not an unsigned number.
std::optional<std::pair<std::uint32_t, std::uint32_t>> descriptor_display_size(std::string_view xml);

// Building blocks of the thumbnail.
Result<RgbF32Image> decode_frame(const Kits& kits, const xml::PictureTrackDescriptor& descriptor,
                                 const xml::FrameCaptureSet& capture,
                                 std::span<const std::uint8_t> frame);
std::optional<std::pair<xml::PictureTrackDescriptor, xml::FrameCaptureSet>> first_gen_descriptor(
    const maker_formats::arri::ArriMeta& meta, const maker_formats::arri::ArriHeaderGeometry& codes,
    const maker_formats::arri::ArriRawDimensions& dims, std::uint64_t clip_start_frame_number, xml::ArriPictureCoding coding,
    const std::string& sensor_name, std::optional<std::string> bit_packing_type);
std::optional<std::pair<std::vector<std::uint8_t>, xml::ArriPictureCoding>> unpack_first_gen_hde(
    const Kits& kits, std::span<const std::uint8_t> bytes, std::size_t offset, const std::string& sensor_name, std::string_view label);
// Frame 0's ARRI per-frame record in its JSON form.
std::optional<common::json::Value> frame0_capture_json(const std::filesystem::path& path, const Kits& kits);
std::optional<std::int64_t> json_i64_member(const common::json::Value& object, std::string_view name);
// The capture values of that JSON (all four, as they are).
std::optional<xml::FrameCaptureSet> capture_set_from_json(const common::json::Value& object);
std::optional<std::vector<std::uint8_t>> rgb_f32_to_webp(const RgbF32Image& image);

// The thumbnail chain's ARRI source: a WebP of the first frame through the kits' SDK, or none (never an error).
std::optional<std::vector<std::uint8_t>> arriraw_extract_thumbnail(const std::filesystem::path& path, const Kits& kits);
std::optional<std::vector<std::uint8_t>> thumbnail_from_frame_file(const Kits& kits, const maker_formats::arri::ArriMeta& meta,
                                                                   std::span<const std::uint8_t> file);
std::optional<std::vector<std::uint8_t>> thumbnail_from_first_gen_mxf(const Kits& kits,
                                                                      const std::filesystem::path& path,
                                                                      const maker_formats::arri::ArriMeta& meta,
                                                                      const maker_formats::arri::ArriSdkBlobs& blobs,
                                                                      std::span<const std::uint8_t> legacy_header);
std::optional<std::vector<std::uint8_t>> thumbnail_from_arricore_mxf(const Kits& kits,
                                                                     const std::filesystem::path& path,
                                                                     const maker_formats::arri::ArriMeta& meta,
                                                                     const maker_formats::arri::ArriSdkBlobs& blobs,
                                                                     const common::json::Value& frame0);

}  // namespace media_metadata::arri_sdk
