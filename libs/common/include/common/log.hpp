// One logger for every module. A record has a level, a target (the module path of the code that
// writes it, e.g. "tavrin_app_lib::exit_blocker") and a message. The application installs the sink
// (its log file); until then records at warning level and above go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level l);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty sink restores the default. Thread-safe; returns once no other thread is
// still writing through the old sink, so that what it refers to may go then.
void set_sink(Sink sink);
void set_level(Level min_level);
bool enabled(Level l);
void write(Level l, std::string_view target, std::string_view message);

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Trace)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace common::log
