// The application database as the modules reach it: the pool start-up placed under management.
#pragma once

#include <expected>
#include <utility>

#include "common/result.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::database {

// The managed pool, or `error` when there is none yet (a command that runs before start-up placed it).
template <class E>
common::Expected<sql::Pool, E> pool_or(const shell::App& app, E error) {
  if (auto p = app.state<sql::Pool>()) return *p;
  return std::unexpected(std::move(error));
}

}  // namespace tavrin_app_lib::database
