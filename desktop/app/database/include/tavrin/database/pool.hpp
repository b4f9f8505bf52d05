// The application database as the modules reach it: the pool start-up placed under management.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::database {

// The text of a command that runs before start-up placed the pool under management: the one failure
// for "the database is not ready" wherever it is met.
inline constexpr std::string_view kPoolNotInitialized = "SqlitePool state not initialized";

// The managed pool, or the failure of its absence: kPoolNotInitialized made the caller's own failure by
// `fail` (given the text: its kind, and a context before it where the command's messages have one), e.g.
//   managed_pool(app, [](std::string text) { return Error::resolve("列出调色库失败: " + text); })
template <class Fail>
  requires std::invocable<Fail&, std::string>
auto managed_pool(const shell::App& app, Fail&& fail)
    -> common::Expected<sql::Pool, std::decay_t<std::invoke_result_t<Fail&, std::string>>> {
  if (auto p = app.state<sql::Pool>()) return *p;
  return std::unexpected(fail(std::string(kPoolNotInitialized)));
}

// The same failing with the text alone, as the database commands do.
inline common::Expected<sql::Pool, std::string> managed_pool(const shell::App& app) {
  return managed_pool(app, [](std::string text) { return text; });
}

}  // namespace tavrin_app_lib::database
