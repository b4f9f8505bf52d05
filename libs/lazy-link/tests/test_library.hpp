// The functions of the tests' library (test_library.cpp), which lazy_link_tests reaches only through
// trampolines. Each result depends on every argument and on its place, so that an argument lost,
// changed or moved by the first call shows.
#pragma once

#include <cstddef>

extern "C" {

struct LazyLinkTestBig {
  long values[4];
};

// Six arguments in registers and two on the stack.
long lazy_link_test_integers(long a, long b, long c, long d, long e, long f, long g, long h);
// Eight in the vector registers, a ninth on the stack, and an integer among them.
double lazy_link_test_floats(double a, double b, double c, double d, int n, double e, double f, double g, double h,
                             double i);
// Variadic: the caller's count of vector registers in %al.
int lazy_link_test_format(char* out, std::size_t size, const char* format, ...);
// Returned through memory the caller gives (a hidden first argument).
LazyLinkTestBig lazy_link_test_big(long first);

// 1 in the version the trampolines were built against; the loaded library's default gives 2.
int lazy_link_test_version(void);
// In the library the trampolines were built against, not in the one the tests load.
int lazy_link_test_not_exported(void);
// The one function of a library that does not exist.
int lazy_link_test_absent(void);
}
