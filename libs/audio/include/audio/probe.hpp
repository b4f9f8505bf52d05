// Quick questions about an audio file without decoding it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "audio/error.hpp"

namespace audio::probe {

struct AudioInfo {
  std::uint64_t duration_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The extension, lower-cased, is one of wav, mp3, flac, aac, ogg, m4a, alac, aiff, aif.
bool is_supported_format(const std::filesystem::path& path);
inline constexpr const char* kSupportedExtensions[] = {"wav", "mp3", "flac", "aac", "ogg", "m4a", "alac", "aiff", "aif"};

Result<AudioInfo> get_audio_info(const std::filesystem::path& path);
Result<std::uint64_t> get_audio_duration_ms(const std::filesystem::path& path);
// The last Ogg granule position × 1000 / 48000 (the pre-skip is not subtracted).
Result<std::uint64_t> get_opus_duration_ms(const std::filesystem::path& path);
// Reads at most the last 65,563 bytes of the file.
Result<std::uint64_t> find_last_ogg_granule(std::FILE* file);
// The same over bytes already read (the tail of a file).
Result<std::uint64_t> last_ogg_granule_in(const std::uint8_t* data, std::size_t size);
// True when the first Ogg page of the file carries an "OpusHead" packet.
bool is_ogg_opus(const std::filesystem::path& path);

}  // namespace audio::probe
