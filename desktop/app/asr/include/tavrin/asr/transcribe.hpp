// Local recognition of one file on a sherpa-onnx server: the audio prepared (16 kHz mono), cut into
// speech pieces for SenseVoice models, one request per piece (or one for the whole file), and the
// answers turned into timed words and segments.
#pragma once

#include <sherpa_client/error.hpp>
#include <sherpa_client/protocol.hpp>
#include "common/result.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/asr/error.hpp"
#include "tavrin/asr/recognizer.hpp"

namespace tavrin_app_lib::asr::transcribe {

struct SherpaRecognizerSettings {
  std::string endpoint;
  std::uint64_t timeout_ms = 0;
  std::uint64_t connect_timeout_ms = 0;
  bool use_vad = false;
};

struct Transcription {
  std::vector<recognizer::TranscribeSegment> segments;
  double duration_secs = 0;
  std::string text;
};

// Tokens with their start times (and durations when given) as words; tag tokens "<|…|>" skipped.
std::vector<recognizer::WordTimestamp> build_words(const std::vector<std::string>& tokens, const std::vector<float>& timestamps,
                                                   const std::vector<float>& durations);
// At most one segment for a whole answer; `fallback_end_ms` ends it when the answer has no words.
std::vector<recognizer::TranscribeSegment> result_to_segments(const sherpa_client::protocol::RecognitionResult& result,
                                                              std::uint64_t fallback_end_ms);
error::AsrError map_sherpa_error(const sherpa_client::SherpaError& e);

common::Expected<Transcription, error::AsrError> transcribe_with_vad(const std::filesystem::path& path,
                                                                              const SherpaRecognizerSettings& settings,
                                                                              const std::shared_ptr<std::atomic<bool>>& cancel);

}  // namespace tavrin_app_lib::asr::transcribe
