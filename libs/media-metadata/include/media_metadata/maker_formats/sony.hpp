// Sony records carried inside clips: the real-time metadata (RTMD) samples of MP4 timed-metadata tracks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/smpte/acquisition.hpp"

namespace media_metadata::maker_formats::sony {

// Bytes 00 1C 01 00 that open every RTMD sample.
inline constexpr std::uint32_t kRtmdMarker = 0x001C0100;
inline constexpr std::uint32_t kRtmdHeaderSize = 28;

struct RtmdSample {
  metadata::Timecode timecode;
  std::vector<smpte::acquisition::AcquisitionMetadataSet> sets;
};

// Reads the RTMD sample of `sample_size` bytes at `sample_offset`: its timecode and its acquisition sets.
Result<RtmdSample> read_sony_rtmd(io::Reader& r, std::uint32_t sample_size, std::uint64_t sample_offset);

// The sample as a frame record: the timecode and the acquisition data built from the sets.
metadata::TimedMeta rtmd_to_timed_meta(RtmdSample sample);

}  // namespace media_metadata::maker_formats::sony
