// The recogniser's intermediate records (timed tokens and stretches of speech) and their document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/asr/subtitle_doc.hpp"

namespace tavrin_app_lib::asr::recognizer {

struct WordTimestamp {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const WordTimestamp&, const WordTimestamp&) = default;

  static WordTimestamp from(const subtitle_doc::SubtitleWord& w) { return {w.text, w.start_ms, w.end_ms}; }
};

struct TranscribeSegment {
  std::string text;
  std::optional<std::vector<WordTimestamp>> words;
  std::optional<std::string> speaker;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const TranscribeSegment&, const TranscribeSegment&) = default;
};

// The segments as cues numbered 1, 2, 3 …, their words collected (absent when none), speakers counted.
subtitle_doc::SubtitleDocument segments_to_subtitle(std::vector<TranscribeSegment> segments, std::string model_name,
                                                    std::string language, std::uint64_t duration_ms);

}  // namespace tavrin_app_lib::asr::recognizer
