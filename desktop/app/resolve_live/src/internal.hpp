#pragma once
// Helpers shared by the live commands.

#include <common/thread_pool.hpp>

#include <future>
#include <memory>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "resolve_client/error.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::resolve::detail {

inline constexpr const char* kTarget = "tavrin_app_lib::resolve";

// Starts `f` on the blocking pool; the caller waits on the future. Calls started together this way
// each use their own Bridge connection.
template <class F>
auto start_call(F f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto fut = task->get_future();
  common::post_blocking([task] { (*task)(); });
  return fut;
}

inline error::Error resolve_text(std::string_view what, const resolve_client::error::Error& e) {
  return error::Error::resolve(fmt::format("{}: {}", what, e.display()));
}

}  // namespace tavrin_app_lib::resolve::detail
