// Log lines of the metadata readers; a line is formatted only when its level is enabled.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "common/log.hpp"

namespace media_metadata::detail {

template <class... Args>
void log_at(common::log::Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!common::log::enabled(level)) return;
  try {
    common::log::write(level, target, fmt::format(f, std::forward<Args>(args)...));
  } catch (...) {
    // Writing a log line never fails the caller.
  }
}

inline bool trace_enabled() { return common::log::enabled(common::log::Level::Trace); }

}  // namespace media_metadata::detail

#define MM_TRACE(target, ...) ::media_metadata::detail::log_at(common::log::Level::Trace, target, __VA_ARGS__)
#define MM_DEBUG(target, ...) ::media_metadata::detail::log_at(common::log::Level::Debug, target, __VA_ARGS__)
#define MM_WARN(target, ...) ::media_metadata::detail::log_at(common::log::Level::Warn, target, __VA_ARGS__)
