// The parts of the MP4/QuickTime metadata walk that its files share. metadata_visitor.cpp builds the record
// from the tracks (tracks.cpp), whose sample descriptions (sample_entry.cpp) and stream headers
// (stream_headers.cpp) name their coding, and whose frame and bit rates follow the rules of rates.cpp.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/mp4.hpp"

namespace media_metadata::mp4::walk {

// ---- stream_headers.cpp

// Exp-Golomb reader over an RBSP (emulation-prevention bytes removed).
class BitReader {
 public:
  explicit BitReader(std::vector<std::uint8_t> b) : b_(std::move(b)) {}
  std::optional<std::uint32_t> bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= b_.size() * 8) return std::nullopt;
      v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    for (;;) {
      auto b = bits(1);
      if (!b) return std::nullopt;
      if (*b) break;
      if (++zeros > 31) return std::nullopt;
    }
    auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return ((1u << zeros) - 1) + *rest;
  }

 private:
  std::vector<std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// The families of MPEG and DV video, named as the MXF reader names MPEG-2 (IMX and XDCAM among it).
constexpr const char* kMpeg1 = "MPEG-1";
constexpr const char* kMpeg2 = "MPEG-2";
constexpr const char* kMpeg4Visual = "MPEG-4 Visual";
constexpr const char* kDv = "DV";

void describe_avcc(std::span<const std::uint8_t> c, VideoCoding& v);
void describe_hvcc(std::span<const std::uint8_t> c, VideoCoding& v);
bool has_stream_headers(const VideoCoding& v);
bool describe_stream_headers(std::span<const std::uint8_t> b, VideoCoding& v);
const char* quicktime_mpeg_or_dv_family(std::uint32_t code);
void describe_mp4v(std::optional<std::uint8_t> object_type, VideoCoding& v);

// ---- sample_entry.cpp

std::optional<std::span<const std::uint8_t>> find_child(std::span<const std::uint8_t> body, std::size_t start,
                                                        std::uint32_t code, int depth = 0);
void describe_dnx_frame(io::Reader& r, const Track& t, metadata::VideoTrack& vt);
std::optional<std::vector<std::uint8_t>> first_sample_head(io::Reader& r, const Track& t);
std::optional<std::string> first_sample_avc_level(io::Reader& r, const Track& t);

struct EsdsInfo {
  std::optional<std::uint8_t> object_type;
  // The decoder specific information: an audio configuration, or the headers of a video stream.
  std::span<const std::uint8_t> decoder_specific;
  // Channels and output sample rate of an AAC AudioSpecificConfig, when it states both.
  std::optional<std::uint32_t> channels, sample_rate;
};
EsdsInfo read_esds(std::span<const std::uint8_t> esds);

// ---- rates.cpp

// A duration of all ones is the boxes' mark of one not known (and the sum that did not fit).
constexpr std::uint64_t kUnknownDuration = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> rate_of(std::uint64_t bytes, std::uint64_t duration, std::uint32_t timescale);
// What an edit list shows of a track (presented_range).
struct Presented {
  std::uint64_t count = 0, bytes = 0, duration = 0;
};
std::optional<Presented> presented_range(const Track& t, std::uint32_t movie_scale);

// ---- tracks.cpp

void add_video_track(io::Reader& r, const Track& t, bool fragmented, std::uint32_t movie_scale,
                     metadata::Metadata& m);
void flush_current_track(io::Reader& r, const Track& t, metadata::Metadata& m);
Result<void> read_timecode_track(io::Reader& r, const Track& t, metadata::Metadata& m);
Result<void> read_timed_meta(io::Reader& r, const Mp4Info& info, metadata::Metadata& m);

}  // namespace media_metadata::mp4::walk
