// Invariants the code relies on, stated where a broken one would otherwise show up far away (a read past
// a buffer, a pool handing out a connection twice, locks taken in two orders). Checked in debug builds and
// in the sanitizer build: a broken one ends the process with its place and condition. In release builds
// the condition is not evaluated.
//
//   TAVRIN_ASSERT(off + k <= buf_len_, "a buffered read stays inside the buffer");
#pragma once

#if !defined(NDEBUG) || defined(TAVRIN_ASSERTIONS)
// Set where the invariants are checked, for checks that need more than one condition (the lock order,
// common/ranked_mutex.hpp).
#define TAVRIN_CHECKING_INVARIANTS 1
#include <cstdio>
#include <cstdlib>

namespace common::detail {
[[noreturn]] inline void assert_failed(const char* condition, const char* why, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", file, line, why, condition);
  std::abort();
}
}  // namespace common::detail

#define TAVRIN_ASSERT(condition, why) \
  ((condition) ? static_cast<void>(0) : ::common::detail::assert_failed(#condition, why, __FILE__, __LINE__))
#else
#define TAVRIN_CHECKING_INVARIANTS 0
#define TAVRIN_ASSERT(condition, why) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif
