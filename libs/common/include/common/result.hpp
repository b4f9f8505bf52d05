// Results that must be checked, and early return on failure, the same everywhere.
//
// `common::Expected<T, E>` is `std::expected<T, E>` marked [[nodiscard]]: a call whose result is
// dropped does not compile (warnings are errors), so functions returning it need no [[nodiscard]] of
// their own. It converts both ways with `std::expected` and takes `std::unexpected` and values as
// `std::expected` does. Each subsystem's `Result<T>` names it with the subsystem's error.
//
//   Result<Config> load() {
//     auto text = TAVRIN_TRY(read_file(path));          // value of the expected, or return its error
//     TAVRIN_TRY_VOID(check(text));                      // when the value is not needed
//     auto cfg = TAVRIN_TRY_MAP(parse(text), to_error);  // convert the error on the way out
//     TAVRIN_TRY_VOID_MAP(store(cfg), to_error);
//     ...
//   }
//
// The error is returned as `std::unexpected(error)`, so it converts to the caller's error type when
// that type is constructible from it; where it is not, the _MAP forms take the conversion. An lvalue
// operand is copied from, a temporary moved from. The macros use a GNU statement expression (g++ and
// clang).
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace common {

namespace detail {
template <class T, class E>
std::true_type expected_base(const std::expected<T, E>*);
std::false_type expected_base(...);
template <class U>
inline constexpr bool is_expected_v = decltype(expected_base(static_cast<const U*>(nullptr)))::value;
template <class U>
inline constexpr bool is_unexpected_v = false;
template <class G>
inline constexpr bool is_unexpected_v<std::unexpected<G>> = true;
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;

  constexpr Expected() = default;
  constexpr Expected(const Expected&) = default;
  constexpr Expected(Expected&&) = default;
  constexpr Expected& operator=(const Expected&) = default;
  constexpr Expected& operator=(Expected&&) = default;

  // From the plain form, as other code builds it.
  constexpr Expected(const Base& b) : Base(b) {}
  constexpr Expected(Base&& b) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(b)) {}

  // Comparisons as std::expected's, taking this type exactly so that none is ambiguous with the
  // base's (a value compares with the held value, an unexpected with the held error).
  template <class U, class G>
  friend constexpr bool operator==(const Expected& x, const Expected<U, G>& y) {
    return static_cast<const Base&>(x) == static_cast<const std::expected<U, G>&>(y);
  }
  template <class U, class G>
  friend constexpr bool operator==(const Expected& x, const std::expected<U, G>& y) {
    return static_cast<const Base&>(x) == y;
  }
  template <class G>
  friend constexpr bool operator==(const Expected& x, const std::unexpected<G>& e) {
    return static_cast<const Base&>(x) == e;
  }
  template <class U>
    requires(!detail::is_expected_v<U> && !detail::is_unexpected_v<U>)
  friend constexpr bool operator==(const Expected& x, const U& v) {
    return static_cast<const Base&>(x) == v;
  }
};

}  // namespace common

#define TAVRIN_TRY_FWD_(r) static_cast<decltype(r)&&>(r)

#define TAVRIN_TRY(...)                                                                       \
  __extension__({                                                                             \
    auto&& tavrin_try_r_ = (__VA_ARGS__);                                                     \
    if (!tavrin_try_r_) return std::unexpected(TAVRIN_TRY_FWD_(tavrin_try_r_).error());       \
    TAVRIN_TRY_FWD_(tavrin_try_r_).value();                                                   \
  })

#define TAVRIN_TRY_VOID(...)                                                                  \
  do {                                                                                        \
    auto&& tavrin_try_r_ = (__VA_ARGS__);                                                     \
    if (!tavrin_try_r_) return std::unexpected(TAVRIN_TRY_FWD_(tavrin_try_r_).error());       \
  } while (false)

#define TAVRIN_TRY_MAP(expr, convert)                                                         \
  __extension__({                                                                             \
    auto&& tavrin_try_r_ = (expr);                                                            \
    if (!tavrin_try_r_) return std::unexpected((convert)(TAVRIN_TRY_FWD_(tavrin_try_r_).error())); \
    TAVRIN_TRY_FWD_(tavrin_try_r_).value();                                                   \
  })

#define TAVRIN_TRY_VOID_MAP(expr, convert)                                                    \
  do {                                                                                        \
    auto&& tavrin_try_r_ = (expr);                                                            \
    if (!tavrin_try_r_) return std::unexpected((convert)(TAVRIN_TRY_FWD_(tavrin_try_r_).error())); \
  } while (false)
