// Transcript alignment: the words of a reference transcript take the times of the recognised units they
// line up with (a global alignment with similarity-graded scores); unmatched words are placed between
// their neighbours.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/result.hpp"

#include "tavrin/asr/recognizer.hpp"
#include "tavrin/asr/subtitle_doc.hpp"

namespace tavrin_app_lib::asr::align {

enum class AlignOp : std::uint8_t { Match = 0, Substitute = 1, Insert = 2, Delete = 3 };
std::string_view op_name(AlignOp op);

struct AsrUnit {
  std::string text;  // normalised
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

struct TranscriptToken {
  std::string text;        // as written in the transcript
  std::string normalized;  // what is compared
};

struct AlignedPair {
  std::optional<std::size_t> transcript_idx;
  std::optional<std::size_t> asr_idx;
  AlignOp op = AlignOp::Match;
  friend bool operator==(const AlignedPair&, const AlignedPair&) = default;
};

// The alignment keeps one direction byte per cell of the (units + 1) × (tokens + 1) grid; inputs whose
// grid passes this many cells are refused instead of exhausting memory.
inline constexpr std::uint64_t kMaxAlignCells = 200'000'000;

bool is_align_punctuation(char32_t c);
std::string normalize_text(std::string_view text);
std::string normalize_char(char32_t c);
float text_similarity(std::string_view a, std::string_view b);

// The alignment path of units against tokens, in transcript order; the error text when the grid is
// past kMaxAlignCells.
common::Expected<std::vector<AlignedPair>, std::string> align_units(const std::vector<AsrUnit>& units,
                                                                              const std::vector<TranscriptToken>& tokens);
// The transcript's tokens with times, in transcript order (empty when nothing can be aligned).
common::Expected<std::vector<recognizer::WordTimestamp>, std::string> align_transcript(
    const subtitle_doc::SubtitleDocument& doc, std::string_view transcript);

// The command's work: align, re-cut the timed transcript and build the new document. Errors are the
// command's texts.
common::Expected<subtitle_doc::SubtitleDocument, std::string> align_document(
    const subtitle_doc::SubtitleDocument& doc, std::string_view transcript, std::optional<std::uint32_t> max_chars_per_line);

}  // namespace tavrin_app_lib::asr::align
