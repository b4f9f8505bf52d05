#pragma once
// Logging of the Resolve client library through the process-wide logger.
#include <spdlog/spdlog.h>

#include <utility>

namespace resolve_client::log {

template <typename... Args>
void write(spdlog::level::level_enum lvl, const char* /*target*/, fmt::format_string<Args...> f,
           Args&&... args) {
  auto* logger = spdlog::default_logger_raw();
  if (!logger->should_log(lvl)) return;
  logger->log(lvl, f, std::forward<Args>(args)...);
}

inline bool enabled(spdlog::level::level_enum lvl) {
  return spdlog::default_logger_raw()->should_log(lvl);
}

#define RC_LOG(lvl, target, ...) \
  ::resolve_client::log::write(::spdlog::level::lvl, target, __VA_ARGS__)

}  // namespace resolve_client::log
