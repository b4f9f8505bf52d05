#include "common/shared_library.hpp"

#include <gtest/gtest.h>

#include <string>

// A function no library exports, for a table whose library lacks one.
extern "C" void tavrin_shared_library_test_absent();

namespace {

#define ABSENT_FUNCTIONS(X) X(strlen) X(tavrin_shared_library_test_absent)
TAVRIN_LAZY_API(LacksOne, "libc.so.6", "libc6", ABSENT_FUNCTIONS)
#define PRESENT_FUNCTIONS(X) X(strlen)
TAVRIN_LAZY_API(Missing, "libtavrin-never-installed.so.9", "tavrin-never-installed", PRESENT_FUNCTIONS)

// The caller is told the library, the package that holds it and the loader's own reason.
TEST(SharedLibrary, ErrorNamesTheLibraryThePackageAndTheReason) {
  const Missing& missing = Missing::get();
  EXPECT_FALSE(missing.complete);
  EXPECT_EQ(missing.error,
            "cannot load libtavrin-never-installed.so.9 (package tavrin-never-installed): "
            "libtavrin-never-installed.so.9: cannot open shared object file: No such file or directory");

  const LacksOne& lacks = LacksOne::get();
  EXPECT_FALSE(lacks.complete);
  EXPECT_NE(lacks.strlen, nullptr);
  EXPECT_EQ(lacks.error, "cannot find tavrin_shared_library_test_absent in libc.so.6 (package libc6)");

  common::SharedLibrary libc("libc.so.6", "libc6");
  EXPECT_TRUE(libc.load());
  EXPECT_EQ(libc.error(), "");
  EXPECT_EQ(libc.package(), "libc6");
}

}  // namespace
