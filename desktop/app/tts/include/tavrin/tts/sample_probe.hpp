#pragma once
// What a voice sample is, read from its container's headers: length, sample rate, channels.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/tts/cloud_types.hpp"

namespace tavrin_app_lib::tts::sample_probe {

// InvalidParameters "open sample: …", "probe sample: …", "no audio track in sample",
// "missing audio codec parameters", "missing sample_rate", "missing channels".
error::Result<cloud_types::SampleProbe> probe_sample(const std::filesystem::path& path);

// Milliseconds of `frames` units of `num`/`den` seconds (den 0: none stated, then `sample_rate`
// frames a second), truncated; 0 when neither gives a time. Never overflows.
std::int64_t duration_ms(std::int64_t frames, std::int32_t num, std::int32_t den, std::uint32_t sample_rate);

}  // namespace tavrin_app_lib::tts::sample_probe
