// The system libraries that the program loads when a command first calls them (OpenSSL, SQLite, zlib
// and the others that read outside input): a library of that name that is no library (a decoy folder
// of the test's own, first on LD_LIBRARY_PATH, or an empty file mounted over the real one in a private
// mount namespace) ends the command that needs it with a line that names the library and a failing
// exit status, never by a signal, and in the log too; a running instance meets it at its start, before
// it leaves anything behind; a command that needs none of them does not notice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "media_test/tiff_builder.hpp"
#include "test_support/support.hpp"

namespace system_libraries_process_test {

namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;

// The sonames that the program loads on their first call.
constexpr const char* kLoadedOnFirstCall[] = {"libssl.so.3",       "libcrypto.so.3", "libsqlite3.so.0", "libwebp.so.7",
                                        "libz.so.1",         "libzstd.so.1",   "libbrotlidec.so.1", "libcares.so.2",
                                        "libsodium.so.23",   "libopus.so.0",   "libstb.so.0",
                                        "libjpeg.so.62",     "libpng16.so.16"};

class SystemLibraries : public ::testing::Test {
 protected:
  test_support::TempDir home{"tavrin-libs-home"};
  test_support::TempDir decoy{"tavrin-libs-decoy"};

  // `tavrin ARGS` with the decoy folder first on the library path: its output (standard error too)
  // and then "status=N".
  std::string tavrin(const std::string& args, const std::string& env = "") {
    const std::string seconds = std::to_string(test_support::time_limit().count() / 2);
    return test_support::run_shell("cd " + shell_quote(home.path()) + " && " + test_support::isolated_env(home.path()) + env +
                                   "LD_LIBRARY_PATH=" + shell_quote(decoy.path()) + " timeout -k 5 " + seconds +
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

// The picture decoders: a JPEG preview of a DNG for `thumbnail_probe` (libjpeg-turbo) and a theme's PNG
// icon for a listing (libpng), each loaded by the command that first meets such a picture.
TEST_F(SystemLibraries, APictureDecoderThatCannotBeLoadedEndsTheCommandThatMeetsAPicture) {
  const fs::path jpeg = home.path() / "preview.jpg", icons = home.path() / "themes" / "icons" / "hicolor" / "128x128" / "mimetypes";
  fs::create_directories(icons);
  for (const auto& [args, file] : {std::pair{"testsrc=size=64x48 -frames:v 1", jpeg},
                                   std::pair{"testsrc=size=128x128 -frames:v 1 -pix_fmt rgba", icons / "text-x-generic.png"}}) {
    auto made = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i " + std::string(args) + " " + shell_quote(file) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
  }
  fs::copy_file(icons / "text-x-generic.png", icons / "text-plain.png");
  // A DNG whose only picture is its JPEG preview (no raw plane).
  const auto preview = test_support::read_bytes(jpeg);
  mm_test::tiff::Builder b;
  auto i0 = b.add_ifd(), pv = b.add_ifd();
  b.entry(i0, 254, b.longs({0})).entry(i0, 271, b.ascii("Canon"));
  b.entry(pv, 254, b.longs({1}))
      .entry(pv, 256, b.longs({64}))
      .entry(pv, 257, b.longs({48}))
      .entry(pv, 259, b.shorts({7}))
      .entry(pv, 262, b.shorts({6}));
  b.blocks(pv, 273, 279, {b.add_block(preview)});
  b.pointer(i0, 330, {pv});
  const auto dng = b.build();
  const fs::path dng_file = home.path() / "footage" / "A001.dng";
  fs::create_directories(dng_file.parent_path());
  test_support::write_file(dng_file, std::string_view(reinterpret_cast<const char*>(dng.data()), dng.size()));
  test_support::write_file(home.path() / "listing" / "a.txt", "text\n");
  const std::string themes = "XDG_DATA_DIRS=" + shell_quote(home.path() / "themes") + " ";
  struct Case {
    const char* soname;
    std::string command;
    const char* reason;  // in the shipped form
    const char* done;    // what the command answers with the library there
  };
  const Case cases[] = {
      {"libjpeg.so.62", "invoke thumbnail_probe " + test_support::shell_quote(nlohmann::json{{"filePath", dng_file.string()}}.dump()),
       "cannot load Debian's libjpeg-turbo (libjpeg.so.62, package libjpeg62-turbo)", R"({"path":")"},
      {"libpng16.so.16",
       "invoke list_directory_items_with_metadata " +
           test_support::shell_quote(nlohmann::json{{"p", (home.path() / "listing").string()}}.dump()),
       "cannot load Debian's libpng (libpng16.so.16, package libpng16-16)", R"("iconPath":"data:image/webp;base64,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    test_support::write_file(decoy.path() / c.soname, "not a shared library\n");
    const std::string out = tavrin(c.command, themes);
    EXPECT_NE(out.find(kRefused), std::string::npos) << out;
    EXPECT_NE(out.find(c.soname), std::string::npos) << out;
    if (kOnFirstCallForm) {
      EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    }
    fs::remove(decoy.path() / c.soname);
    // With the library back, the same command has its picture (none was kept of the refused one).
    const std::string done = tavrin(c.command, themes);
    EXPECT_NE(done.find("status=0\n"), std::string::npos) << done;
    EXPECT_NE(done.find(c.done), std::string::npos) << done;
  }
}

// The log of the instance or command run in `home`.
std::string log_of(const fs::path& home) {
  std::error_code ec;
  const fs::path file = home / ".local/state/app.tavrin.desktop/logs/Tavrin.log";
  return fs::exists(file, ec) ? test_support::read_file(file) : std::string();
}

// What a start that ended left of an instance: its lock and sockets in the runtime folder, the sockets
// shared with Resolve (nothing, when all is well).
std::vector<std::string> left_behind(const fs::path& home) {
  const fs::path sockets = test_support::sockets_of(home);
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(sockets / "run", ec))
    if (!e.is_directory()) out.push_back(e.path().string());
  for (const char* name : {"app.sock", "bridge.sock"})
    if (fs::exists(fs::symlink_status(sockets / name, ec))) out.push_back((sockets / name).string());
  return out;
}

struct HiddenCase {
  const char* soname;
  const char* line;  // the line of a start or command that cannot load it
};
const HiddenCase kHidden[] = {
    {"libssl.so.3", "tavrin: cannot load Debian's OpenSSL (libssl.so.3, package libssl3): "},
    {"libsqlite3.so.0", "tavrin: cannot load Debian's SQLite (libsqlite3.so.0, package libsqlite3-0): "},
    {"libbrotlidec.so.1", "tavrin: cannot load Debian's brotli (libbrotlidec.so.1, package libbrotli1): "},
};

// A running instance loads them all as it starts: one that cannot be loaded ends the start there, with
// the line on standard error and in the log, before a socket, a lock or a thread, never later in the
// middle of its work.
TEST_F(SystemLibraries, ALibraryThatCannotBeLoadedEndsTheStartOfAnInstanceAndIsTold) {
  if (!kOnFirstCallForm) GTEST_SKIP() << "this build links the system libraries";
  for (const auto& c : kHidden) {
    SCOPED_TRACE(c.soname);
    test_support::write_file(decoy.path() / c.soname, "not a shared library\n");
    const std::string out = tavrin("run --browser");
    EXPECT_NE(out.find("status=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(log_of(home.path()).find(std::string("[ERROR][tavrin_app_lib::libraries] ") + c.line), std::string::npos)
        << log_of(home.path());
    EXPECT_EQ(left_behind(home.path()), std::vector<std::string>{});
    fs::remove(decoy.path() / c.soname);
  }
}

// `tavrin invoke` loads on first use, as before, and its last line reaches the log too, written from
// the thread that made the call.
TEST_F(SystemLibraries, ACommandThatCannotLoadItsLibraryWritesTheLineToTheLog) {
  if (!kOnFirstCallForm) GTEST_SKIP() << "this build links the system libraries";
  test_support::write_file(decoy.path() / "libsqlite3.so.0", "not a shared library\n");
  const std::string out = tavrin("invoke db_get_migration_info");
  EXPECT_NE(out.find("status=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(kHidden[1].line), std::string::npos) << out;
  const std::string log = log_of(home.path());
  EXPECT_NE(log.find(std::string("[ERROR][tavrin_app_lib::libraries] ") + kHidden[1].line), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n")) << log;
}

// The same with the system's own file hidden, as a removed package leaves it: an empty file mounted
// over it in a mount namespace of the test's own (root only; elsewhere skipped).
TEST_F(SystemLibraries, ALibraryHiddenFromTheSystemIsToldByAnInstanceAndByACommand) {
  if (!kOnFirstCallForm) GTEST_SKIP() << "this build links the system libraries";
  if (test_support::run_shell("unshare -m true 2>&1").status != 0)
    GTEST_SKIP() << "no private mount namespace here (unshare -m needs root)";
  const std::string library = test_support::run_shell("ldconfig -p | awk '$1 == \"libsqlite3.so.0\" && /x86-64/ {print $NF; exit}'").out;
  ASSERT_FALSE(library.empty());
  const fs::path empty = decoy.path() / "empty";
  test_support::write_file(empty, "");
  const std::string seconds = std::to_string(test_support::time_limit().count() / 2);
  auto hidden = [&](const std::string& args) {
    return test_support::run_shell(
               "cd " + shell_quote(home.path()) + " && unshare -m sh -c " +
               test_support::shell_quote("mount --make-rprivate / && mount --bind " + shell_quote(empty) + " " +
                                         test_support::shell_quote(library.substr(0, library.find('\n'))) + " && " +
                                         test_support::isolated_env(home.path()) + " timeout -k 5 " + seconds + " " +
                                         test_support::shell_quote(TAVRIN_BIN) + " " + args) +
               " 2>&1; echo \"status=$?\"")
        .out;
  };
  for (const char* args : {"run --browser", "invoke db_get_migration_info"}) {
    SCOPED_TRACE(args);
    fs::remove(home.path() / ".local/state/app.tavrin.desktop/logs/Tavrin.log");
    const std::string out = hidden(args);
    EXPECT_NE(out.find("status=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kHidden[1].line), std::string::npos) << out;
    EXPECT_NE(log_of(home.path()).find(kHidden[1].line), std::string::npos) << log_of(home.path());
    EXPECT_EQ(left_behind(home.path()), std::vector<std::string>{});
  }
}

// A library that cannot load because a library under it cannot (the window form's WebKitGTK, with
// libsecret a decoy) is told with the one the loader names and its package, not only with its own,
// which is installed. The start goes on in the browser form, and says so in the log.
TEST_F(SystemLibraries, ALibraryMissingUnderAnotherIsToldWithItsOwnPackage) {
  if (!kOnFirstCallForm) GTEST_SKIP() << "this build links the system libraries";
  test_support::write_file(decoy.path() / "libsecret-1.so.0", "not a shared library\n");
  auto instance = test_support::start_instance(
      "cd " + shell_quote(home.path()) + " && " + test_support::isolated_env(home.path()) + "DISPLAY=:77 WAYLAND_DISPLAY= LD_LIBRARY_PATH=" +
      shell_quote(decoy.path()) + " sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run") +
      " 2>&1");
  ASSERT_TRUE(instance.failure.empty()) << instance.failure;
  const std::string line = "[Window] No desktop windows (cannot load libwebkit2gtk-4.1.so.0 (package libwebkit2gtk-4.1-0): "
                           "it needs libsecret-1.so.0 (package libsecret-1-0), which cannot be loaded: ";
  EXPECT_TRUE(test_support::wait_until([&] { return log_of(home.path()).find(line) != std::string::npos; })) << log_of(home.path());
  test_support::kill_instance(instance.pid, instance.out);
}

// A command that uses none of them: a small clip's metadata, with every one of them a decoy. Where the
// program links them, the loader refuses every command, so there is nothing to show.
TEST_F(SystemLibraries, ACommandThatNeedsNoneOfThemLoadsNone) {
  if (!kOnFirstCallForm) GTEST_SKIP() << "this build links the system libraries";
  const fs::path clip = home.path() / "clip.mxf";
  ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                                    "-t 1 -c:v mpeg2video -timecode 01:00:00:00 " + shell_quote(clip))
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
