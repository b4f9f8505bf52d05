// The screenplay parser of the drama pipeline: pure functions over text. A Chinese screenplay is cut
// into episodes (第N集), an episode into beats (第N场 scenes, else paragraphs packed into units of at
// most 800 characters), a beat's cast line and scene heading name its characters and its scene, and
// an episode's target duration is spread over its beats.
//
// Every length counts Unicode scalar values, never bytes; "trimmed" removes characters of the
// Unicode White_Space property at both ends. Bytes that are not valid UTF-8 count one character each
// and are never white space. No function fails or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_app_lib::drama::parse {

struct EpisodeChunk {
  std::string title;
  std::string text;
  friend bool operator==(const EpisodeChunk&, const EpisodeChunk&) = default;
};

struct BeatChunk {
  std::string title;
  std::string text;
  friend bool operator==(const BeatChunk&, const BeatChunk&) = default;
};

// The beats of one paragraph-mode chunk hold at most this many characters (a longer paragraph stands alone).
inline constexpr std::size_t kBeatChunkLimit = 800;
// Bounds of a beat's allocated duration, in milliseconds.
inline constexpr std::int64_t kMinBeatDurationMs = 5'000;
inline constexpr std::int64_t kMaxBeatDurationMs = 300'000;

// Text helpers the parser is built on, public for the callers that must agree with it.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
// Number of characters (Unicode scalar values; a byte that starts no valid sequence counts one).
std::size_t char_count(std::string_view text);
// The lines of a text: split at line feeds, a carriage return before a line feed dropped with it; a
// final line feed opens no further line; an empty text has none.
std::vector<std::string_view> lines(std::string_view text);

// CR LF and then lone CR become LF.
std::string normalize_line_endings(std::string_view text);
// "第", then at least one of 0-9 一二三四五六七八九十百零两, then `suffix` (leading white space ignored).
bool is_numbered_heading(std::string_view line, char32_t suffix);
std::vector<EpisodeChunk> split_episodes(std::string_view script);
std::vector<BeatChunk> split_beats(std::string_view episode_text);
std::vector<std::string> extract_characters(std::string_view beat_text);
std::optional<std::string> extract_scene_name(std::string_view beat_title);
// Whole seconds in milliseconds, halves rounded away from zero, each clamped to 5 s … 300 s.
std::vector<std::int64_t> allocate_beat_durations(std::int64_t episode_target_ms, std::span<const std::size_t> weights);

}  // namespace tavrin_app_lib::drama::parse
