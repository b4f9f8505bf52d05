// Cutting a time range of a file into a 16-bit PCM WAV file, and the WAV writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "audio/error.hpp"

namespace audio::trim {

struct TrimResult {
  std::filesystem::path path;
  std::uint64_t file_size = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Cuts [start_ms, end_ms) while decoding (from near the start for PCM, FLAC and MP3, else from
// the beginning, stopping at the end of the range) and writes it at the source rate (48 kHz above it),
// the samples exactly those of the cut of the whole decoded file. The file is written under a
// temporary name beside `output` and renamed into place when complete.
Result<TrimResult> trim_to_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                               std::uint32_t start_ms, std::uint32_t end_ms);

// The canonical 44-byte header then the interleaved samples; data beyond what a 32-bit RIFF size
// can state fails before the file is touched.
Result<void> write_wav_pcm16(const std::filesystem::path& path, std::span<const std::int16_t> samples,
                             std::uint32_t sample_rate, std::uint16_t channels);

}  // namespace audio::trim
