// One recognition request to a sherpa-onnx offline server: open a WebSocket connection, send the
// piece, wait for the one JSON answer, close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "sherpa_client/error.hpp"
#include "sherpa_client/protocol.hpp"

namespace sherpa_client::offline_ws {

struct TranscribeConfig {
  // When set, the request stops before sending its next message.
  std::shared_ptr<std::atomic<bool>> cancel;
  // Bounds the wait for the answer (from the last message sent) and each message's send.
  std::uint64_t timeout_ms = 30000;
  // Bounds opening the connection: name look-up, TCP, TLS for "wss", the opening handshake.
  std::uint64_t connect_timeout_ms = 5000;
};

// The largest answer accepted.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

common::Expected<protocol::RecognitionResult, SherpaError> transcribe(std::string_view endpoint,
                                                                                std::span<const float> samples,
                                                                                std::uint32_t sample_rate,
                                                                                const TranscribeConfig& config);

// Fills `out` with the next `n` samples of the piece, in order; false when they cannot be read.
using SampleReader = std::function<bool(float* out, std::size_t n)>;
// The same request for a piece of `count` samples read while it is sent, so that a long piece need
// not be held: the messages are the same bytes as for the piece given whole.
common::Expected<protocol::RecognitionResult, SherpaError> transcribe_streamed(std::string_view endpoint,
                                                                                         std::uint64_t count,
                                                                                         std::uint32_t sample_rate,
                                                                                         const SampleReader& read,
                                                                                         const TranscribeConfig& config);

}  // namespace sherpa_client::offline_ws
