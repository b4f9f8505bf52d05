// Whether a recognition server answers the WebSocket opening handshake, and how fast.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sherpa_client/ws.hpp"

namespace sherpa_client::health {

struct HealthReport {
  bool reachable = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
};

// Never fails: an unreachable server is a report with its reason in Chinese.
HealthReport probe_endpoint(std::string_view endpoint, std::uint64_t timeout_ms);
// "网络错误: …", "URL 非法: …", "服务端拒绝握手", "连接失败: …".
std::string format_connect_error(const ws::ConnectError& e);

}  // namespace sherpa_client::health
