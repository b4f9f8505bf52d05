// Log lines of the database module, under its module path.
#pragma once

#include "common/log.hpp"

#include <utility>

namespace tavrin_app_lib::sql::log {

inline constexpr std::string_view kTarget = "tavrin_app_lib::database::recovery";

template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  common::log::info(kTarget, f, std::forward<A>(a)...);
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) {
  common::log::warn(kTarget, f, std::forward<A>(a)...);
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  common::log::error(kTarget, f, std::forward<A>(a)...);
}

}  // namespace tavrin_app_lib::sql::log
