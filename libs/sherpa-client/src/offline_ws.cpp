/*
 * Sends one piece of audio over a fresh WebSocket connection and returns the parsed answer.
 * transcribe only wraps its span in a reader, so both entry points share one path: check the
 * arguments, connect, send the messages in order, wait for one text answer, parse it, close. No
 * state survives between calls. An early return after connecting drops the connection through its
 * destructor, without a close message.
 */
#include "common/result.hpp"
#include "sherpa_client/offline_ws.hpp"

#include <common/log.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "sherpa_client/ws.hpp"

namespace sherpa_client::offline_ws {

namespace {
constexpr const char* kOfflineWsTarget = "sherpa_client::offline_ws";
// The answer is already in hand when this applies, so a peer slow to close delays the result by
// two seconds at most.
constexpr auto kCloseTimeout = std::chrono::milliseconds(2000);
}  // namespace

common::Expected<protocol::RecognitionResult, SherpaError> transcribe(std::string_view endpoint, std::span<const float> samples,
                                                                  std::uint32_t sample_rate, const TranscribeConfig& config) {
  // A SampleReader is told only how many samples to give, so the position is kept here. Capturing
  // it by reference holds because the reader is called only before transcribe_streamed returns.
  std::size_t at = 0;
  return transcribe_streamed(
      endpoint, samples.size(), sample_rate,
      [&](float* out, std::size_t n) {
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, out);
        at += n;
        return true;
      },
      config);
}

common::Expected<protocol::RecognitionResult, SherpaError> transcribe_streamed(std::string_view endpoint, std::uint64_t count,
                                                                           std::uint32_t sample_rate, const SampleReader& read,
                                                                           const TranscribeConfig& config) {
  if (count == 0) return std::unexpected(SherpaError::invalid_input("samples is empty"));
  if (sample_rate == 0) return std::unexpected(SherpaError::invalid_input("sample_rate must be > 0"));
  // The header holds the byte count in 32 bits: a longer piece would announce a wrong length.
  if (count > std::numeric_limits<std::uint32_t>::max() / 4)
    return std::unexpected(SherpaError::invalid_input(
        fmt::format("samples too long: {} bytes do not fit the 32-bit length header", static_cast<unsigned long long>(count) * 4)));
  common::log::info(kOfflineWsTarget, "[sherpa-client] connecting {}, samples={}, sample_rate={}", ws::mask_userinfo(endpoint), count,
                    sample_rate);
  auto conn = ws::connect(endpoint, ws::bounded_ms(config.connect_timeout_ms));
  if (!conn) {
    // Carries the connect limit, not timeout_ms, so the caller can tell which of the two expired.
    if (conn.error().kind == ws::ConnectError::Kind::Timeout) return std::unexpected(SherpaError::timeout(config.connect_timeout_ms));
    return std::unexpected(SherpaError::connection(conn.error().text));
  }
  common::log::debug(kOfflineWsTarget, "[sherpa-client] connected");
  // The messages protocol::build_frames makes, one at a time: the header and the first samples, then
  // kMessageBytes of samples each (both lengths hold whole samples).
  const std::uint64_t total = count * 4;
  const std::uint64_t first = std::min<std::uint64_t>(total, protocol::kMessageBytes - protocol::kHeaderBytes);
  // Rounds the rest up to whole messages. 5,000 samples are 20,000 bytes: 10,232 go behind the
  // header, the remaining 9,768 need one more message, so 2. 100 samples fit the first, and the
  // division gives 0.
  const std::uint64_t frame_count = 1 + (total - first + protocol::kMessageBytes - 1) / protocol::kMessageBytes;
  common::log::debug(kOfflineWsTarget, "[sherpa-client] sending {} frame(s)", frame_count);
  // Each send and the wait for the answer get this duration afresh, so the whole request may last
  // longer than timeout_ms.
  const auto timeout = ws::bounded_ms(config.timeout_ms);
  std::vector<std::uint8_t> frame;
  std::vector<float> samples;
  std::uint64_t sent = 0;
  for (std::uint64_t i = 0; i < frame_count; ++i) {
    // Looked at between messages only: a send under way or the wait for the answer is not
    // interrupted. The flag guards no other data, so relaxed order is enough.
    if (config.cancel && config.cancel->load(std::memory_order_relaxed)) return std::unexpected(SherpaError::cancelled());
    frame.clear();
    if (i == 0) {
      // Low byte first: a rate of 16000 (0x3E80) goes out as 80 3E 00 00. The length check above
      // keeps the byte count within 32 bits.
      for (std::uint32_t v : {sample_rate, static_cast<std::uint32_t>(total)})
        for (int b = 0; b < 4; ++b) frame.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
    const std::uint64_t bytes = i == 0 ? first : std::min<std::uint64_t>(total - sent, protocol::kMessageBytes);
    // Both buffers are reused, so memory stays near one message however long the piece is.
    samples.resize(static_cast<std::size_t>(bytes / 4));
    if (!read(samples.data(), samples.size())) return std::unexpected(SherpaError{SherpaError::Kind::Io, "the samples could not be read", 0});
    // 8 in the first message, where the samples follow the header, and 0 in the later ones.
    const std::size_t base = frame.size();
    frame.resize(base + samples.size() * 4);
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[k]);
      for (int b = 0; b < 4; ++b) frame[base + k * 4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    sent += bytes;
    auto result = (*conn)->send_binary(frame, timeout);
    // A server that stops reading cannot hold the request longer than the time-out.
    if (result.status == ws::Connection::Status::Timeout) return std::unexpected(SherpaError::timeout(config.timeout_ms));
    if (result.status == ws::Connection::Status::Error)
      return std::unexpected(SherpaError::connection(fmt::format("send frame {}: {}", i, result.error)));
  }
  common::log::debug(kOfflineWsTarget, "[sherpa-client] all frames sent, waiting for response");
  auto in = (*conn)->receive(timeout, kMaxAnswerBytes);
  switch (in.kind) {
    case ws::Connection::Incoming::Kind::Text: break;
    case ws::Connection::Incoming::Kind::Timeout: return std::unexpected(SherpaError::timeout(config.timeout_ms));
    case ws::Connection::Incoming::Kind::Binary:
      return std::unexpected(SherpaError::protocol("expected text response, got binary"));
    case ws::Connection::Incoming::Kind::Closed:
      return std::unexpected(SherpaError::protocol("connection closed before response"));
    case ws::Connection::Incoming::Kind::Error: return std::unexpected(SherpaError::connection(in.data));
  }
  common::log::debug(kOfflineWsTarget, "[sherpa-client] response received: {} bytes", in.data.size());
  // An answer that does not parse returns here as a Json error, before the close below.
  auto result = TAVRIN_TRY_MAP(protocol::parse_result(in.data), SherpaError::json);
  (*conn)->close(std::min(timeout, kCloseTimeout));
  return result;
}

}  // namespace sherpa_client::offline_ws
