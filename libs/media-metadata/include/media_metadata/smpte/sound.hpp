// Cutting a time window of PCM samples out of frame-wrapped MXF sound elements.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media_metadata/io.hpp"
#include "media_metadata/smpte/partitions.hpp"

namespace media_metadata::smpte::sound {

struct SoundLayout {
  std::uint64_t channel_count = 0;
  std::uint64_t element_count = 0;
  double edit_rate = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

struct ChannelData {
  std::vector<std::uint8_t> bytes;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

// One byte buffer per channel, with a single rate and sample depth that hold for every buffer in
// the list.
struct AllChannels {
  std::vector<std::vector<std::uint8_t>> channels;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

// The two layers of the return type keep a failure apart from a call that succeeds but has no
// layout to give; scan_element_count below has the one layer, so its empty result carries no
// reason.
Result<std::optional<SoundLayout>> read_sound_layout(io::Reader& r, const mxf::MxfInfo& info);
std::optional<std::uint64_t> scan_element_count(io::Reader& r, std::uint64_t offset);
Result<std::optional<ChannelData>> read_range(io::Reader& r, std::uint64_t channel, double start_sec, double dur_sec);
// Takes no channel index, unlike read_range.
Result<std::optional<AllChannels>> read_all_channels_range(io::Reader& r, double start_sec, double dur_sec);
Result<void> validate_all_channels_aligned(const std::vector<std::vector<std::uint8_t>>& channels);

}  // namespace media_metadata::smpte::sound
