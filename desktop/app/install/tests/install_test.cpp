// Content packs on disk: the target table, hostile archives (Python's zipfile and `zip -y`), and whole
// installations against the fake cloud and a loopback HTTP server, with exact uninstall.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/creator/pack.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/file/system_tools.hpp"
#include "tavrin/install/install.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/database.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_app_lib;
using test_support::shell_quote;
using test_support::run_shell;

// Sets an environment variable for the life of the object.
struct Env {
  std::string name;
  // Empty when the variable was not set before, so the destructor unsets it instead of leaving an
  // empty value.
  std::optional<std::string> old;
  // Reads through the member `name`, because `n` has been moved from. The old value is copied
  // before setenv replaces it.
  Env(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Objects die in reverse order, so an Env inside a test can lie over one of the fixture for the
  // same variable, and each puts back what it found.
  ~Env() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// A zip made by Python's zipfile: (name, bytes, unix mode or 0 for an entry without Unix attributes).
struct ZipEntry {
  std::string name;
  // For a link entry these bytes are the link's target.
  std::string bytes;
  // The full Unix mode with the file type: 0100644 is a regular file, 040755 a folder and 0120777
  // a symbolic link.
  unsigned mode = 0100644;
};
// Reads the entries from the JSON file beside the archive, named `out` plus ".json". The mode goes
// into the upper 16 bits of external_attr, where zip keeps it for entries made on Unix
// (create_system 3). Names are written as given, so "../x" reaches the extractor unchanged. The
// shell result is dropped, since make_zip checks that the archive exists.
void python_zip(const fs::path& out) {
  auto r = run_shell("python3 -W ignore -c " +
                     shell_quote("import json,sys,zipfile\n"
                                 "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                                 "for n,b,m in json.load(open(sys.argv[2])):\n"
                                 "  i=zipfile.ZipInfo(n,(2024,1,1,0,0,0))\n"
                                 "  i.compress_type=zipfile.ZIP_DEFLATED\n"
                                 "  if m: i.create_system=3; i.external_attr=m<<16\n"
                                 "  else: i.create_system=0\n"
                                 "  z.writestr(i,b.encode('utf-8','surrogateescape'))\n"
                                 "z.close()\n") +
                     " " + shell_quote(out) + " " + shell_quote(fs::path(out.string() + ".json")) + " 2>&1");
  (void)r;
}
// Writes each entry as [name, bytes, mode]; a link "l" to ".." becomes ["l","..",41471], which is
// 0120777 in decimal. The final assertion only leaves this helper and marks the test as failed;
// the caller runs on. An archive left at `out` would satisfy it too, so remove the old one before
// using a name again.
void make_zip(const fs::path& out, const std::vector<ZipEntry>& entries) {
  std::string list = "[";
  for (std::size_t i = 0; i < entries.size(); ++i)
    list += std::string(i ? "," : "") + "[" + common::to_json_string(entries[i].name) + "," +
            common::to_json_string(entries[i].bytes) + "," + std::to_string(entries[i].mode) + "]";
  list += "]";
  test_support::write_file(fs::path(out.string() + ".json"), list);
  python_zip(out);
  ASSERT_TRUE(fs::exists(out)) << out;
}

// Every file and folder below `root`, relative, sorted; links marked with " -> target".
std::vector<std::string> tree(const fs::path& root) {
  // A missing root gives an empty list, so comparing with {} holds both for an empty folder and
  // for none at all.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    // Checked before is_directory, which follows links and would report a link to a folder as a
    // folder.
    if (it->is_symlink()) rel += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) rel += "/";
    out.push_back(rel);
  }
  // Directory order is not fixed, so the list is sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the tables

TEST(InstallTargets, TableRowByRowForEachLocation) {
  // The three variables point into a temporary folder, so the expected paths do not depend on what
  // is installed on this machine.
  test_support::TempDir dir("tavrin-targets");
  Env sys("BMD_RESOLVE_SYSTEM_DIR", (dir / "sys").string());
  Env user("BMD_RESOLVE_SUPPORT_DIR", (dir / "user").string());
  Env ofx("TAVRIN_OFX_DIR", (dir / "ofx").string());
  const fs::path lib = dir / "lib";
  // One expected line of the target table: a type and subtype, with what three lookup functions
  // should say about it.
  struct Row {
    const char* type;
    std::optional<std::string> subtype;
    const char* base;    // below R ("R/…"), the library ("L/…") or the OFX folder ("O")
    const char* source;  // folder in content/
    bool always_shared;
  };
  // "color" and "Color" stand side by side because subtypes are matched by case: the second is not
  // known and falls back to Utility, as a missing subtype does.
  const std::vector<Row> rows{
      {"lut", {}, "R/LUT", "", false},
      {"dctl", std::string("x"), "R/LUT", "", false},
      {"fuse", {}, "R/Fusion/Fuses", "Fuses", true},
      {"macro", {}, "R/Fusion/Macros", "Macros", false},
      {"ograf", {}, "R/Fusion/Templates/Edit/Titles/OGraf", "Templates/Edit/Titles/OGraf", true},
      {"module", {}, "R/Fusion/Modules/Lua", "Modules/Lua", true},
      {"script", std::string("deliver"), "R/Fusion/Scripts/Deliver", "Scripts/Deliver", true},
      {"script", std::string("color"), "R/Fusion/Scripts/Color", "Scripts/Color", true},
      {"script", std::string("Color"), "R/Fusion/Scripts/Utility", "Scripts/Utility", true},
      {"script", std::string("comp"), "R/Fusion/Scripts/Comp", "Scripts/Comp", true},
      {"script", std::string("tool"), "R/Fusion/Scripts/Tool", "Scripts/Tool", true},
      {"script", std::string("edit"), "R/Fusion/Scripts/Edit", "Scripts/Edit", true},
      {"script", {}, "R/Fusion/Scripts/Utility", "Scripts/Utility", true},
      {"template", std::string("title"), "R/Fusion/Templates/Edit/Titles", "Templates/Edit/Titles", true},
      {"template", std::string("effect"), "R/Fusion/Templates/Edit/Effects", "Templates/Edit/Effects", true},
      {"template", std::string("generator"), "R/Fusion/Templates/Edit/Generators", "Templates/Edit/Generators", true},
      {"template", std::string("transition"), "R/Fusion/Templates/Edit/Transitions", "Templates/Edit/Transitions", true},
      {"template", {}, "R/Fusion/Templates", "Templates", true},
      {"ofx", {}, "O", "", false},
      {"bin", {}, "L/DaVinci Resolve Bin", "", false},
      {"project", {}, "L/DaVinci Resolve Project", "", false},
      {"lottie", {}, "L/Lottie Animation", "", false},
      {"powergrade", {}, "L/DaVinci Resolve eXchange", "", false},
      {"fusion_composition", {}, "L/Fusion Composition", "", false},
  };
  // Location 1 is the system folder; 0 and 2 both lead to the user's folder. The library and OFX
  // rows give the same path for all three.
  for (int location : {1, 0, 2}) {
    const fs::path r = location == 1 ? dir / "sys" : dir / "user";
    for (const auto& row : rows) {
      std::string b = row.base;
      // Drops the two characters of the marker: "R/LUT" at location 1 becomes sys/LUT, and
      // "L/Lottie Animation" becomes lib/Lottie Animation.
      fs::path want = b == "O" ? dir / "ofx" : b[0] == 'L' ? lib / b.substr(2) : r / b.substr(2);
      auto got = install::get_install_base_dir(row.type, row.subtype, location, lib);
      ASSERT_TRUE(got) << row.type;
      EXPECT_EQ(*got, want) << row.type << " " << row.subtype.value_or("-") << " location " << location;
      EXPECT_EQ(install::get_source_subdir(row.type, row.subtype), row.source) << row.type;
      EXPECT_EQ(install::is_shared_directory_mode(row.type, false), row.always_shared) << row.type;
      // A manifest that asks for shared mode gets it for each type, also where the table's default
      // is false.
      EXPECT_TRUE(install::is_shared_directory_mode(row.type, true));
    }
  }
  // "LUT" is among them because type names are matched by case.
  for (auto unknown : {"workflow", "native_module", "unknown", "LUT"}) {
    auto e = install::get_install_base_dir(unknown, {}, 0, lib);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), "invalidParameters");
    EXPECT_EQ(e.error().message(), std::string("未知的资源类型: ") + unknown);
  }
  // The vendor folder "v" is added for shared types, except for a template without a subtype and
  // for OFX, which stay at the base folder itself.
  EXPECT_EQ(install::get_shared_target_dir("/b", "template", {}, "v"), fs::path("/b"));
  EXPECT_EQ(install::get_shared_target_dir("/b", "template", std::string("title"), "v"), fs::path("/b/v"));
  EXPECT_EQ(install::get_shared_target_dir("/b", "ofx", {}, "v"), fs::path("/b"));
  EXPECT_EQ(install::get_shared_target_dir("/b", "fuse", {}, "v"), fs::path("/b/v"));

  // The packer's paths: the longest source folder in front wins.
  auto m = install::match_source_prefix("Templates/Edit/Titles/a/t.setting");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "template");
  EXPECT_EQ(m->subtype, "title");
  EXPECT_EQ(m->rest, "a/t.setting");
  // Both the title folder and its OGraf sub-folder are in front of this path; the longer one
  // decides, so the type is "ograf" and not "template".
  EXPECT_EQ(install::match_source_prefix("Templates/Edit/Titles/OGraf/o.ograf")->type, "ograf");
  EXPECT_EQ(install::match_source_prefix("Scripts/Color/x.lua")->subtype, "color");
  // A file straight below Scripts has no known subtype folder in front, so nothing matches. The
  // next line shows that whole folder names are compared, not leading characters.
  EXPECT_FALSE(install::match_source_prefix("Scripts/x.lua"));
  EXPECT_FALSE(install::match_source_prefix("ScriptsX/x.lua"));

  // The "sha256:" prefix is optional and the digest comes back in lower case, so it can be
  // compared as text.
  EXPECT_EQ(install::sha256_of_checksum("sha256:" + std::string(64, 'A')), std::string(64, 'a'));
  EXPECT_EQ(install::sha256_of_checksum(std::string(64, 'f')), std::string(64, 'f'));
  // Another algorithm, a wrong length, an empty text or digits that are not hexadecimal give no
  // value.
  for (auto bad : {"abc", "md5:1234", "", "sha256:zz"}) EXPECT_FALSE(install::sha256_of_checksum(bad)) << bad;

  // user folder without a home: the user Resolve folder cannot be had.
  auto m1 = install::parse_manifest(R"({"id":"7","contents":[{"type":"lut","x":1},{"type":"fuse","subtype":null,"files":null}]})");
  ASSERT_TRUE(m1) << m1.error().display();
  EXPECT_EQ(m1->contents[0].priority, 100);
  EXPECT_FALSE(m1->contents[0].shared);
  EXPECT_FALSE(m1->contents[1].files);
  // A manifest that must be refused, and a part of the message that says why.
  struct Bad {
    const char* text;
    const char* message;
  };
  // Null is accepted for optional fields but not for priority or shared, which have a default only
  // when left out. 3000000000 is above 2147483647, the largest signed 32-bit number.
  for (const auto& b : std::vector<Bad>{
           {R"({"id":"7","contents":[{"type":"lut","priority":1,"priority":2}]})", "duplicate field `priority`"},
           {R"({"id":"7","contents":[{"type":"lut","priority":null}]})", "invalid type"},
           {R"({"id":"7","contents":[{"type":"lut","shared":null}]})", "invalid type"},
           {R"({"id":"7","contents":[{"type":"lut","priority":3000000000}]})", "invalid value"},
           {R"({"contents":[]})", "missing field `id`"},
       }) {
    auto e = install::parse_manifest(b.text);
    ASSERT_FALSE(e) << b.text;
    // rfind with position 0 can match only at the start, so this is a "starts with" check. The
    // same form is used throughout these tests.
    EXPECT_EQ(e.error().message().rfind("解析 manifest.json 失败: ", 0), 0u);
    EXPECT_NE(e.error().message().find(b.message), std::string::npos) << e.error().message();
  }
}

// ---- extraction

class Extract : public ::testing::Test {
protected:
  // Must stay the first member, since the two paths below are built from it.
  test_support::TempDir dir_{"tavrin-extract"};
  fs::path zip_ = dir_ / "pack.zip";
  // Two levels deep, so an entry that climbs by one lands in "box", where outside() sees it.
  fs::path target_ = dir_ / "box" / "x";
  void SetUp() override { fs::create_directories(target_); }
  // Everything under "box" but the target folder: nothing may land there.
  std::vector<std::string> outside() {
    // Skips the target folder and what is below it by their relative names "x/" and "x/…";
    // whatever remains has escaped.
    std::vector<std::string> out;
    for (const auto& e : tree(dir_ / "box"))
      if (e != "x/" && e.rfind("x/", 0) != 0) out.push_back(e);
    return out;
  }
};

TEST_F(Extract, ClimbingAbsoluteAndDriveNamesAreSkipped) {
  // The first four names lead out of the target or name a drive, and are skipped without failing
  // the whole archive. "ok/../fine.txt" also holds "..", but stays inside. The entry with mode 0
  // covers archives without Unix attributes.
  make_zip(zip_, {{"/tmp/abs-evil", "x"},
                  {"../up-evil", "x"},
                  {"a/../../up2-evil", "x"},
                  {"C:/drive-evil", "x"},
                  {"ok/../fine.txt", "fine"},
                  {"./dot/keep.sh", "#!/bin/sh\n", 0100755},
                  {"plain.txt", "plain", 0},
                  {"dir/", "", 040755},
                  {"content/a b.cube", "lut"}});
  ASSERT_TRUE(install::extract_zip(zip_, target_));
  // Names are normalised before anything is created: "ok/../fine.txt" becomes "fine.txt" and
  // leaves no "ok" folder, and "./dot/keep.sh" gets its parent folder without an entry of its own.
  EXPECT_EQ(tree(target_), (std::vector<std::string>{"content/", "content/a b.cube", "dir/", "dot/", "dot/keep.sh",
                                                     "fine.txt", "plain.txt"}));
  EXPECT_EQ(outside(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists("/tmp/abs-evil"));
  // The execute bits survive extraction.
  EXPECT_EQ(fs::status(target_ / "dot/keep.sh").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(test_support::read_file(target_ / "fine.txt"), "fine");
}

TEST_F(Extract, LinksThatLeaveAreRefusedAndNothingLandsOutside) {
  // The entries are extracted in this order, which matters where a later one goes through an
  // earlier link.
  struct Case {
    std::vector<ZipEntry> entries;
    bool ok;
  };
  // The file type bits of a symbolic link, 0120000, with permissions 0777.
  const unsigned link = 0120777;
  // In the third case "d/l1" leads to the target folder itself. As text, "d/l1/../.." is that
  // folder too, but on disk the path goes to the target first and then two levels up, out of
  // "box". In the fourth case the link stays inside, yet writing a file through it is still
  // refused.
  const std::vector<Case> cases{
      {{{"l", "../..", link}}, false},                                            // direct escape
      {{{"d/l1", "..", link}, {"d/l1/l2", "..", link}}, false},                   // chained through a link
      {{{"d/l1", "..", link}, {"d/l3", "l1/../..", link}}, false},                // inside as text, outside on disk
      {{{"d/l1", "..", link}, {"d/l1/f", "through", 0100644}}, false},            // a file through a link
      {{{"abs", "/etc/passwd", link}}, false},
      {{{"d/up", "../sub", link}, {"sub/f", "x"}}, true},                          // one level up stays inside
      {{{"loop", ".", link}, {"f", "x"}}, true},                                   // a cycle is a link inside
      {{{"raw", "../../../../etc/passwd", 0}}, true},                              // no Unix attributes: a file
  };
  int i = 0;
  for (const auto& c : cases) {
    // Archive and target get the same number, and the counter moves on in the next line. The last
    // case is therefore number 7, which the check on "t7" at the end relies on.
    fs::path zip = dir_ / ("case" + std::to_string(i) + ".zip");
    fs::path target = dir_ / "box" / ("t" + std::to_string(i++));
    fs::create_directories(target);
    make_zip(zip, c.entries);
    auto r = install::extract_zip(zip, target);
    EXPECT_EQ(r.has_value(), c.ok) << c.entries[0].name << (r ? "" : ": " + r.error().message());
    // A refusal has the kind "other", as opposed to a parameter error.
    if (!r) {
      EXPECT_EQ(r.error().kind(), "other");
      // The case that ends with a plain file is refused for writing through a link, so its message
      // is not compared with this text.
      if (c.entries.back().mode == link) {
        EXPECT_EQ(r.error().message().rfind("压缩包内的符号链接指向解压目录之外，已拒绝: \"" + target.string(), 0), 0u)
            << r.error().message();
      }
    }
    // `find` on the real paths: nothing outside the target folders.
    auto found = run_shell("find -L " + shell_quote(dir_ / "box") + " -maxdepth 8 2>/dev/null | grep -v " + shell_quote((dir_ / "box").string() + "/t") +
                           " | grep -v " + shell_quote((dir_ / "box").string() + "/x") + " | grep -v '^" + (dir_ / "box").string() + "$'");
    // The filters drop "box" itself and the target folders in it, so any line left is something
    // that escaped.
    EXPECT_EQ(found.out, "") << c.entries[0].name;
  }
  // An absolute link that stays inside is kept as written.
  fs::path zip = dir_ / "abs-inside.zip";
  fs::path target = dir_ / "box" / "abs";
  // Made before the archive, because fs::canonical needs an existing path.
  fs::create_directories(target);
  // The real path goes into the link, since the temporary folder may itself be reached through a
  // link.
  make_zip(zip, {{"f", "x"}, {"l", (fs::canonical(target) / "f").string(), link}});
  ASSERT_TRUE(install::extract_zip(zip, target));
  EXPECT_EQ(fs::read_symlink(target / "l"), fs::canonical(target) / "f");
  // Without Unix attributes the entry is no link: its bytes become the content of an ordinary
  // file, however much they look like a target.
  EXPECT_EQ(test_support::read_file(dir_ / "box" / "t7" / "raw"), "../../../../etc/passwd");
}

TEST_F(Extract, ArchivesMadeByZipWithLinksAndBoundsOfBombs) {
  // `zip -y` stores links as links.
  fs::path src = dir_ / "src";
  fs::create_directories(src / "content" / "Fuses");
  test_support::write_file(src / "content" / "Fuses" / "a.fuse", "fuse");
  fs::create_symlink("a.fuse", src / "content" / "Fuses" / "b.fuse");
  // Seen from "content" inside the target, three levels up passes the target and "box", so the
  // link leads outside.
  fs::create_symlink("../../..", src / "content" / "escape");
  // Run from inside the source folder, so the names in the archive begin with "content/".
  auto made = run_shell("cd " + shell_quote(src) + " && zip -q -y -r " + shell_quote(zip_) + " content 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  auto r = install::extract_zip(zip_, target_);
  ASSERT_FALSE(r);
  // The message names the offending link, so the pack's maker can find it.
  EXPECT_NE(r.error().message().find("escape"), std::string::npos) << r.error().message();
  EXPECT_EQ(outside(), std::vector<std::string>{});

  fs::remove(src / "content" / "escape");
  // zip adds to an existing archive, so the old file has to go or the escaping link would still be
  // in it.
  fs::remove(zip_);
  ASSERT_EQ(run_shell("cd " + shell_quote(src) + " && zip -q -y -r " + shell_quote(zip_) + " content").status, 0);
  // Clears what the refused extraction may have left, so the second run starts from an empty
  // target.
  fs::remove_all(target_);
  fs::create_directories(target_);
  ASSERT_TRUE(install::extract_zip(zip_, target_));
  // A link to a neighbour stays inside and keeps its relative text.
  EXPECT_EQ(fs::read_symlink(target_ / "content" / "Fuses" / "b.fuse"), "a.fuse");

  // 50 MB of zeros in a few kilobytes: bounded per entry and in total.
  fs::path bomb = dir_ / "bomb.zip";
  ASSERT_EQ(run_shell("python3 -c " + shell_quote("import zipfile,sys\n"
                                                  "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                                                  "[z.writestr('z%d'%i, b'\\0'*(50<<20)) for i in range(3)]\n") +
                      " " + shell_quote(bomb)).status,
            0);
  // Confirms that the archive really is small, so a check of the packed size alone could not catch
  // it.
  ASSERT_LT(fs::file_size(bomb), 1u << 20);
  fs::path t2 = dir_ / "box" / "bomb";
  fs::create_directories(t2);
  install::ExtractLimits limits;
  // 10 MiB against entries of 50 MiB: the first entry already goes over the limit.
  limits.entry_bytes = 10 << 20;
  auto big = install::extract_zip(bomb, t2, limits);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("超过大小上限"), std::string::npos);
  // Now each entry fits into 64 MiB, but the total does not: two make 100 MiB, and the third would
  // bring it to 150, above 120.
  limits.entry_bytes = 64 << 20;
  limits.total_bytes = 120 << 20;
  big = install::extract_zip(bomb, t2, limits);
  ASSERT_FALSE(big);
  // Three entries against a limit of two. The total limit of 120 MiB still applies, so the message
  // shows that the count is refused before the bytes run over.
  limits.entries = 2;
  EXPECT_NE(install::extract_zip(bomb, t2, limits).error().message().find("条目过多"), std::string::npos);

  // Not a zip, or no file at all.
  test_support::write_file(dir_ / "notzip.zip", "hello");
  // A file that can be opened but is no archive and a file that is missing give different
  // messages.
  EXPECT_EQ(install::extract_zip(dir_ / "notzip.zip", t2).error().message().rfind("解析 ZIP 文件失败: ", 0), 0u);
  EXPECT_EQ(install::extract_zip(dir_ / "none.zip", t2).error().message().rfind("打开 ZIP 文件失败: ", 0), 0u);
}

TEST(InstallFiles, CopyEndsOnCyclesAndPruningStopsAtStops) {
  test_support::TempDir dir("tavrin-copy");
  fs::create_directories(dir / "s" / "a");
  test_support::write_file(dir / "s" / "a" / "f", "x");
  // Seen from "a", ".." is "s" again, so a copy that followed the link would go round for ever.
  fs::create_symlink("..", dir / "s" / "a" / "up");  // a cycle
  ASSERT_TRUE(install::copy_dir_all(dir / "s", dir / "d"));
  EXPECT_TRUE(fs::exists(dir / "d" / "a" / "f"));
  // A missing source is no error, and no empty target folder is made for it.
  EXPECT_TRUE(install::copy_dir_all(dir / "missing", dir / "d2"));
  EXPECT_FALSE(fs::exists(dir / "d2"));

  fs::create_directories(dir / "home" / "Documents" / "Tavrin" / "library" / "Lottie Animation" / "v" / "slug");
  const fs::path slug = dir / "home" / "Documents" / "Tavrin" / "library" / "Lottie Animation" / "v" / "slug";
  // The pruning gets the path of a folder that is already gone, as it does after an uninstall, and
  // must start at its parent.
  fs::remove(slug);
  // From the removed "slug" the climb takes "v" and then "Lottie Animation", both empty by then.
  // "library" is empty too, but it is a stop and remains.
  install::cleanup_empty_parent_dirs(slug, {dir / "home", dir / "home" / "Documents", dir / "home" / "Documents" / "Tavrin",
                                            dir / "home" / "Documents" / "Tavrin" / "library"});
  EXPECT_FALSE(fs::exists(dir / "home" / "Documents" / "Tavrin" / "library" / "Lottie Animation"));
  EXPECT_TRUE(fs::exists(dir / "home" / "Documents" / "Tavrin" / "library"));

  // The suffix is matched without regard to case, and the plain file with a fitting name is not
  // counted.
  fs::create_directories(dir / "c" / "x.ofx.bundle");
  fs::create_directories(dir / "c" / "Y.OFX.BUNDLE");
  test_support::write_file(dir / "c" / "z.ofx.bundle", "file");
  auto two = install::find_ofx_bundle_dir(dir / "c");
  ASSERT_FALSE(two);
  // The names are listed in byte order, so "Y" comes before "x" and the message is the same on
  // each run.
  EXPECT_EQ(two.error().message(), "压缩包里有 2 个 *.ofx.bundle，无法确定装哪个: [\"" + (dir / "c" / "Y.OFX.BUNDLE").string() +
                                       "\", \"" + (dir / "c" / "x.ofx.bundle").string() + "\"]");
}

// ---- installation

bool elevated_fs_needs(const fs::path& p) { return tavrin_app_lib::elevated_fs::needs_elevation(p); }

// A loopback server of packs and covers; every request is recorded.
struct PackServer {
  // The handler runs on the server's own threads while the test adds files and reads counts.
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards `files` and `requests`. Take it for each access, on the test's side too.
  std::mutex m;
  std::map<std::string, std::string> files;
  std::vector<std::string> requests;
  PackServer() {
    server.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m);
      // Recorded before the look-up, so a request answered with 404 counts as well.
      requests.push_back(req.path);
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known when the constructor returns
    // and tests do not compete for a fixed one. The loop after it waits until the server really
    // runs, so the first request is not turned away.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PackServer() {
    // Stopping ends the listening call in the thread, and only then can the join return. A thread
    // still joinable when destroyed would end the process.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Putting another body under the same path replaces the old one, which lets a product be
  // installed again with a new pack.
  void put(const std::string& path, std::string bytes) {
    std::lock_guard l(m);
    files[path] = std::move(bytes);
  }
  std::size_t count() {
    std::lock_guard l(m);
    return requests.size();
  }
};

// Drives the commands as the app does: a scripted cloud answers with an address on the loopback
// server, the command downloads and places the pack, and the tests look at the disk and at the
// database file.
class Installer : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(f_.dir / "tmp");
    f_.sign_in();
    // The schema has to be in place before a command runs, since installs write their record
    // there.
    ASSERT_TRUE(test_support::manage_migrated_database(*f_.app, f_.dir / "data.db"));
    install::register_install_commands(table_);
  }
  // Reads the database file directly and not through the app's pool. Each row comes back as one
  // line ending in "\n", with "|" between the columns.
  std::string sql(const std::string& s) { return test_support::sqlite3(f_.dir / "data.db", s); }
  // A pack from (name, bytes) entries with this manifest.
  std::string pack(const std::string& manifest, const std::vector<ZipEntry>& content) {
    // The manifest goes first, followed by the entries in the order given.
    std::vector<ZipEntry> entries{{"manifest.json", manifest}};
    for (const auto& e : content) entries.push_back(e);
    // Static, so each call gets a new file name and no earlier archive is in the way.
    static int n = 0;
    fs::path z = f_.dir / ("pack" + std::to_string(n++) + ".zip");
    make_zip(z, entries);
    return test_support::read_file(z);
  }
  // The cloud answers the download address of `product` with this slug and vendor, then installs.
  error::Result<void> install(std::int64_t product, const std::string& zip_bytes, int location = 2,
                                            const std::string& slug = "slug", const std::string& vendor = "vendor",
                                            const std::string& extra = "") {
    // Must be served before the command runs, as the scripted address points to it.
    server_.put("/p" + std::to_string(product) + ".zip", zip_bytes);
    // `extra` is pasted in just before the closing brace, so it has to begin with a comma.
    f_.script("DesktopStoreService/GetDownloadURL",
              {fake_cloud::Reply::message(R"({"downloadUrl":")" + server_.url("/p" + std::to_string(product) + ".zip") +
                                          R"(","productId":")" + std::to_string(product) + R"(","title":"T","version":"1.0",)" +
                                          R"("creatorVendor":")" + vendor + R"(","slug":")" + slug + R"(","productType":5,)" +
                                          R"("skuName":"Pro","skuEdition":2)" + extra + "}")});
    auto inv = call("store_install_purchased_product", R"({"productId":)" + std::to_string(product) +
                                                          R"(,"skuId":7,"locationPreference":)" + std::to_string(location) + "}");
    if (inv.ok) return {};
    // The whole JSON answer becomes the message, which is why tests search it for "kind" or parse
    // it again.
    return std::unexpected(error::Error::other(inv.json));
  }
  test_support::Answer call(const std::string& name, const std::string& args) {
    return test_support::call_command(*f_.app, table_, name, args);
  }

  // Declared first because the Env members use its folder, and therefore destroyed last.
  cloud_test::CloudFixture f_;
  shell::CommandTable table_;
  PackServer server_;
  // The three variables redirect the user, system and OFX folders into the fixture's temporary
  // folder, so a test does not write into a real Resolve installation.
  Env user_{"BMD_RESOLVE_SUPPORT_DIR", (f_.dir / "home" / ".local" / "share" / "DaVinciResolve").string()};
  Env sys_{"BMD_RESOLVE_SYSTEM_DIR", (f_.dir / "opt" / "resolve").string()};
  Env ofx_{"TAVRIN_OFX_DIR", (f_.dir / "ofx").string()};
  // Where installs with location 2, the default of install(), are expected to land.
  fs::path fusion_ = f_.dir / "home" / ".local" / "share" / "DaVinciResolve" / "Fusion";
};

TEST_F(Installer, MacroPackInstallsReinstallsAndUninstallsExactly) {
  const std::string manifest = R"({"id":"42","contents":[{"type":"macro"}]})";
  // The entry has no file list, so everything below content/Macros goes into a folder of the
  // product's own, sub-folders included.
  auto zip = pack(manifest, {{"content/Macros/m.setting", "macro"}, {"content/Macros/sub/n.setting", "n"}});
  server_.put("/cover.png", "cover bytes");
  ASSERT_TRUE(install(42, zip, 2, "slug", "vendor", R"(,"coverUrl":")" + server_.url("/cover.png") + "\""));
  const fs::path product = fusion_ / "Macros" / "vendor" / "slug";
  EXPECT_EQ(tree(product), (std::vector<std::string>{"m.setting", "sub/", "sub/n.setting"}));
  EXPECT_EQ(sql("SELECT resource_type, path FROM installed_directories"), "macro|" + product.string() + "\n");
  // The manifest is stored word for word as it was in the pack, and the source is "purchase"
  // because of the command used.
  EXPECT_EQ(sql("SELECT product_id, slug, version, sku_id, sku_name, sku_edition, creator_vendor, install_source, "
                "version_check_status, manifest_json FROM installed_products"),
            "42|slug|1.0|7|Pro|2|vendor|purchase|no_requirement|" + manifest + "\n");
  // The cover is stored under the product id with the ending .webp, whatever its bytes are.
  EXPECT_EQ(test_support::read_file(f_.dir / "cache" / "covers" / "42.webp"), "cover bytes");
  EXPECT_EQ(call("store_get_product_cover", R"({"productId":42})").value.as_string(), (f_.dir / "cache" / "covers" / "42.webp").string());
  EXPECT_EQ(call("store_is_product_installed", R"({"productId":42})").json, "true");
  auto listed = call("store_list_installed_products", "{}");
  EXPECT_EQ(listed.value.find("total")->as_int(), 1);
  // The temporary archive and extraction folder went.
  EXPECT_EQ(tree(*f_.app->paths().private_temp() / "tavrin-install"), std::vector<std::string>{});

  // Reinstall with another file set: the old folder goes first.
  sql("INSERT INTO product_update_cache (product_id, latest_version, file_size, available_skus, checked_at) VALUES (42, '2', 1, '[]', 1);"
      "INSERT INTO grade_previews (id, display_name, drx_path, before_img, after_img, color_settings, product_id) VALUES ('g', 'g', '/x', '', '', '{}', 42);");
  ASSERT_TRUE(install(42, pack(manifest, {{"content/Macros/new.setting", "new"}})));
  // The files of the first pack are gone, so a reinstall replaces the folder and does not merge
  // into it.
  EXPECT_EQ(tree(product), (std::vector<std::string>{"new.setting"}));
  EXPECT_EQ(sql("SELECT count(*) FROM installed_directories"), "1\n");
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM product_update_cache) + (SELECT count(*) FROM grade_previews)"), "0\n");

  // Uninstall removes exactly that folder, the rows and the cover; the empty vendor folder too.
  fs::create_directories(fusion_ / "Macros" / "other");
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":42})").ok);
  EXPECT_FALSE(fs::exists(fusion_ / "Macros" / "vendor"));
  EXPECT_TRUE(fs::exists(fusion_ / "Macros" / "other"));
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM installed_products) + (SELECT count(*) FROM installed_directories)"), "0\n");
  EXPECT_FALSE(fs::exists(f_.dir / "cache" / "covers" / "42.webp"));
  EXPECT_EQ(call("store_get_product_cover", R"({"productId":42})").json, "null");
  EXPECT_EQ(call("store_is_product_installed", R"({"productId":42})").json, "false");
  // Uninstalling a product that is no longer on record is not an error.
  EXPECT_TRUE(call("store_uninstall_product", R"({"productId":42})").ok);

  // Two installations of one product at once run one after the other: one product, one folder.
  ASSERT_TRUE(install(42, zip));
  // launch::async forces real threads, so both commands run at once and meet at the install lock.
  // Either may come first; the second then reinstalls over the first.
  auto a = std::async(std::launch::async, [&] { return call("store_install_purchased_product", R"({"productId":42,"skuId":7,"locationPreference":2})"); });
  auto b = std::async(std::launch::async, [&] { return call("store_install_purchased_product", R"({"productId":42,"skuId":7,"locationPreference":2})"); });
  EXPECT_TRUE(a.get().ok);
  EXPECT_TRUE(b.get().ok);
  EXPECT_EQ(sql("SELECT count(*) FROM installed_products") + sql("SELECT count(*) FROM installed_directories"), "1\n1\n");
  EXPECT_EQ(tree(product), (std::vector<std::string>{"m.setting", "sub/", "sub/n.setting"}));
}

// Resolve's folder with a name that is not UTF-8: the rows keep the text that leads back to the files,
// and the uninstall removes exactly them.
TEST_F(Installer, AResolveFolderWhoseNameIsNotUtf8IsInstalledIntoAndUninstalledFrom) {
  // The byte 0xE9 at the end of a name is not valid UTF-8, though Linux file names may contain it.
  const fs::path support = f_.dir / "home" / "Resolve \xE9";
  // Lies over the fixture's variable until the end of this test, so the expected path is built
  // from `support` and not from fusion_.
  Env latin{"BMD_RESOLVE_SUPPORT_DIR", support.string()};
  ASSERT_TRUE(install(43, pack(R"({"id":"43","contents":[{"type":"macro"}]})", {{"content/Macros/m.setting", "macro"}})));
  const fs::path product = support / "Fusion" / "Macros" / "vendor" / "slug";
  EXPECT_EQ(tree(product), std::vector<std::string>{"m.setting"});
  // The row holds the text form. The uninstall below works only if path_bytes turns that text back
  // into the same bytes.
  EXPECT_EQ(sql("SELECT path FROM installed_directories"), common::path_text(product.native()) + "\n");
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":43})").ok);
  EXPECT_FALSE(fs::exists(product));
  EXPECT_EQ(sql("SELECT count(*) FROM installed_directories"), "0\n");
}

TEST_F(Installer, UnsafeNamesAndBadDownloadsInstallNothing) {
  auto zip = pack(R"({"id":"1","contents":[{"type":"lut"}]})", {{"content/a.cube", "lut"}});
  // Slug and vendor become folder names, so an empty one, "..", or one with a slash is refused.
  for (auto [slug, vendor] : {std::pair{"../x", "vendor"}, std::pair{"", "vendor"}, std::pair{"s", ".."}, std::pair{"s", "a/b"}}) {
    auto r = install(1, zip, 2, slug, vendor);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(R"("kind":"invalidParameters")"), std::string::npos) << r.error().message();
  }
  // No request at all: the names are checked before the download starts.
  EXPECT_EQ(server_.count(), 0u);

  f_.script("DesktopStoreService/GetDownloadURL",
            {fake_cloud::Reply::message(R"({"downloadUrl":")" + server_.url("/missing.zip") +
                                        R"(","productId":"1","creatorVendor":"v","slug":"s"})")});
  // The store's answer is in order, but the archive is not there, so the failure is reported as a
  // network error.
  auto missing = call("store_install_purchased_product", R"({"productId":1,"skuId":7,"locationPreference":2})");
  EXPECT_EQ(missing.json, R"({"kind":"network","message":"下载失败，HTTP 状态码: 404 Not Found"})");

  // The size and the SHA-256 the store names are checked; an unknown checksum form is only logged.
  test_support::write_file(f_.dir / "sum.zip", zip);
  // sha256sum prints the digest first, and its 64 characters are cut off from the file name after
  // it.
  const std::string sum = run_shell("sha256sum " + shell_quote(f_.dir / "sum.zip")).out.substr(0, 64);
  // Extra fields for the store's answer, and whether the install should then succeed. The two
  // refusals come first, so the check for no recorded product still holds when they run.
  const std::vector<std::pair<std::string, bool>> checks{
      {R"(,"fileSize":"3")", false},
      {R"(,"checksum":"sha256:)" + std::string(64, '0') + "\"", false},
      {R"(,"checksum":")" + sum + R"(","fileSize":")" + std::to_string(zip.size()) + "\"", true},
      {R"(,"checksum":"md5:abc")", true}};
  for (const auto& [extra, ok] : checks) {
    auto r = install(1, zip, 2, "s", "v", extra);
    EXPECT_EQ(r.has_value(), ok) << extra << (r ? "" : r.error().message());
    if (!r) {
      // A wrong size and a wrong digest are reported with the same message.
      EXPECT_NE(r.error().message().find("下载文件校验失败"), std::string::npos);
    }
    if (!ok) {
      EXPECT_EQ(sql("SELECT count(*) FROM installed_products"), "0\n");
    }
  }
}

TEST_F(Installer, EntriesInPriorityOrderSharedFilesAndFailures) {
  // Priorities 20, 10, 10: the two 10s first, in their written order.
  auto zip = pack(R"({"id":"5","contents":[{"type":"lottie","priority":20},{"type":"fuse","files":["a.fuse"],"priority":10},)"
                  R"({"type":"template","files":["t.setting"],"priority":10}]})",
                  {{"content/Fuses/a.fuse", "A"}, {"content/Templates/t.setting", "T"}, {"content/x.lottie", "L"}});
  // Entries with the same priority keep the order of the manifest, so a sort that is not stable
  // could break this.
  ASSERT_TRUE(install(5, zip));
  // A folder-mode entry lists its files too (the lottie folder copies all of "content/"), so that
  // uninstalling takes exactly those.
  EXPECT_EQ(sql("SELECT resource_type FROM installed_files ORDER BY id"), "fuse\ntemplate\nlottie\nlottie\nlottie\n");
  // The two entries in shared mode record files only. Their folders may belong to other products
  // too, so no folder is recorded for them.
  EXPECT_EQ(sql("SELECT resource_type FROM installed_directories"), "lottie\n");
  EXPECT_TRUE(fs::exists(fusion_ / "Fuses" / "vendor" / "a.fuse"));
  EXPECT_TRUE(fs::exists(fusion_ / "Templates" / "t.setting"));  // no vendor folder for a plain template

  // A Fuse listed by two products stays until the second goes.
  ASSERT_TRUE(install(6, pack(R"({"id":"6","contents":[{"type":"fuse","files":["a.fuse"]}]})", {{"content/Fuses/a.fuse", "A2"}}),
                      2, "other"));
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":5})").ok);
  // Two rows named this path when product 5 went, so its file removal left it. With product 6 the
  // count is 1 and the file goes.
  EXPECT_TRUE(fs::exists(fusion_ / "Fuses" / "vendor" / "a.fuse"));
  EXPECT_FALSE(fs::exists(fusion_ / "Templates" / "t.setting"));
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":6})").ok);
  EXPECT_FALSE(fs::exists(fusion_ / "Fuses" / "vendor" / "a.fuse"));

  // A pack that must be refused, with the kind and the beginning of the expected message.
  struct Bad {
    std::string manifest;
    std::vector<ZipEntry> content;
    std::string kind, message;
  };
  // An empty manifest text means an archive without manifest.json. In the second row the id is a
  // number, where a string is required. The last row has two bundles, so it is open which one to
  // install.
  const std::vector<Bad> bad{
      {"", {{"content/a.cube", "x"}}, "other", "读取 manifest.json 失败: "},
      {R"({"id":1,"contents":[]})", {{"content/a.cube", "x"}}, "other", "解析 manifest.json 失败: "},
      {R"({"id":"1","contents":[{"type":"lut"}]})", {{"other/a.cube", "x"}}, "other",
       "ZIP 包格式不正确：缺少 content/ 目录。请确保 ZIP 包结构为 manifest.json + content/{files}"},
      {R"({"id":"1","contents":[{"type":"fuse","shared":false}]})", {{"content/Fuses/a.fuse", "x"}}, "other",
       "资源类型 fuse 使用共享目录模式，必须提供 files 列表"},
      {R"({"id":"1","contents":[{"type":"fuse","files":["../../../evil.fuse"]}]})", {{"content/Fuses/a.fuse", "x"}}, "other",
       "资源文件路径不合法"},
      {R"({"id":"1","contents":[{"type":"workflow"}]})", {{"content/a", "x"}}, "invalidParameters", "未知的资源类型: workflow"},
      {R"({"id":"1","contents":[{"type":"ofx"}]})", {{"content/a.ofx.bundle/x", "x"}, {"content/b.ofx.bundle/y", "y"}}, "other",
       "压缩包里有 2 个 *.ofx.bundle，无法确定装哪个: "},
  };
  for (const auto& b : bad) {
    std::vector<ZipEntry> entries = b.content;
    if (!b.manifest.empty()) entries.insert(entries.begin(), {"manifest.json", b.manifest});
    fs::path z = f_.dir / "bad.zip";
    // make_zip only checks that the file exists, so an archive from the round before would hide a
    // failed run.
    fs::remove(z);
    make_zip(z, entries);
    auto r = install(9, test_support::read_file(z));
    ASSERT_FALSE(r) << b.message;
    // The message is the command's whole JSON answer, so the kind and text are taken out of it.
    auto answer = common::json::parse(r.error().message());
    EXPECT_EQ(answer->find("kind")->as_string(), b.kind) << r.error().message();
    EXPECT_EQ(answer->find("message")->as_string().rfind(b.message, 0), 0u) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(f_.dir / "evil.fuse"));
  // Product 9 was never recorded, and uninstalling it still succeeds.
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":9})").ok);
  EXPECT_EQ(sql("SELECT count(*) FROM installed_products"), "0\n");
}

TEST_F(Installer, OfxBundlesInstallIntoTheOfxFolder) {
  auto zip = pack(R"({"id":"3","contents":[{"type":"ofx"}]})", {{"content/Grain.ofx.bundle/Contents/Linux-x86-64/Grain.ofx", "so"}});
  // The bundle lands directly in the OFX folder, without vendor or slug, and although location 2
  // was asked for.
  ASSERT_TRUE(install(3, zip));
  EXPECT_TRUE(fs::exists(f_.dir / "ofx" / "Grain.ofx.bundle" / "Contents" / "Linux-x86-64" / "Grain.ofx"));
  EXPECT_EQ(sql("SELECT resource_type, path FROM installed_directories"), "ofx|" + (f_.dir / "ofx" / "Grain.ofx.bundle").string() + "\n");
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":3})").ok);
  // An OFX entry is removed as a whole tree, so nothing of the bundle's inner folders is left.
  EXPECT_FALSE(fs::exists(f_.dir / "ofx" / "Grain.ofx.bundle"));
  EXPECT_TRUE(fs::exists(f_.dir / "ofx"));  // pruning stops at the OFX folder
}

TEST_F(Installer, AnOfxFolderTheUserCannotWriteGoesThroughTheElevator) {
  auto zip = pack(R"({"id":"4","contents":[{"type":"ofx"}]})", {{"content/Grain.ofx.bundle/Contents/Grain.ofx", "so"}});
  // A dismissed dialog is a cancellation.
  fs::create_directories(f_.dir / "locked");
  ::chmod((f_.dir / "locked").c_str(), 0555);
  Env ofx("TAVRIN_OFX_DIR", (f_.dir / "locked").string());
  // The bundle does not exist yet, so the question is whether its parent folder can be written.
  // For root it can, and the test has nothing to show.
  if (!elevated_fs_needs(f_.dir / "locked" / "Grain.ofx.bundle")) {
    ::chmod((f_.dir / "locked").c_str(), 0755);
    GTEST_SKIP() << "every folder is writable for this user (root): the elevated path is not reached";
  }
  Env elevator("TAVRIN_ELEVATOR", TAVRIN_TEST_ELEVATOR);
  // The exit status 126 is taken as a dismissed dialog, so the answer must be "cancelled" and not
  // a general failure.
  Env dismissed("ELEVATOR_EXIT", "126");
  // The folder gets its write permission back straight after this call and before the assertions,
  // because a failed one would return early and leave a folder that cannot be cleaned up.
  auto r = install(4, zip);
  ::chmod((f_.dir / "locked").c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(R"("kind":"cancelled")"), std::string::npos) << r.error().message();
}

TEST_F(Installer, PackerOutputOfScriptsAndTemplatesInstalls) {
  // The creator's packer lists "Scripts/…" and "Templates/…" with their folders in front.
  fs::path src = f_.dir / "src.zip";
  // Five files for five ways of matching. "Scripts/tool.py" is in no known script folder, and
  // "Templates/Mine" is no known template folder, so both depend on the fallback.
  make_zip(src, {{"Scripts/Color/grade.lua", "g"}, {"Scripts/tool.py", "t"}, {"Templates/Edit/Titles/Lower.setting", "l"},
                 {"Templates/Mine/own.setting", "o"}, {"Modules/Lua/lib.lua", "m"}});
  auto prepared = creator::prepare_zip_with_manifest(*f_.app, src.string(), 77, "pack", "script", "files");
  ASSERT_TRUE(prepared) << prepared.error().display();
  auto manifest = run_shell("unzip -p " + shell_quote(*prepared) + " manifest.json").out;
  // The packer writes the whole path into the file list, and the installer has to cope with the
  // source folder in front.
  EXPECT_NE(manifest.find("\"Scripts/Color/grade.lua\""), std::string::npos) << manifest;
  ASSERT_TRUE(install(77, test_support::read_file(*prepared)));
  // The matched "Scripts/Color" is cut off and replaced by the target folder with the vendor below
  // it.
  EXPECT_TRUE(fs::exists(fusion_ / "Scripts" / "Color" / "vendor" / "grade.lua"));
  // Nothing matched this path, so it is a script without a subtype: it goes to Utility and keeps
  // its own "Scripts/" below the vendor folder.
  EXPECT_TRUE(fs::exists(fusion_ / "Scripts" / "Utility" / "vendor" / "Scripts" / "tool.py"));
  EXPECT_TRUE(fs::exists(fusion_ / "Modules" / "Lua" / "vendor" / "lib.lua"));
  auto bundle = creator::prepare_zip_with_manifest(*f_.app, src.string(), 78, "pack2", "bundle", "files");
  ASSERT_TRUE(bundle);
  // Location 1 sends the same content to the system folder.
  ASSERT_TRUE(install(78, test_support::read_file(*bundle), 1, "pack2"));
  EXPECT_TRUE(fs::exists(f_.dir / "opt" / "resolve" / "Fusion" / "Templates" / "Edit" / "Titles" / "vendor" / "Lower.setting"));
  // A template without a subtype gets no vendor folder and keeps its own "Mine".
  EXPECT_TRUE(fs::exists(f_.dir / "opt" / "resolve" / "Fusion" / "Templates" / "Mine" / "own.setting"));
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":77})").ok);
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":78})").ok);
  // Looks for files only, so folders that remain do not matter here.
  EXPECT_EQ(run_shell("find " + shell_quote(f_.dir / "opt") + " " + shell_quote(fusion_) + " -type f").out, "");
}

// Modes, the record and the temporary folder: placed files are never writable by others, only a
// complete install is recorded, a failure leaves nothing, and uninstalling keeps the user's files.
TEST_F(Installer, PlacedFilesAreSafeAndOnlyCompleteInstallsAreRecorded) {
  const std::string manifest = R"({"id":"60","contents":[{"type":"macro"},{"type":"fuse","files":["a.fuse"]}]})";
  // The modes ask for too much on purpose: writable by everyone, and set-user-ID in 0104755.
  ASSERT_TRUE(install(60, pack(manifest, {{"content/Macros/m.setting", "m", 0100777},
                                          {"content/Macros/sub/", "", 040777},
                                          {"content/Macros/sub/n.setting", "n", 0104755},
                                          {"content/Fuses/a.fuse", "A", 0100666}})));
  const fs::path product = fusion_ / "Macros" / "vendor" / "slug";
  struct stat st {};
  for (const fs::path& f : {product / "m.setting", product / "sub" / "n.setting", fusion_ / "Fuses" / "vendor" / "a.fuse"}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    // The mask 07777 takes in the set-ID and sticky bits, so exactly 0644 proves that the special
    // bits were dropped along with the excess permissions.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }
  for (const fs::path& d : {product, product / "sub", fusion_ / "Fuses" / "vendor"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    // For folders, no special bit and no write permission for group or others may be set; the
    // other bits are left open.
    EXPECT_EQ(st.st_mode & 07022, 0u) << d;
  }
  // The two macro files and the Fuse; the folder entry "sub/" does not count as a file.
  EXPECT_EQ(sql("SELECT count(*) FROM installed_files WHERE product_id = 60"), "3\n");

  // The user's own files in the product folder stay; the placed ones and emptied folders go.
  test_support::write_file(product / "mine.setting", "mine");
  test_support::write_file(product / "sub" / "notes.txt", "notes");
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":60})").ok);
  // "sub" is not empty because of the notes and stays, and so the product folder stays as well.
  EXPECT_EQ(tree(product), (std::vector<std::string>{"mine.setting", "sub/", "sub/notes.txt"}));
  EXPECT_FALSE(fs::exists(fusion_ / "Fuses" / "vendor" / "a.fuse"));
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM installed_products) + (SELECT count(*) FROM installed_files)"), "0\n");
  // Clears the user's files, so the checks below can expect no vendor folder and no file at all.
  fs::remove_all(fusion_ / "Macros");

  // A failure after some files were placed: no record, none of the files, an empty temporary folder.
  const std::string broken = R"({"id":"61","contents":[{"type":"macro"},{"type":"fuse","files":["missing.fuse"]}]})";
  auto failed = install(61, pack(broken, {{"content/Macros/m.setting", "m"}}));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("复制文件失败"), std::string::npos) << failed.error().message();
  EXPECT_EQ(call("store_is_product_installed", R"({"productId":61})").json, "false");
  // The sum over the three tables is zero only if each of them is empty.
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM installed_products) + (SELECT count(*) FROM installed_files) + "
                "(SELECT count(*) FROM installed_directories)"),
            "0\n");
  EXPECT_FALSE(fs::exists(fusion_ / "Macros" / "vendor"));
  EXPECT_EQ(run_shell("find " + shell_quote(fusion_) + " -type f").out, "");
  EXPECT_EQ(tree(*f_.app->paths().private_temp() / "tavrin-install"), std::vector<std::string>{});

  // A small pack that inflates far beyond its size is refused, and its temporary files go with it.
  fs::path bomb = f_.dir / "bomb.zip";
  ASSERT_EQ(run_shell("python3 -c " + shell_quote("import zipfile,sys\n"
                                                  "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                                                  "z.writestr('manifest.json', '{\"id\":\"62\",\"contents\":[{\"type\":\"lut\"}]}')\n"
                                                  "z.writestr('content/big.cube', b'0'*(80<<20))\n") +
                      " " + shell_quote(bomb)).status,
            0);
  // The pack is below 1 MiB while its one large entry inflates to 80 MiB, which the installer's
  // own limits refuse.
  ASSERT_LT(fs::file_size(bomb), 1u << 20);
  auto big = install(62, test_support::read_file(bomb));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("超过大小上限"), std::string::npos) << big.error().message();
  EXPECT_EQ(tree(*f_.app->paths().private_temp() / "tavrin-install"), std::vector<std::string>{});
  EXPECT_EQ(call("store_is_product_installed", R"({"productId":62})").json, "false");
}

// What a process killed in the middle of an install leaves: files on disk and a journal, no record.
// The next install or uninstall undoes exactly those files, and nothing the journal does not name.
TEST_F(Installer, AnInstallCutShortIsUndoneByTheNextOne) {
  // The state is built by hand: a placed file and its folders, without any row in the database.
  const fs::path placed = fusion_ / "Macros" / "vendor" / "cut";
  test_support::write_file(placed / "half.setting", "h");
  // Lies in a folder on the way to the placed file, but the journal does not name it, so it must
  // survive.
  test_support::write_file(fusion_ / "Macros" / "keep.setting", "k");
  // The journal's file name is the product id.
  const fs::path journal = f_.app->paths().app_data / "install-pending" / "63";
  // Each record is a kind letter, "D" for a folder or "F" for a file, then the path and a NUL
  // byte. The NUL is added as a std::string, because a literal would end at it. The last record
  // has no NUL and so counts as unfinished.
  std::string text = "D" + (fusion_ / "Macros" / "vendor").string() + std::string(1, '\0') + "D" + placed.string() +
                     std::string(1, '\0') + "F" + (placed / "half.setting").string() + std::string(1, '\0') + "F" +
                     (placed / "never-written").string();  // a record cut short names nothing
  test_support::write_file(journal, text);
  // Product 99 is not installed. The command is used because it runs the recovery before it looks
  // at its own product.
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":99})").ok);
  EXPECT_FALSE(fs::exists(fusion_ / "Macros" / "vendor"));
  EXPECT_EQ(test_support::read_file(fusion_ / "Macros" / "keep.setting"), "k");
  // With its work done the journal goes, so the next start does not undo anything again.
  EXPECT_FALSE(fs::exists(journal));
}

// A file or bundle of the user's own where a pack puts one is never replaced, so no uninstall or undo
// can take it: the install is refused with its name and nothing of it stays. A file an installed
// product recorded is replaced as before, and stays for the product that still lists it.
TEST_F(Installer, AUsersFileWhereThePackPutsOneIsKeptAndTheInstallRefused) {
  const fs::path product = fusion_ / "Macros" / "vendor" / "slug";
  const fs::path fuses = fusion_ / "Fuses" / "vendor";
  const fs::path bundle = f_.dir / "ofx" / "Grain.ofx.bundle";
  // A file of the user's at or inside the place where the pack wants to put something.
  struct Case {
    const char* what;
    fs::path users;  // the user's file, made before the install
    std::string manifest;
    std::vector<ZipEntry> content;
  };
  // The pack also holds a.setting, which can be placed before the conflict is met, so each case
  // checks the undo as well as the refusal.
  const std::vector<Case> cases = {
      {"a product folder", product / "m.setting", R"({"id":"70","contents":[{"type":"macro"}]})",
       {{"content/Macros/a.setting", "a"}, {"content/Macros/m.setting", "pack"}}},
      {"a shared folder", fuses / "a.fuse", R"({"id":"70","contents":[{"type":"macro"},{"type":"fuse","files":["a.fuse"]}]})",
       {{"content/Macros/a.setting", "a"}, {"content/Fuses/a.fuse", "pack"}}},
      {"an OFX bundle", bundle / "Contents" / "mine.txt", R"({"id":"70","contents":[{"type":"macro"},{"type":"ofx"}]})",
       {{"content/Macros/a.setting", "a"}, {"content/Grain.ofx.bundle/Contents/Linux-x86-64/Grain.ofx", "so"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::write_file(c.users, "mine");
    auto r = install(70, pack(c.manifest, c.content));
    ASSERT_FALSE(r);
    // The refusal says that the file belongs to no installed product.
    EXPECT_NE(r.error().message().find("不属于任何已安装产品"), std::string::npos) << r.error().message();
    EXPECT_EQ(test_support::read_file(c.users), "mine");
    EXPECT_FALSE(fs::exists(product / "a.setting"));  // what the install placed before it stopped went
    EXPECT_EQ(call("store_is_product_installed", R"({"productId":70})").json, "false");
    // Files are written under a temporary ".….part-…" name first, and none of those may be left
    // over either.
    EXPECT_EQ(run_shell("find " + shell_quote(fusion_) + " " + shell_quote(f_.dir / "ofx") + " -name '.*part-*' 2>/dev/null").out, "");
    // There is no record of product 70, so this uninstall must not touch the user's file.
    ASSERT_TRUE(call("store_uninstall_product", R"({"productId":70})").ok);
    EXPECT_EQ(test_support::read_file(c.users), "mine");
    // Removed so that the next case starts with its own file only.
    fs::remove(c.users);
  }
  // A shared file another installed product recorded is replaced, and kept for it at this uninstall.
  const std::string shared = R"({"id":"71","contents":[{"type":"fuse","files":["s.fuse"]}]})";
  ASSERT_TRUE(install(71, pack(shared, {{"content/Fuses/s.fuse", "first"}})));
  // The slug differs but the vendor is the same, so both products share the path
  // Fuses/vendor/s.fuse.
  ASSERT_TRUE(install(72, pack(shared, {{"content/Fuses/s.fuse", "second"}}), 2, "other"));
  EXPECT_EQ(test_support::read_file(fuses / "s.fuse"), "second");
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":72})").ok);
  // Product 71 still has a row for this path, so the file stays, now with the content of the
  // second pack.
  EXPECT_TRUE(fs::exists(fuses / "s.fuse"));
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":71})").ok);
  EXPECT_FALSE(fs::exists(fuses / "s.fuse"));
}

// A process killed while a file was being written leaves its temporary name beside the product's
// files, and its download and extracted tree in the private temporary folder: the journal names
// each before it is made, and the next install or start takes them away (only names an install
// makes), whether or not the product was recorded.
TEST_F(Installer, TheTemporariesOfAKilledInstallGoAtTheNextOne) {
  const fs::path dir = fusion_ / "Macros" / "vendor" / "cut";
  // The form of a temporary name: a dot, the file's name, then ".part-" and two numbers. The
  // recovery removes only names of this form.
  const fs::path part = dir / ".m.setting.part-4242-0";
  const fs::path odd = dir / ".m.setting.partial";  // not a name an install makes
  test_support::write_file(part, "half");
  test_support::write_file(odd, "o");
  // Archives are kept here as id_slug.zip and unpacked into id_slug_temp, which is the form the
  // next lines imitate.
  const fs::path downloads = *f_.app->paths().private_temp() / "tavrin-install";
  test_support::write_file(downloads / "64_cut.zip", "zip");
  test_support::write_file(downloads / "64_cut_temp" / "content" / "x", "x");
  test_support::write_file(downloads / "keep.zip", "other");
  const fs::path journal = f_.app->paths().app_data / "install-pending" / "64";
  // Builds one complete journal record; the closing NUL marks it as finished.
  const auto rec = [](char k, const fs::path& p) { return std::string(1, k) + p.string() + std::string(1, '\0'); };
  // "A" stands before an archive, "X" before an extracted tree and "P" before a partly written
  // file. Some records name things an install would not make, such as keep.zip and the ".partial"
  // file, and these must be left alone even though the journal lists them. The "F" record names a
  // file that was never finished, which must not stop the recovery.
  test_support::write_file(journal, rec('A', downloads / "64_cut.zip") + rec('X', downloads / "64_cut_temp") +
                                        rec('P', downloads / "keep.zip") + rec('A', downloads / "keep.zip.x") +
                                        rec('P', part) + rec('P', odd) + rec('F', dir / "m.setting"));
  ASSERT_TRUE(call("store_uninstall_product", R"({"productId":99})").ok);
  EXPECT_FALSE(fs::exists(part));
  // Listed in the journal, but without the ".part-" form with its numbers, so it stays.
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_EQ(tree(downloads), std::vector<std::string>{"keep.zip"});
  EXPECT_FALSE(fs::exists(journal));
}

// "System" installs go to Resolve's system folder of this platform: on Linux its install folder.
TEST(InstallTargets, SystemLocationIsResolvesLinuxFolder) {
  const char* old = std::getenv("BMD_RESOLVE_SYSTEM_DIR");
  // Copied into a string, because the pointer from getenv may no longer be valid after the
  // variable is changed.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("BMD_RESOLVE_SYSTEM_DIR");
  auto base = install::get_install_base_dir("macro", std::nullopt, 1, "/lib");
  // Put back before the first assertion, which could leave the test early.
  if (saved) ::setenv("BMD_RESOLVE_SYSTEM_DIR", saved->c_str(), 1);
  ASSERT_TRUE(base);
  // On a machine with this folder the system location may lead there, so the Linux path cannot be
  // expected.
  if (fs::exists("/Library/Application Support/Blackmagic Design/DaVinci Resolve")) GTEST_SKIP() << "a macOS folder exists";
  EXPECT_EQ(*base, fs::path("/opt/resolve/Fusion/Macros"));
  // Once set, the variable takes the place of the built-in folder, and "LUT" is added below it.
  Env sys("BMD_RESOLVE_SYSTEM_DIR", "/elsewhere");
  EXPECT_EQ(*install::get_install_base_dir("lut", std::nullopt, 1, "/lib"), fs::path("/elsewhere/LUT"));
}

}  // namespace
