// Log lines of the metadata readers; a line is formatted only when its level is enabled.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string_view>

namespace media_metadata::detail {

template <class... Args>
void log_at(spdlog::level::level_enum level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!spdlog::should_log(level)) return;
  try {
    spdlog::log(level, "{}: {}", target, fmt::format(f, std::forward<Args>(args)...));
  } catch (...) {
    // Writing a log line never fails the caller.
  }
}

inline bool trace_enabled() { return spdlog::should_log(spdlog::level::trace); }

}  // namespace media_metadata::detail

#define MM_TRACE(target, ...) ::media_metadata::detail::log_at(spdlog::level::trace, target, __VA_ARGS__)
#define MM_DEBUG(target, ...) ::media_metadata::detail::log_at(spdlog::level::debug, target, __VA_ARGS__)
#define MM_WARN(target, ...) ::media_metadata::detail::log_at(spdlog::level::warn, target, __VA_ARGS__)
