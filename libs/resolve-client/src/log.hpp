#pragma once
// Logging of the Resolve client library through the process-wide logger.
#include <common/log.hpp>

#define RC_LOG(lvl, target, ...) ::common::log::lvl(target, __VA_ARGS__)

namespace resolve_client::log {
inline bool trace_enabled() { return ::common::log::enabled(::common::log::Level::Trace); }
}  // namespace resolve_client::log
