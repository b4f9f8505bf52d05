#pragma once
// Timecode arithmetic of Resolve's frame-rate and timecode texts. Pure functions: no Bridge, no log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_app_lib::resolve {

// The number of a frame-rate text, trailing " DF" suffixes removed; none when it does not read.
std::optional<double> parse_fps(std::string_view rate);
// "HH:MM:SS:FF" (":" or ";" in any mix) at a rate; drop-frame when the rate text holds "DF".
std::optional<std::int64_t> parse_timecode_to_frame(std::string_view timecode, std::string_view rate);
std::optional<std::string> frame_to_timecode(std::int64_t frame, std::string_view rate);
// "HH:MM:SS", hours not wrapped, milliseconds dropped.
std::string format_duration_ms(std::uint64_t ms);

// A decimal float text as Resolve's settings give it ("23.976", "+24", "1e1"); none otherwise.
std::optional<double> read_f64(std::string_view text);
// (end − start) ÷ rate × 1000 truncated; 0 when negative, not finite or beyond 64 bits.
std::uint64_t duration_ms(std::int64_t start_frame, std::int64_t end_frame, double rate);

}  // namespace tavrin_app_lib::resolve
