// The system libraries that the program loads when a command first calls them (OpenSSL, SQLite, zlib
// and the others that read outside input): a library of that name that is no library (a decoy folder
// of the test's own, first on LD_LIBRARY_PATH) ends the command that needs it with a line that names
// the library and a failing exit status, never by a signal, and a command that needs none of them
// does not notice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "test_support/support.hpp"

namespace system_libraries_process_test {

namespace {

namespace fs = std::filesystem;
using test_support::quote_path;

// The sonames that the program loads on their first call.
constexpr const char* kLoadedOnFirstCall[] = {"libssl.so.3",       "libcrypto.so.3", "libsqlite3.so.0", "libwebp.so.7",
                                        "libz.so.1",         "libzstd.so.1",   "libbrotlidec.so.1", "libcares.so.2",
                                        "libsodium.so.23",   "libopus.so.0",   "libstb.so.0"};

class SystemLibraries : public ::testing::Test {
 protected:
  test_support::TempDir home{"tavrin-libs-home"};
  test_support::TempDir decoy{"tavrin-libs-decoy"};

  // `tavrin ARGS` with the decoy folder first on the library path: its output (standard error too)
  // and then "status=N".
  std::string tavrin(const std::string& args) {
    const std::string seconds = std::to_string(test_support::time_limit().count() / 2);
    return test_support::run_shell("cd " + quote_path(home.path()) + " && " + test_support::isolated_env(home.path()) +
                                   "LD_LIBRARY_PATH=" + quote_path(decoy.path()) + " timeout -k 5 " + seconds +
                                   " " + test_support::shell_quote(TAVRIN_BIN) + " " + args + " 2>&1; echo \"status=$?\"")
        .out;
  }
};

// Where the program loads them on their first call (the shipped form), a command that needs one ends
// with exit status 1; where it links them (a sanitizer build), the loader refuses every command (127).
// Past 128: a signal.
constexpr bool kOnFirstCallForm = TAVRIN_SYSTEM_LIBS_ON_FIRST_CALL;
constexpr const char* kRefused = kOnFirstCallForm ? "status=1\n" : "status=127\n";

TEST_F(SystemLibraries, ALibraryThatCannotBeLoadedEndsTheCommandThatNeedsItWithAnExitStatusAndAReason) {
  struct Case {
    const char* soname;
    const char* command;
    const char* reason;  // besides the soname, in the shipped form
  };
  const Case cases[] = {
      // A WebSocket endpoint over TLS makes its TLS context first: OpenSSL's first call, before any
      // connection (port 1 of the loopback, where nothing answers anyway).
      {"libssl.so.3", "invoke asr_test_sherpa_endpoint '{\"endpoint\":\"wss://127.0.0.1:1/\"}'", "Debian's OpenSSL"},
      // The application database, opened and migrated for its ledger.
      {"libsqlite3.so.0", "invoke db_get_migration_info", "cannot load Debian's SQLite (libsqlite3.so.0, package libsqlite3-0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    test_support::write_file(decoy.path() / c.soname, "not a shared library\n");
    const std::string out = tavrin(c.command);
    EXPECT_NE(out.find(kRefused), std::string::npos) << out;
    EXPECT_NE(out.find(c.soname), std::string::npos) << out;
    if (kOnFirstCallForm) {
      EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    }
    fs::remove(decoy.path() / c.soname);
  }
}

// A command that uses none of them: a small clip's metadata, with every one of them a decoy. Where the
// program links them, the loader refuses every command, so there is nothing to show.
TEST_F(SystemLibraries, ACommandThatNeedsNoneOfThemLoadsNone) {
  if (!kOnFirstCallForm) GTEST_SKIP() << "this build links the system libraries";
  const fs::path clip = home.path() / "clip.mxf";
  ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                                    "-t 1 -c:v mpeg2video -timecode 01:00:00:00 " + quote_path(clip))
                .status,
            0);
  for (const char* soname : kLoadedOnFirstCall) test_support::write_file(decoy.path() / soname, "not a shared library\n");
  EXPECT_NE(tavrin("--version").find("status=0\n"), std::string::npos);
  const std::string out = tavrin("invoke get_media_metadata " + test_support::shell_quote(nlohmann::json{{"p", clip.string()}}.dump()));
  EXPECT_NE(out.find("status=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("01:00:00:00"), std::string::npos) << out;
}

}  // namespace

}  // namespace system_libraries_process_test
