// The tests' library: loaded by lazy_link_tests on its first call, never linked.
#include "test_library.hpp"

#include <cstdarg>
#include <cstdio>

extern "C" {

__attribute__((visibility("default"))) long lazy_link_test_integers(long a, long b, long c, long d, long e, long f,
                                                                     long g, long h) {
  return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f + 1000000 * g + 10000000 * h;
}

__attribute__((visibility("default"))) double lazy_link_test_floats(double a, double b, double c, double d, int n,
                                                                    double e, double f, double g, double h, double i) {
  return a + 2 * b + 4 * c + 8 * d + 16 * e + 32 * f + 64 * g + 128 * h + 256 * i + 512.0 * n;
}

__attribute__((visibility("default"))) int lazy_link_test_format(char* out, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out, size, format, args);
  va_end(args);
  return n;
}

__attribute__((visibility("default"))) LazyLinkTestBig lazy_link_test_big(long first) {
  return LazyLinkTestBig{{first, first + 1, first + 2, first + 3}};
}
}

// lazy_link_test_version: 1 as the trampolines were built against it; the library the tests load has
// since made a second version its default (2), which a look-up of the bare name would take.
#ifdef LAZY_LINK_TEST_BUILT_AGAINST
#define LAZY_LINK_TEST_VERSION_1 "lazy_link_test_version@@LAZY_LINK_TEST_1"
#else
#define LAZY_LINK_TEST_VERSION_1 "lazy_link_test_version@LAZY_LINK_TEST_1"
#endif
extern "C" __attribute__((visibility("default"), symver(LAZY_LINK_TEST_VERSION_1))) int lazy_link_test_version_1() {
  return 1;
}
#ifdef LAZY_LINK_TEST_BUILT_AGAINST
// The newer library has a function the one the tests load does not.
extern "C" __attribute__((visibility("default"))) int lazy_link_test_not_exported() { return 0; }
#else
extern "C" __attribute__((visibility("default"), symver("lazy_link_test_version@@LAZY_LINK_TEST_2"))) int
lazy_link_test_version_2() {
  return 2;
}
#endif
