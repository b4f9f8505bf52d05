// The subtitle document: the one record that holds recognised speech (timed cues, optionally the timed
// words they were built from, and a few facts about the recognition), its statistics, the reader of
// Alibaba Bailian recognition results and the SRT writers.
#pragma once

#include <common/record_decl.hpp>
#include "common/result.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_app_lib::asr::subtitle_doc {

struct SubtitleWord {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const SubtitleWord&, const SubtitleWord&) = default;
};
TAVRIN_RECORD(SubtitleWord, "tavrin_app_lib::asr::subtitle_doc", " Word-level timestamp for transcript alignment",
              TAVRIN_FIELD_DOC(text, " The word or character text"),
              TAVRIN_FIELD_DOC(start_ms, " Start time in milliseconds"),
              TAVRIN_FIELD_DOC(end_ms, " End time in milliseconds"));

struct SubtitleSegment {
  std::uint32_t index = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::optional<std::string> speaker;
  friend bool operator==(const SubtitleSegment&, const SubtitleSegment&) = default;
};
TAVRIN_RECORD(SubtitleSegment, "tavrin_app_lib::asr::subtitle_doc", " A single subtitle segment with timing and speaker info",
              TAVRIN_FIELD_DOC(index, " Segment index (1-based for SRT compatibility)"),
              TAVRIN_FIELD_DOC(start_ms, " Start time in milliseconds"),
              TAVRIN_FIELD_DOC(end_ms, " End time in milliseconds"),
              TAVRIN_FIELD_DOC(text, " The transcribed text"),
              TAVRIN_FIELD_DOC(speaker, " Speaker identifier (e.g., \"Speaker 1\", \"Speaker 2\")"));

struct SubtitleDocument {
  std::vector<SubtitleSegment> segments;
  std::uint64_t duration_ms = 0;
  std::string language;
  std::uint32_t speaker_count = 0;
  std::string model_name;
  std::optional<std::vector<SubtitleWord>> words;
  friend bool operator==(const SubtitleDocument&, const SubtitleDocument&) = default;

  // duration_ms becomes the last segment's end (unchanged without segments); speaker_count the number
  // of distinct speakers among the segments that have one.
  void update_stats();
  // A Bailian result's JSON text, or one of the texts "Invalid JSON: …", "Missing 'transcripts' array",
  // "No valid sentences found in Bailian JSON".
  static common::Expected<SubtitleDocument, std::string> from_bailian_json(std::string_view json);
  // Reads the file (a regular file, valid UTF-8) and parses it; every failure as its text.
  static common::Expected<SubtitleDocument, std::string> load_bailian_json(const std::filesystem::path& path);
  // Cues numbered by their index; "[speaker]: text" when labels are asked for and a cue has a speaker.
  std::string to_srt(bool include_speaker_labels) const;
  // Cues numbered 1, 2, 3 …, every time shifted by the offset and clamped at 0.
  std::string to_srt_with_offset(std::int64_t offset_ms, bool include_speaker_labels) const;
};
TAVRIN_RECORD(SubtitleDocument, "tavrin_app_lib::asr::subtitle_doc", " Complete subtitle document",
              TAVRIN_FIELD_DOC(segments, " All subtitle segments"),
              TAVRIN_FIELD_DOC(duration_ms, " Source audio duration in milliseconds"),
              TAVRIN_FIELD_DOC(language, " Detected language (ISO 639-1 code, e.g., \"zh\", \"en\")"),
              TAVRIN_FIELD_DOC(speaker_count, " Number of distinct speakers detected"),
              TAVRIN_FIELD_DOC(model_name, " Model used for transcription"),
              TAVRIN_FIELD_DOC(words,
                               " Word-level timestamps for transcript alignment (from local or cloud ASR)"));
TAVRIN_RECORD_COMPILED(SubtitleDocument);

// hours:minutes:seconds,milliseconds; hours are not reduced modulo 24 and take as many digits as needed.
std::string format_srt_timestamp(std::uint64_t ms);
// Removes every trailing "。", ".", "，" and ",".
std::string strip_trailing_punctuation(std::string_view text);

}  // namespace tavrin_app_lib::asr::subtitle_doc
