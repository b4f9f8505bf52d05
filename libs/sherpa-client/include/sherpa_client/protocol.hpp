// The sherpa-onnx offline recognition protocol: one request is a header (sample rate, byte count) and
// the float samples, cut into binary messages of 10,240 bytes; the answer is one JSON text.
#pragma once

#include <common/record_decl.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sherpa_client::protocol {

inline constexpr std::size_t kMessageBytes = 10240;
inline constexpr std::size_t kHeaderBytes = 8;

// The server's answer; every key may be missing (empty value), a repeated key is an error.
struct RecognitionResult {
  std::string lang;
  std::string emotion;
  std::string event;
  std::string text;
  std::vector<float> timestamps;
  std::vector<float> durations;
  std::vector<std::string> tokens;
  std::vector<float> ys_log_probs;
  friend bool operator==(const RecognitionResult&, const RecognitionResult&) = default;
};
TAVRIN_RECORD(RecognitionResult, "sherpa_client::protocol", "",
              TAVRIN_FIELD_EX(lang, "", ::common::kDefault),
              TAVRIN_FIELD_EX(emotion, "", ::common::kDefault),
              TAVRIN_FIELD_EX(event, "", ::common::kDefault),
              TAVRIN_FIELD_EX(text, "", ::common::kDefault),
              TAVRIN_FIELD_EX(timestamps, "", ::common::kDefault),
              TAVRIN_FIELD_EX(durations, "", ::common::kDefault),
              TAVRIN_FIELD_EX(tokens, "", ::common::kDefault),
              TAVRIN_FIELD_EX(ys_log_probs, "ys_log_probs", "", ::common::kDefault));

// The request's message payloads: the 8 header bytes then the samples as little-endian floats, in
// messages of exactly kMessageBytes but the last. Callers refuse pieces whose byte count does not fit
// the header's 32 bits before calling this.
std::vector<std::vector<std::uint8_t>> build_frames(std::uint32_t sample_rate, std::span<const float> samples);

// The answer's text as a RecognitionResult: an object (or an array of at most eight values in the
// order of the fields), nothing but white space after it.
common::Expected<RecognitionResult, std::string> parse_result(std::string_view text);

}  // namespace sherpa_client::protocol
