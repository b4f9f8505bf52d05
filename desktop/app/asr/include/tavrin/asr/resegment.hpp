// Re-segmentation: readable subtitle cues rebuilt from timed words, within a number of characters per
// line and 7 seconds, with short cues merged and cuts at punctuation or pauses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/asr/recognizer.hpp"
#include "tavrin/asr/subtitle_doc.hpp"

namespace tavrin_app_lib::asr::resegment {

using recognizer::WordTimestamp;
using Line = std::vector<WordTimestamp>;

struct ResegmentConfig {
  std::uint64_t max_chars = 15;
  std::uint64_t max_duration_ms = 7000;
  std::uint64_t min_duration_ms = 800;
  std::uint64_t max_merge_gap_ms = 300;
};

// Characters of a text as a line counts them: White_Space other than the ASCII space counts 0.
std::size_t count_display_chars(std::string_view text);
// Whether the text of the first 20 words is mostly CJK (ideographs, CJK punctuation, fullwidth forms).
bool is_mostly_cjk(const std::vector<WordTimestamp>& words);
// The limit of one line: the given maximum (× 55 ÷ 15 for text that is not mostly CJK), else 15 or 55.
std::uint64_t max_chars_for(std::optional<std::uint32_t> max_chars_per_line, bool cjk);

void split_by_char_limit(std::vector<WordTimestamp> run, const ResegmentConfig& config, std::vector<Line>& out);
void split_by_duration(std::vector<WordTimestamp> run, const ResegmentConfig& config, std::vector<Line>& out);
std::vector<Line> merge_short_segments(std::vector<Line> lines, const ResegmentConfig& config);
void fix_leading_punctuation(std::vector<Line>& lines);
std::string normalize_punctuation_width(std::string_view text, bool cjk);

struct Resegmented {
  std::vector<Line> lines;
  bool mostly_cjk = false;
};
Resegmented resegment_words(std::vector<WordTimestamp> words, std::optional<std::uint32_t> max_chars_per_line);
// The cue text of a line: trimmed, punctuation width normalised, trailing punctuation stripped.
std::string cue_text(const Line& line, bool cjk);

// Rebuilds the document's segments from its words; a document without words is left as it is.
void resegment_subtitle_document(subtitle_doc::SubtitleDocument& doc, std::optional<std::uint32_t> max_chars_per_line);
// Rebuilds recogniser segments from the words they carry; unchanged when none carries a word list.
std::vector<recognizer::TranscribeSegment> resegment_for_subtitle_with_config(std::vector<recognizer::TranscribeSegment> segments,
                                                                              std::optional<std::uint32_t> max_chars_per_line);

}  // namespace tavrin_app_lib::asr::resegment
