// The Text+ title import's pure pieces: where each cue's title goes on the timeline, and the one-line
// Lua script that sets the titles' text, font and speaker colour through Fusion.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "resolve_client/textplus.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::asr::subtitle {

struct SubtitleEntry {
  std::string text;
  std::optional<std::string> speaker;
};

struct SpeakerColor {
  std::string speaker;
  resolve_client::textplus::RgbColor color;
};

// A cue's clip description: its "recordFrame" on the timeline and its "endFrame" in template frames.
struct ClipPlacement {
  std::int64_t record_frame = 0;
  std::int64_t end_frame = 0;
};
ClipPlacement place_cue(std::uint64_t start_ms, std::uint64_t end_ms, std::int64_t offset_ms, std::int64_t timeline_start_frame,
                        double timeline_rate, double template_rate);

// The script: every text, speaker, colour key, font and style written as a Lua string literal. Only
// items whose start frame is among `record_frames` (one per entry) are set: an item starting at an
// entry's frame takes that entry's text, entries sharing a frame in entry order; titles that were on
// the track before are never overwritten.
std::string generate_set_text_lua(std::int32_t track_index, const std::vector<SubtitleEntry>& entries, const std::string& font,
                                  const std::string& font_style, const std::vector<SpeakerColor>& colors,
                                  const std::vector<std::int64_t>& record_frames);

// Builds the script and runs it with Resolve's fuscript: inline ("-q -x SCRIPT") up to 100 KiB, beyond
// that from a private temporary file that is removed afterwards. Only the exit status counts.
::tavrin_app_lib::error::Result<void> execute_fuscript_set_text(
    shell::App& app, std::int32_t track_index, const std::vector<SubtitleEntry>& entries, const std::string& font,
    const std::string& font_style, const std::vector<SpeakerColor>& colors, const std::vector<std::int64_t>& record_frames);

}  // namespace tavrin_app_lib::asr::subtitle
