// Calls through the trampolines of lazy_link_library(): the program links them instead of the tests'
// library (test_library.cpp), which its first call loads. Each test runs in a process of its own (a
// death test's child: the program started again for that test alone), where nothing is loaded yet.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>
#include <vector>

#include "lazy_link/library.hpp"
#include "test_library.hpp"

namespace lazy_link_test {

namespace {

constexpr const char* kSoname = "liblazy_link_test_library.so.1";

bool loaded() {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

// Every function with arguments of its own (`k` varies them), its result checked; false, with the
// reason on standard error, when one differs.
bool calls_pass_their_arguments(long k) {
  bool ok = true;
  auto expect = [&](bool same, const char* what) {
    if (!same) std::fprintf(stderr, "call %ld: wrong %s\n", k, what);
    ok = ok && same;
  };
  expect(lazy_link_test_integers(1 + k, 2, 3, 4, 5, 6, 7, 8) == 87654321 + k, "integers");
  const double floats = lazy_link_test_floats(1, 2, 3, 4, static_cast<int>(k), 5, 6, 7, 8, 9.5);
  expect(floats == 1 + 4 + 12 + 32 + 80 + 192 + 448 + 1024 + 2432 + 512.0 * static_cast<double>(k), "floats");
  char text[64];
  const int n = lazy_link_test_format(text, sizeof text, "%ld %.2f %s %.1f", k, 2.5, "x", -0.5);
  char want[64];
  std::snprintf(want, sizeof want, "%ld %.2f %s %.1f", k, 2.5, "x", -0.5);
  expect(n == static_cast<int>(std::strlen(want)) && std::strcmp(text, want) == 0, "formatted text");
  const LazyLinkTestBig big = lazy_link_test_big(k);
  expect(big.values[0] == k && big.values[1] == k + 1 && big.values[2] == k + 2 && big.values[3] == k + 3,
         "structure returned");
  return ok;
}

TEST(LazyLink, TheFirstCallLoadsTheLibraryAndEveryCallPassesItsArgumentsUntouched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (loaded()) {
          std::fprintf(stderr, "loaded before its first call\n");
          std::_Exit(2);
        }
        // Eight threads make their first calls at once, then each calls again through the filled slots.
        std::atomic<bool> go{false};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (long t = 0; t < 8; ++t)
          threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 2; ++round)
              if (!calls_pass_their_arguments(t * 10 + round)) ++failed;
          });
        go = true;
        for (auto& t : threads) t.join();
        if (!loaded()) std::fprintf(stderr, "not loaded after the calls\n");
        std::_Exit(failed == 0 && loaded() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A library that cannot be loaded, and a function the library lacks: the process ends with status 1 and
// a line that names the library, its soname and its package (and the function), not by a signal.
TEST(LazyLink, AMissingLibraryOrFunctionEndsTheProcessWithStatus1AndTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lazy_link_test_absent(), ::testing::ExitedWithCode(1),
              "cannot load the missing library \\(liblazy_link_test_missing\\.so\\.1, package lazy-link-missing\\): "
              ".*liblazy_link_test_missing\\.so\\.1");
  EXPECT_EXIT(lazy_link_test_not_exported(), ::testing::ExitedWithCode(1),
              "cannot find lazy_link_test_not_exported in the test library \\(liblazy_link_test_library\\.so\\.1, "
              "package lazy-link-tests\\)");
}

// The trampolines were written from a newer build of the library, whose default version of
// lazy_link_test_version is the first; the library loaded has since made a second one its default. The
// call binds the version built against, as a link would.
TEST(LazyLink, AFunctionIsBoundToTheVersionTheProgramWasBuiltAgainst) {
  EXPECT_EQ(lazy_link_test_version(), 1);
}

// Loading every library at once tells the first that cannot serve and lets the process go on; a first
// call that cannot go on hands its line to the program's hook before the process ends.
TEST(LazyLink, LoadingAllAtOnceTellsTheFirstFailureAndTheHookHearsTheLastLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char line[512] = "";
        const bool all = lazy_link::load_all(line, sizeof line);
        std::fprintf(stderr, "all=%d [%s]\n", all, line);
        lazy_link::set_failure_hook([](const char* text) noexcept {
          char heard[1200];
          const int n = std::snprintf(heard, sizeof heard, "hook heard [%s]\n", text);
          if (n > 0) (void)!::write(2, heard, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof heard - 1));
        });
        lazy_link_test_absent();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "all=0 \\[cannot find lazy_link_test_not_exported in the test library \\(liblazy_link_test_library\\.so\\.1, "
      "package lazy-link-tests\\): .*lazy_link_test_not_exported.*\\]\n"
      "(.|\n)*hook heard \\[[^ ]+: cannot load the missing library \\(liblazy_link_test_missing\\.so\\.1");
}

}  // namespace

}  // namespace lazy_link_test
