#pragma once
// Helpers shared by the live commands.

#include <common/thread_pool.hpp>

#include <utility>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "resolve_client/error.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::resolve::detail {

inline constexpr const char* kTarget = "tavrin_app_lib::resolve";

// Starts `f` on the blocking pool; the caller joins it. Calls started together this way each use
// their own Bridge connection. A call no worker has taken yet runs on the joining thread, so a
// command on a full blocking pool never waits for work that cannot start; a join that does wait is
// checked like every other wait (never on a command-pool thread).
template <class F>
auto start_call(F f) -> common::Forked<std::invoke_result_t<F>> {
  return common::fork_blocking(std::move(f));
}

inline error::Error resolve_text(std::string_view what, const resolve_client::error::Error& e) {
  return error::Error::resolve(fmt::format("{}: {}", what, e.display()));
}

// resolve_text as the conversion of TAVRIN_TRY_MAP; `what` is a literal.
inline auto resolve_text(std::string_view what) {
  return [what](const resolve_client::error::Error& e) { return resolve_text(what, e); };
}

}  // namespace tavrin_app_lib::resolve::detail
