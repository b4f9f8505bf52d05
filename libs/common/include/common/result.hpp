// Early return on failure, the same everywhere.
//
//   std::expected<Config, Error> load() {
//     auto text = TAVRIN_TRY(read_file(path));          // value of the expected, or return its error
//     TAVRIN_TRY_VOID(check(text));                      // for std::expected<void, E>
//     auto cfg = TAVRIN_TRY_MAP(parse(text), to_error);  // convert the error on the way out
//     ...
//   }
//
// The error is returned as `std::unexpected(error)`, so it converts to the caller's error type when
// that type is constructible from it. The macros use a GNU statement expression (g++ and clang).
#pragma once

#include <expected>
#include <utility>

#define TAVRIN_TRY(...)                                                  \
  __extension__({                                                        \
    auto&& tavrin_try_r_ = (__VA_ARGS__);                                \
    if (!tavrin_try_r_) return std::unexpected(std::move(tavrin_try_r_).error()); \
    std::move(tavrin_try_r_).value();                                    \
  })

#define TAVRIN_TRY_VOID(...)                                             \
  do {                                                                   \
    auto&& tavrin_try_r_ = (__VA_ARGS__);                                \
    if (!tavrin_try_r_) return std::unexpected(std::move(tavrin_try_r_).error()); \
  } while (false)

#define TAVRIN_TRY_MAP(expr, convert)                                    \
  __extension__({                                                        \
    auto&& tavrin_try_r_ = (expr);                                       \
    if (!tavrin_try_r_) return std::unexpected((convert)(std::move(tavrin_try_r_).error())); \
    std::move(tavrin_try_r_).value();                                    \
  })
