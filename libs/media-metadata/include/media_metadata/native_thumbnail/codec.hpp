// Codec detection of first-frame essence and the conversion of MP4 samples to an Annex B stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace media_metadata::native_thumbnail::codec {

enum class Kind : std::uint8_t { H264 = 0, Hevc = 1, ProRes = 2, Dnx = 3 };

struct CodecKind {
  Kind kind = Kind::H264;
  std::uint32_t fourcc = 0;  // ProRes variants only
  bool operator==(const CodecKind&) const = default;
};

// Decides from the container's codec name and the frame's bytes which codec the frame is.
std::optional<CodecKind> detect_codec(const std::optional<std::string>& name, std::span<const std::uint8_t> frame);
// FFmpeg's raw input format for the frame: "h264", "hevc" or none.
std::optional<std::string_view> ffmpeg_raw_format(const std::optional<std::string>& name,
                                                  std::span<const std::uint8_t> frame);
// An MP4 sample (length-prefixed NAL units) with its avcC (kind 0) or hvcC (kind 1) record, as Annex B.
std::optional<std::vector<std::uint8_t>> avcc_to_annex_b(std::span<const std::uint8_t> record,
                                                         std::span<const std::uint8_t> sample, std::uint8_t kind);

}  // namespace media_metadata::native_thumbnail::codec
