/*
 * Checks how Resolve's folders are located, how its config files are parsed, and how asset
 * folders, font styles, colours and Lua strings are worked out. The Env tests write small files
 * under a temporary HOME, point environment variables at them and then call the library, which
 * sees a variable changed in the middle of a test. The environment belongs to the whole process,
 * so these tests must not run side by side in threads of one process. The DbList, Fonts and
 * TextHelpers tests need no such setup.
 */
#include <gtest/gtest.h>

#include <common/record.hpp>
#include <fstream>

#include "resolve_client/assets.hpp"
#include "resolve_client/config.hpp"
#include "resolve_client/paths.hpp"
#include "resolve_client/textplus.hpp"
#include "test_support/support.hpp"

using namespace resolve_client;
namespace fs = std::filesystem;

namespace {

// A private HOME and a clean set of Resolve variables for one test.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // Only variables that were set are remembered; one that was unset stays out of saved_ and so
      // ends up unset again after the test.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    home_ = test_support::new_temp_dir("tvp");
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // Clears everything first, because a test may have set a variable that has no old value to
    // overwrite it.
    for (const char* v : kVars) ::unsetenv(v);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(home_);
  }
  // Replaces the whole file and creates missing parent folders. Binary mode keeps bytes such as
  // \r\n and \xff as given, and the temporary stream closes at the end of the statement, so a
  // reader called next sees the full text.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Creates the folder and redirects the config lookup to it; call it before any reader, or the
  // lookup falls back to the folders under HOME.
  fs::path config_dir() {
    auto d = home_ / "cfg";
    fs::create_directories(d);
    ::setenv("BMD_RESOLVE_CONFIG_DIR", d.c_str(), 1);
    return d;
  }
  // HOME is listed too, so the real one comes back after the test. A new variable that the tests
  // set belongs here, or it leaks into later tests.
  static constexpr const char* kVars[] = {"HOME", "RESOLVE_APP", "BMD_RESOLVE_CONFIG_DIR", "BMD_RESOLVE_SUPPORT_DIR",
                                          "BMD_RESOLVE_LUT_DIR", "BMD_RESOLVE_SYSTEM_DIR"};
  fs::path home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace

TEST_F(Env, InstallRootsAndKitPaths) {
  auto roots = paths::resolve_install_roots();
  ASSERT_EQ(roots.size(), 4u);
  // The third root lies under HOME, so it follows the temporary folder.
  EXPECT_EQ(roots[2], home_ / "Applications/DaVinci Resolve/DaVinci Resolve.app");
  EXPECT_EQ(roots[3], "/opt/resolve");
  auto r3d = paths::r3d_sdk_dirs();
  EXPECT_EQ(r3d[0], "/Applications/DaVinci Resolve/DaVinci Resolve.app/Contents/Libraries");
  // The Linux root has its libraries in libs, not in Contents/Libraries as the app bundles do.
  EXPECT_EQ(r3d[3], "/opt/resolve/libs");
  EXPECT_EQ(paths::sony_raw_lib_paths()[1], "/Applications/DaVinci Resolve.app/Contents/Libraries/libSonyRawDev.dylib");

  ::setenv("RESOLVE_APP", "/Volumes/Apps/DaVinci Resolve.app", 1);
  // RESOLVE_APP goes ahead of the built-in places, so its folders come first.
  EXPECT_EQ(paths::r3d_sdk_dirs()[0], "/Volumes/Apps/DaVinci Resolve.app/Contents/Libraries");
  EXPECT_EQ(paths::braw_sdk_dirs()[0], "/Volumes/Apps/DaVinci Resolve.app/Contents/Frameworks");
  ::setenv("RESOLVE_APP", "", 1);
  // An empty RESOLVE_APP counts as unset: there are still four roots, not five.
  EXPECT_EQ(paths::resolve_install_roots().size(), 4u);
}

TEST_F(Env, OverridableFolders) {
  // With none of the candidate folders on disk, the macOS path is the default answer.
  EXPECT_EQ(*paths::resolve_config_dir(), home_ / "Library/Preferences/Blackmagic Design/DaVinci Resolve");
  // Only a Linux per-user folder exists: that one is used.
  fs::create_directories(home_ / ".local/share/DaVinciResolve/configs");
  EXPECT_EQ(*paths::resolve_config_dir(), home_ / ".local/share/DaVinciResolve/configs");
  // Creating configs above also created its parent, which is enough for the support folder to
  // switch as well.
  EXPECT_EQ(*paths::resolve_support_dir(), home_ / ".local/share/DaVinciResolve");

  ::setenv("BMD_RESOLVE_CONFIG_DIR", "", 1);
  // Unlike RESOLVE_APP, an empty config override is used as it stands, which leaves a relative
  // file name.
  EXPECT_EQ(*paths::resolve_dblist_path(), "dblist.conf");
  ::setenv("BMD_RESOLVE_SUPPORT_DIR", "/s", 1);
  ::setenv("BMD_RESOLVE_SYSTEM_DIR", "/sys", 1);
  // The system folder comes before the user's one; callers that search in order depend on this.
  EXPECT_EQ(paths::fusion_dirs("Scripts"), (std::vector<fs::path>{"/sys/Fusion/Scripts", "/s/Fusion/Scripts"}));
  // Without its own override the LUT folder is derived from the system folder; the dedicated
  // variable set next wins over that.
  EXPECT_EQ(paths::resolve_lut_dir(), "/sys/LUT");
  ::setenv("BMD_RESOLVE_LUT_DIR", "/luts", 1);
  EXPECT_EQ(paths::resolve_lut_dir(), "/luts");
}

TEST_F(Env, InstallationAndBridgeFiles) {
  auto app = home_ / "Resolve.app";
  ::setenv("RESOLVE_APP", app.c_str(), 1);
  // RESOLVE_APP names a folder that does not exist yet, so the variable alone does not count as an
  // installation.
  EXPECT_FALSE(paths::is_resolve_installed());
  write(app / "Contents/Info.plist",
        "<?xml version=\"1.0\"?><plist><dict><key>CFBundleName</key><string>x</string>"
        "<key>CFBundleShortVersionString</key><string> 20.3.1\n</string></dict></plist>");
  // The version is picked by its key, past the CFBundleName entry, and trimmed: " 20.3.1\n"
  // becomes "20.3.1".
  EXPECT_EQ(paths::detect_resolve_installation(), (paths::ResolveInstallation{"20.3.1", true}));

  ::setenv("BMD_RESOLVE_SYSTEM_DIR", (home_ / "sys").c_str(), 1);
  auto plugin = home_ / "sys/Workflow Integration Plugins/tavrin-bridge";
  write(plugin / "manifest.xml", "<x/>");
  // The manifest alone is not enough; main.js must be there as well, even if empty.
  EXPECT_FALSE(check_tavrin_bridge_installed());
  write(plugin / "main.js", "");
  EXPECT_TRUE(check_tavrin_bridge_installed());
}

TEST(DbList, LineParsing) {
  struct Case {
    const char* line;
    std::optional<DbListEntry> want;
  };
  // Extra colons go to a different field for each type. For DISK the path takes them:
  // Net:C:/a:b:u:p:db:DISK gives the path C:/a:b, with u, p and db counted from the right. For
  // QPSQL the password takes them: host and user are counted from the left, the database from the
  // right, and pa:ss:word remains. Fewer than six fields give no entry. The type keeps its spaces
  // here, so " QPSQL " is stored untrimmed.
  const Case cases[] = {
      {"Local:/Users/me/lib:me*:::DISK", DbListEntry{"Local", "/Users/me/lib", "me*", "", "", "DISK"}},
      {"Net:C:/a:b:u:p:db:DISK", DbListEntry{"Net", "C:/a:b", "u", "p", "db", "DISK"}},
      {"Pg:host:user*:pa:ss:word:resolve: QPSQL ", DbListEntry{"Pg", "host", "user*", "pa:ss:word", "resolve", " QPSQL "}},
      {"a:b:c:d", std::nullopt},
      {"Pg:host:user:pass:QPSQL", std::nullopt},
      {"nocolon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dblist_line(c.line), c.want) << c.line;
}

TEST_F(Env, LibrariesAndActiveLibrary) {
  auto cfg = config_dir();
  // The folder exists but dblist.conf does not: that means no libraries, not an error.
  EXPECT_TRUE(get_resolve_db_list()->empty());
  EXPECT_EQ(get_active_project_library().value(), std::nullopt);
  write(cfg / "dblist.conf",
        "short:line\nLocal:D\\Work:me:::DISK\nPg:db.host:admin**:s:e:cret:proj: QPSQL \nOther:x:me*:::FOO\n"
        "Bad\xff:x:me*:::DISK\n");
  auto list = get_resolve_db_list().value();
  ASSERT_EQ(list.size(), 3u);  // the short line and the non-UTF-8 line are skipped
  // A star at the end of the user field marks the active library, and admin** counts as well. The
  // type is trimmed at this stage.
  EXPECT_EQ(list[1], (DbConnection{"Pg", "QPSQL", true}));
  EXPECT_EQ(common::to_json_string(list[0]), R"({"name":"Local","connectionType":"DISK","isActive":false})");
  // A file holding bytes that are not UTF-8 cannot give the active library.
  EXPECT_EQ(get_active_project_library().error().kind(), error::Kind::Io);

  write(cfg / "dblist.conf", "Pg:db.host:admin**:s:e:cret:proj: QPSQL \nOther:x:me*:::FOO\n");
  // Both lines are starred and the first one wins. All trailing stars are dropped from the user,
  // so admin** becomes admin, while the password keeps its colons.
  EXPECT_EQ(get_active_project_library().value(),
            ActiveProjectLibrary(database::PgTarget{"db.host", "admin", "s:e:cret", "proj"}));
  write(cfg / "dblist.conf", "Local:D\\Work:me*:::DISK\n");
  // The list holds the drive without its colon, as it would split the line, so D\Work turns back
  // into D:\Work. The project folder is that of guest, not of the user me named in the line.
  EXPECT_EQ(get_active_project_library().value(),
            ActiveProjectLibrary(DiskLibrary{fs::path("D:\\Work") / "Resolve Projects" / "Users" / "guest"}));
  write(cfg / "dblist.conf", " Cloud :x:me*::: FOO\n");
  // A type other than DISK or QPSQL is reported with its name, both trimmed, instead of failing.
  EXPECT_EQ(get_active_project_library().value(), ActiveProjectLibrary(UnsupportedLibrary{"Cloud", "FOO"}));
}

TEST_F(Env, UserConfAndMediaStorage) {
  auto cfg = config_dir();
  // Here a missing file is an error, unlike the library list.
  EXPECT_EQ(get_resolve_user_conf().error().kind(), error::Kind::Io);
  write(cfg / "config.user.xml", "<SyncUserPrefs><Other a=\"1\"/><Language>zh_CN</Language></SyncUserPrefs>");
  EXPECT_EQ(get_resolve_user_conf().value().language, "zh_CN");
  write(cfg / "config.user.xml", "<SyncUserPrefs><Language>a</Language><Language>b</Language></SyncUserPrefs>");
  // A second Language element is refused instead of one of the two being chosen. Searching
  // backwards from position 0 makes this a prefix test, as the rest of the text comes from the
  // parser.
  EXPECT_EQ(get_resolve_user_conf().error().display().rfind("Failed to parse XML: ", 0), 0u);
  write(cfg / "config.user.xml", "<broken");
  EXPECT_EQ(get_resolve_user_conf().error().kind(), error::Kind::Other);

  write(cfg / ".config.data", "IoFsNum = 2\nIoFsMount_1 = /a\nIoFsMount_2=/b/\nIoFsMount_3=/c\n");
  // IoFsNum caps the list at two, so /c is left out. Spaces around the equals sign are dropped,
  // but the trailing slash of /b/ stays.
  EXPECT_EQ(get_resolve_media_storage_list(), (std::vector<fs::path>{"/a", "/b/"}));
  write(cfg / ".config.data", "IoFsNum=x\nIoFsMount_1=/a\nIoFsMount_2=/b\n");
  // A count that is not a number falls back to one mount.
  EXPECT_EQ(get_resolve_media_storage_list(), (std::vector<fs::path>{"/a"}));
}

// Resolve's line-by-line files are read up to a bound: a file without end (here a link to an endless
// device, a line that never ends) is refused or cut, not read whole.
TEST_F(Env, LineByLineFilesWithoutEndAreBounded) {
  auto cfg = config_dir();
  // The first device never yields a line feed, the second yields them at random, so a limit on
  // line length alone would not stop the read. Neither reports a useful file size, so the bound
  // must count the bytes actually read.
  for (const char* endless : {"/dev/zero", "/dev/urandom"}) {
    // Creating a link fails if the name is taken, so the links of the previous round go first;
    // removing a missing file is harmless.
    fs::remove(cfg / "dblist.conf");
    fs::remove(cfg / ".config.data");
    fs::create_symlink(endless, cfg / "dblist.conf");
    fs::create_symlink(endless, cfg / ".config.data");
    auto list = get_resolve_db_list();
    ASSERT_FALSE(list) << endless;
    EXPECT_NE(list.error().display().find("is larger than 16777216 bytes"), std::string::npos) << list.error().display();
    // This reader returns a plain list with no room for an error, so an endless file shows as no
    // mounts.
    EXPECT_TRUE(get_resolve_media_storage_list().empty()) << endless;
  }
  // Lines up to the bound are read as before, the last one without its line break too.
  fs::remove(cfg / "dblist.conf");
  // Both links must be gone before the writes below, as opening a link would send the text to the
  // device.
  fs::remove(cfg / ".config.data");
  write(cfg / "dblist.conf", "Local:D\\Work:me*:::DISK\r\nOther:x:me:::FOO");
  EXPECT_EQ(get_resolve_db_list().value(), (std::vector<DbConnection>{{"Local", "DISK", true}, {"Other", "FOO", false}}));
  write(cfg / ".config.data", "IoFsNum=2\n" + std::string(1 << 20, '#') + "\nIoFsMount_1=/a\r\nIoFsMount_2=/b");
  // The 1 MiB filler line stays under the 16 MiB bound and is skipped, so the mounts after it are
  // still found.
  EXPECT_EQ(get_resolve_media_storage_list(), (std::vector<fs::path>{"/a", "/b"}));
}

TEST_F(Env, AssetFolders) {
  ::setenv("BMD_RESOLVE_SUPPORT_DIR", "/u", 1);
  ::setenv("BMD_RESOLVE_LUT_DIR", "/l", 1);
  ::setenv("BMD_RESOLVE_SYSTEM_DIR", "/sys", 1);
  auto dirs = list_resolve_asset_directories().value();
  ASSERT_EQ(dirs.size(), 10u);
  std::string kinds;
  for (const auto& d : dirs) kinds += common::to_json_string(d.asset_type) + ",";
  // The order of the kinds is fixed, and the numeric indexes below rely on it. The loop leaves the
  // trailing comma.
  EXPECT_EQ(kinds,
            R"("fusionTemplate","fusionFuse","fusionMacro","fusionModule","script","lut","dctl","aces","ofx","workflowPlugin",)");
  EXPECT_EQ(dirs[0].paths, (std::vector<std::string>{"/sys/Fusion/Templates", "/u/Fusion/Templates"}));
  // Index 6 is dctl, which shares the LUT folder.
  EXPECT_EQ(dirs[6].paths, std::vector<std::string>{"/l"});
  EXPECT_EQ(dirs[7].paths, std::vector<std::string>{"/u/ACES Transforms"});
  EXPECT_EQ(dirs[9].name, "Workflow Integration Plugins");
  EXPECT_EQ(ImportAssetDirectory::make(ImportAssetType::Lottie, "/x").name, "Lottie Animation");
}

TEST(Fonts, StyleNamingAndOrder) {
  using F = textplus::FontFace;
  // The style comes from what the second name adds to the family: SampleSans-Condensed gives
  // Condensed, and the leading signs of --_Wide are dropped. A name that adds nothing gives
  // Regular. The beta face named x, of weight 700, adds no fifth style.
  auto fams = textplus::families_from_faces({
      {"Family", "Family-Regular", 400, F::Slant::Normal},
      {"Sample Sans", "SampleSans-Condensed", 400, F::Slant::Normal},
      {"beta", "beta", 400, F::Slant::Normal},
      {"beta", "beta-Bold", 700, F::Slant::Normal},
      {"beta", "beta-Italic", 400, F::Slant::Italic},
      {"beta", "beta-BoldItalic", 700, F::Slant::Italic},
      {"beta", "x", 700, F::Slant::Normal},
      {"Alpha", "Alpha", 450, F::Slant::Normal},
      {"alpha2", "alpha2--_Wide", 400, F::Slant::Normal},
  });
  ASSERT_EQ(fams.size(), 5u);
  EXPECT_EQ(fams[0], (textplus::FontFamily{"Alpha", {"Regular"}}));
  EXPECT_EQ(fams[1], (textplus::FontFamily{"alpha2", {"Wide"}}));
  // Regular leads and the others follow in alphabetical order; families are sorted without regard
  // to case.
  EXPECT_EQ(fams[2], (textplus::FontFamily{"beta", {"Regular", "Bold", "BoldItalic", "Italic"}}));
  EXPECT_EQ(fams[3], (textplus::FontFamily{"Family", {"Regular"}}));
  EXPECT_EQ(fams[4], (textplus::FontFamily{"Sample Sans", {"Condensed"}}));
}

TEST(Fonts, SystemFontsAndEnglishNames) {
  EXPECT_EQ(textplus::resolve_font_for_resolve("No Such Family 123"), "No Such Family 123");
  auto fams = textplus::get_system_fonts();
  // Ends the test on a machine without fonts, since the check below reads the first family.
  if (fams.empty()) GTEST_SKIP() << "no fonts installed";
  // Every installed family maps to a non-empty name Resolve accepts.
  EXPECT_FALSE(textplus::resolve_font_for_resolve(fams[0].name).empty());
  for (const auto& f : fams) {
    if (f.name != "DejaVu Sans") continue;
    EXPECT_EQ(f.styles.front(), "Regular");
    EXPECT_EQ(textplus::resolve_font_for_resolve("DejaVu Sans"), "DejaVu Sans");
  }
  EXPECT_EQ(textplus::english_family_name(""), std::nullopt);
  // The length is passed because the text holds zero bytes; without it the string would end at the
  // first one and repeat the case above.
  EXPECT_EQ(textplus::english_family_name(std::string("\0\1\0\0\0\xff", 6)), std::nullopt);
}

TEST(TextHelpers, HexColoursAndLuaLiterals) {
  auto orange = textplus::RgbColor{1.0, 128 / 255.0, 0.0};
  for (const char* t : {"#ff8000", "FF8000", "##ff8000"}) EXPECT_EQ(textplus::RgbColor::from_hex(t), orange) << t;
  // The é takes two bytes in UTF-8, so #ff80é has six bytes after the sign: a length check alone
  // would let it through.
  for (const char* t : {"#fff", "#ff80001", "#gg0000", "#ff80é"}) EXPECT_EQ(textplus::RgbColor::from_hex(t), std::nullopt) << t;
  // Each pair is read as a number that may carry a plus sign, so +F is 15.
  EXPECT_EQ(textplus::RgbColor::from_hex("#+F+F+F"), (textplus::RgbColor{15 / 255.0, 15 / 255.0, 15 / 255.0}));

  EXPECT_EQ(lua::lua_string_literal(""), "\"\"");
  EXPECT_EQ(lua::lua_string_literal("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  // Control bytes become three-digit decimal escapes, 0x1b giving \027, so that a digit after them
  // cannot be read as part of the escape. Tab has its short form, while 0x7f and UTF-8 bytes pass
  // unchanged. The length 7 is four single bytes plus three for the last character.
  EXPECT_EQ(lua::lua_string_literal(std::string("\x01\x7f\x1b\t字", 7)), "\"\\001\x7f\\027\\t字\"");
}
