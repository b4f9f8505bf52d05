// Small value helpers shared by the readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media_metadata/error.hpp"

namespace media_metadata::util {

// A frame rate from text: white space trimmed, the leading run of digits and points read as a
// decimal number; none when that run is empty, does not read, or is not finite and above zero.
std::optional<double> parse_fps(std::string_view text);

// A frame rate as "25 fps" or "29.97 fps" (three decimals at most); none when not finite or below 0.001.
std::optional<std::string> format_fps(double fps);
// A bit rate in bits per second as megabits: "8 Mbps", "23.98 Mbps" (two decimals at most).
std::string convert_bitrate_bps(std::uint64_t bps);

// "H:MM:SS.mmm": hours not wrapped at 24, each part zero-padded (2, 2, 2 and 3 digits at least).
std::string format_hms(std::uint64_t seconds, std::uint64_t millis);

// A text of more than 512 characters becomes its first 512 and "…（已截断，共 N 字符）".
std::string truncate_long_text(std::string text);

}  // namespace media_metadata::util
