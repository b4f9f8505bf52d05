#include "sherpa_client/offline_ws.hpp"

#include <common/log.hpp>
#include <fmt/format.h>

#include <limits>

#include "sherpa_client/ws.hpp"

namespace sherpa_client::offline_ws {

namespace {
constexpr const char* kTarget = "sherpa_client::offline_ws";
constexpr auto kCloseTimeout = std::chrono::milliseconds(2000);
}  // namespace

std::expected<protocol::RecognitionResult, SherpaError> transcribe(std::string_view endpoint, std::span<const float> samples,
                                                                  std::uint32_t sample_rate, const TranscribeConfig& config) {
  if (samples.empty()) return std::unexpected(SherpaError::invalid_input("samples is empty"));
  if (sample_rate == 0) return std::unexpected(SherpaError::invalid_input("sample_rate must be > 0"));
  // The header holds the byte count in 32 bits: a longer piece would announce a wrong length.
  if (samples.size() > std::numeric_limits<std::uint32_t>::max() / 4)
    return std::unexpected(SherpaError::invalid_input(
        fmt::format("samples too long: {} bytes do not fit the 32-bit length header", static_cast<unsigned long long>(samples.size()) * 4)));
  common::log::info(kTarget, "[sherpa-client] connecting {}, samples={}, sample_rate={}", ws::mask_userinfo(endpoint), samples.size(),
                    sample_rate);
  auto conn = ws::connect(endpoint, ws::bounded_ms(config.connect_timeout_ms));
  if (!conn) {
    if (conn.error().kind == ws::ConnectError::Kind::Timeout) return std::unexpected(SherpaError::timeout(config.connect_timeout_ms));
    return std::unexpected(SherpaError::connection(conn.error().text));
  }
  common::log::debug(kTarget, "[sherpa-client] connected");
  const auto frames = protocol::build_frames(sample_rate, samples);
  common::log::debug(kTarget, "[sherpa-client] sending {} frame(s)", frames.size());
  const auto timeout = ws::bounded_ms(config.timeout_ms);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (config.cancel && config.cancel->load(std::memory_order_relaxed)) return std::unexpected(SherpaError::cancelled());
    auto sent = (*conn)->send_binary(frames[i], timeout);
    // A server that stops reading cannot hold the request longer than the time-out.
    if (sent.status == ws::Connection::Status::Timeout) return std::unexpected(SherpaError::timeout(config.timeout_ms));
    if (sent.status == ws::Connection::Status::Error)
      return std::unexpected(SherpaError::connection(fmt::format("send frame {}: {}", i, sent.error)));
  }
  common::log::debug(kTarget, "[sherpa-client] all frames sent, waiting for response");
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
  common::log::debug(kTarget, "[sherpa-client] response received: {} bytes", in.data.size());
  auto result = protocol::parse_result(in.data);
  if (!result) return std::unexpected(SherpaError::json(result.error()));
  (*conn)->close(std::min(timeout, kCloseTimeout));
  return std::move(*result);
}

}  // namespace sherpa_client::offline_ws
