// A file made small for the cloud recogniser: decoded straight to mono, encoded with libopus in
// 20 ms frames, and written as Ogg pages of our own (lacing, CRC, OpusHead and OpusTags).
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "tavrin/asr/error.hpp"

struct OpusEncoder;

namespace tavrin_app_lib::asr::opus_encode {

using error::AsrError;

struct TranscodeResult {
  std::uint64_t output_size = 0;
  std::uint32_t sample_rate = 0;
};

inline constexpr std::uint32_t kSerial = 0x12345678;

bool should_skip_transcode(const std::filesystem::path& path, bool is_doubao);
// The output is written beside itself under a temporary name and renamed into place, so a
// failure never leaves a truncated file where an earlier one was.
common::Expected<TranscodeResult, AsrError> audio_to_opus(const std::filesystem::path& input,
                                                                     const std::filesystem::path& output,
                                                                     std::optional<std::uint32_t> bitrate_kbps,
                                                                     bool is_doubao);
struct MonoAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};
common::Expected<MonoAudio, AsrError> decode_audio_to_mono(const std::filesystem::path& path);
common::Expected<void, AsrError> write_ogg_opus(std::FILE* out, std::span<const float> samples,
                                                           OpusEncoder* encoder, std::uint32_t rate);
common::Expected<void, AsrError> write_ogg_page(std::FILE* out, std::uint32_t serial, std::uint32_t& sequence,
                                                           std::uint64_t granule, bool bos, bool eos,
                                                           const std::vector<std::vector<std::uint8_t>>& packets);
std::uint32_t ogg_crc(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body);
std::vector<std::uint8_t> create_opus_head(std::uint32_t rate);
std::vector<std::uint8_t> create_opus_tags();

}  // namespace tavrin_app_lib::asr::opus_encode
