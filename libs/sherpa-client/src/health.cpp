/*
 * Times one ws::connect, from address parsing through the opening handshake, and turns the outcome
 * into a report without sending any recognition request. A failed connect gives latency 0 and a
 * Chinese reason; a successful one is closed politely before the report is returned.
 */
#include "sherpa_client/health.hpp"

#include <fmt/format.h>

#include <chrono>

namespace sherpa_client::health {

std::string format_connect_error(const ws::ConnectError& e) {
  switch (e.kind) {
    case ws::ConnectError::Kind::Io: return "网络错误: " + e.text;
    case ws::ConnectError::Kind::Url: return "URL 非法: " + e.text;
    case ws::ConnectError::Kind::Handshake: return "服务端拒绝握手";
    case ws::ConnectError::Kind::Timeout: return "连接超时";
    case ws::ConnectError::Kind::Other: return "连接失败: " + e.text;
  }
  return "连接失败: " + e.text;
}

HealthReport probe_endpoint(std::string_view endpoint, std::uint64_t timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  auto conn = ws::connect(endpoint, ws::bounded_ms(timeout_ms));
  if (!conn) {
    // ConnectError does not carry the limit that expired, so the text with the number is built
    // here.
    if (conn.error().kind == ws::ConnectError::Kind::Timeout) return {false, 0, fmt::format("连接超时 ({}ms)", timeout_ms)};
    return {false, 0, format_connect_error(conn.error())};
  }
  // Taken before close, so that waiting up to two seconds for the peer's close message does not
  // count as latency.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto latency = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  (*conn)->close(std::min(ws::bounded_ms(timeout_ms), std::chrono::milliseconds(2000)));
  return {true, latency, std::nullopt};
}

}  // namespace sherpa_client::health
