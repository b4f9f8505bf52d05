// The file commands through the real dispatcher, on trees the tests make.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include "common/result.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "common/clock.hpp"
#include "tavrin/file/file.hpp"
#include "tavrin/file/system_tools.hpp"
#include "tavrin_fs/copy_ops.hpp"
#include "tavrin_fs/file_metadata.hpp"
#include "tavrin_fs/system_copy.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/support.hpp"

namespace {

namespace fsys = std::filesystem;
using test_support::AppHarness;
using test_support::TempDir;
using test_support::write_file;
using common::json::Value;

// Gives the path as a JSON string, quotes included, so the tests can splice it straight into
// hand-built arguments. Quotes and backslashes in a name come out escaped, which the odd names
// further down depend on.
std::string q(const fsys::path& p) { return common::json::dump(common::json::Value(p.string())); }
// A missing key yields a shared null value instead of a null pointer, so lookups can be chained
// and a missing field fails as a plain mismatch. Otherwise the result points into `v`, which has
// to outlive it.
const common::json::Value& F(const common::json::Value& v, const char* k) {
  static const common::json::Value null;
  const auto* f = v.find(k);
  return f ? *f : null;
}

// GoogleTest builds a new fixture for each test, so no test sees another's harness or tree.
// Environment variables and the providers set through free functions belong to the process
// instead, and the tests put several of them back by hand.
class FileCommands : public ::testing::Test {
protected:
  void SetUp() override { tavrin_app_lib::file::register_file_commands(h.commands()); }
  AppHarness h{"tavrin-file"};
  TempDir dir{"tavrin-file-tree"};
};

void make_script(const fsys::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fsys::permissions(p, fsys::perms::owner_all);
}

TEST_F(FileCommands, VideoListingFoldsSequencesAndSortsByBytes) {
  // The names mix digits, both cases, a hidden file and a non-video; the last two must be missing
  // from the listing.
  for (const char* n : {"b.mov", "A.mov", "a.mov", "10.mov", "9.mov", ".hidden.mov", "notes.txt"}) write_file(dir / n, "x");
  // Pads the number to four digits: for i = 7 three zeros go in front, giving A001_0007.dng. Each
  // frame holds five bytes, which makes the folded size checkable.
  for (int i = 1; i <= 100; ++i) write_file(dir / ("A001_" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i) + ".dng"), "12345");
  auto a = h.call("list_video_files_with_metadata", "{\"p\":" + q(dir.path()) + "}");
  ASSERT_TRUE(a.ok) << a.json;
  std::vector<std::string> names;
  for (const auto& r : a.value.as_array()) names.push_back(F(r, "name").as_string());
  // Plain byte order, not natural or case-blind order: "10" comes before "9" because '1' is less
  // than '9', capitals come before small letters, and "A.mov" precedes "A001" because '.' is less
  // than '0'.
  EXPECT_EQ(names, (std::vector<std::string>{"10.mov", "9.mov", "A.mov", "A001_[0001-0100].dng", "a.mov", "b.mov"}));
  // The folded row stands for the whole run: its path is the first frame's and its size is the
  // sum, 100 frames of 5 bytes = 500.
  const auto& seq = a.value.as_array()[3];
  EXPECT_EQ(F(seq, "path").as_string(), (dir / "A001_0001.dng").string());
  EXPECT_EQ(F(seq, "size").as_double(), 500.0);
  EXPECT_TRUE(F(seq, "isVideo").as_bool());

  // A path that exists but is a file is refused as a bad parameter; a path that does not exist
  // gets its own message below.
  auto bad = h.call("list_video_files", "{\"p\":" + q(dir / "b.mov") + "}");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(F(bad.value, "kind").as_string(), "invalidParameters");
  auto missing = h.call("list_folders", "{\"p\":" + q(dir / "nope") + "}");
  EXPECT_EQ(F(missing.value, "message").as_string(), "Path does not exist: " + (dir / "nope").string());
}

TEST_F(FileCommands, DirectoryListingIconsOneProviderCallPerKeyAndUtcTimes) {
  write_file(dir / "a.mov", "x");
  write_file(dir / "b.MOV", "x");
  write_file(dir / "c.txt", "x");
  fsys::create_directory(dir / "sub");
  fsys::create_directory(dir / "sub2");
  // The link's target is never created, so the entry can be listed but its target has no size to
  // read.
  fsys::create_symlink(dir / "gone", dir / "broken");
  std::atomic<int> calls{0};
  // Counts the requests and returns a plain square of four bytes per pixel. It holds `calls` by
  // reference, so it must not stay installed once this test returns.
  tavrin_fs::set_icon_provider([&](const fsys::path&, int size) -> std::optional<tavrin_fs::IconPixels> {
    ++calls;
    tavrin_fs::IconPixels px{size, size, std::vector<unsigned char>(static_cast<size_t>(size) * size * 4, 200)};
    return px;
  });
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto a = h.call("list_directory_items_with_metadata", "{\"p\":" + q(dir.path()) + "}");
  // Taken out before the first assertion that could leave the test early, since the provider would
  // otherwise outlive the counter it refers to. It also means the theme check at the end does not
  // go through it.
  tavrin_fs::set_icon_provider(nullptr);
  ASSERT_TRUE(a.ok) << a.json;
  std::vector<std::string> names;
  for (const auto& r : a.value.as_array()) {
    names.push_back(F(r, "name").as_string());
    // The broken link still gets a row, with a null size; the icon and time checks are skipped for
    // it.
    if (F(r, "name").as_string() == "broken") {
      EXPECT_TRUE(F(r, "size").is_null());
      continue;
    }
    EXPECT_TRUE(F(r, "iconPath").as_string().starts_with("data:image/webp;base64,UklGR")) << F(r, "name").as_string();
    EXPECT_TRUE(F(r, "modified").as_string().ends_with("Z"));
  }
  // Folders come first, then the rest by name, with the broken link sorted among the files. The
  // six entries need four icons because the two folders share one, and so do "mov" and "MOV".
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "sub2", "a.mov", "b.MOV", "broken", "c.txt"}));
  // <dir>, mov, <none> (the broken link has no extension), txt
  EXPECT_EQ(calls.load(), 4);

  // The theme's own icon, when the icon theme is installed.
  if (fsys::exists("/usr/share/icons/Adwaita")) {
    auto icon = tavrin_fs::get_file_icon(dir / "sub");
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->starts_with("data:image/webp;base64,UklGR"));
  }
}

TEST_F(FileCommands, ReadingTextRefusesWhatIsNotARegularFile) {
  write_file(dir / "a.txt", "héllo");
  // The text comes back as UTF-8 inside the JSON string, with the accented letter not turned into
  // an escape.
  EXPECT_EQ(h.call("fs_read_text_file", "{\"path\":" + q(dir / "a.txt") + "}").json, "\"héllo\"");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  // A FIFO would wait for a writer for ever, /dev/zero would fill memory: both are refused at once.
  for (const fsys::path& p : {dir / "pipe.txt", fsys::path("/dev/zero")}) {
    auto a = h.call("fs_read_text_file", "{\"path\":" + q(p) + "}");
    EXPECT_FALSE(a.ok) << p;
    EXPECT_NE(a.json.find("not a regular file"), std::string::npos) << a.json;
  }
  // A folder is refused as well; the wording is left open here.
  EXPECT_FALSE(h.call("fs_read_text_file", "{\"path\":" + q(dir.path()) + "}").ok);
}

TEST_F(FileCommands, DrxGroupsAndLoops) {
  write_file(dir / "a.drx", "x");
  // The extension is matched without regard to case, so this one counts. The next two do not:
  // ".drx" is a bare hidden name with no extension, and the other file's extension is "bak".
  write_file(dir / "Looks/b.DRX", "x");
  write_file(dir / "Looks/.drx", "x");
  write_file(dir / "Looks/notes.drx.bak", "x");
  auto a = h.call("list_drx_files_grouped", "{\"p\":" + q(dir.path()) + "}");
  ASSERT_TRUE(a.ok) << a.json;
  ASSERT_EQ(a.value.as_array().size(), 2u);
  // Files directly in the chosen folder form a group with an empty label; the others are labelled
  // by their folder.
  EXPECT_EQ(F(a.value.as_array()[0], "label").as_string(), "");
  EXPECT_EQ(F(a.value.as_array()[1], "label").as_string(), "Looks");
  EXPECT_EQ(F(a.value.as_array()[1], "items").as_array().size(), 1u);

  // Two links into each other's folders: the walk fails at once.
  fsys::create_directories(dir / "x");
  fsys::create_directories(dir / "y");
  // Going down x/to_y/to_x leads back to x, so a walk that follows links would never reach an end
  // on its own.
  fsys::create_directory_symlink(dir / "y", dir / "x/to_y");
  fsys::create_directory_symlink(dir / "x", dir / "y/to_x");
  auto loop = h.call("list_drx_files_grouped", "{\"p\":" + q(dir.path()) + "}");
  // The loop fails the whole listing, even though a.drx and the Looks folder could still be read.
  // The copy command, by contrast, reports a loop against the one item.
  ASSERT_FALSE(loop.ok);
  EXPECT_EQ(F(loop.value, "kind").as_string(), "io");
}

TEST_F(FileCommands, CopyResolutionsGuardsAndLoops) {
  write_file(dir / "src/clip.mov", "new");
  write_file(dir / "A/B/f.txt", "f");
  // Builds the argument by hand: a comma goes before each source but the first, and the bracket
  // opened in `list` is closed by the text that follows it.
  auto call = [&](const std::vector<fsys::path>& sources, const fsys::path& dest, const char* res) {
    std::string list = "[";
    for (size_t i = 0; i < sources.size(); ++i) list += (i ? "," : "") + q(sources[i]);
    return h.call("copy_files_resolved",
                  "{\"sourcePaths\":" + list + "],\"destination\":" + q(dest) + ",\"resolution\":\"" + res + "\"}");
  };
  // Overwriting a file with itself would put the source at risk, so copying into its own folder
  // makes a numbered duplicate even when "overwrite" is asked for.
  auto own = call({dir / "src/clip.mov"}, dir / "src", "overwrite");
  ASSERT_TRUE(own.ok) << own.json;
  EXPECT_EQ(F(own.value, "copied").as_double(), 1.0);
  EXPECT_TRUE(fsys::exists(dir / "src/clip (1).mov"));
  // "clip (1).mov" is now taken, so the next free number is 2.
  call({dir / "src/clip.mov"}, dir / "src", "keepBoth");
  EXPECT_TRUE(fsys::exists(dir / "src/clip (2).mov"));

  // A folder cannot go into its own subfolder, as the copy would keep feeding itself. That item is
  // listed as failed while the clip beside it is still copied, and the call as a whole succeeds.
  auto self = call({dir / "A", dir / "src/clip.mov"}, dir / "A/B", "keepBoth");
  ASSERT_TRUE(self.ok);
  EXPECT_EQ(F(self.value, "copied").as_double(), 1.0);
  EXPECT_EQ(F(F(self.value, "failed").as_array()[0], "error").as_string(), "不能粘贴到自身或其子目录");

  fsys::create_directory(dir / "dest");
  // "abort" copies nothing even into an empty folder with no name clash, and it counts as neither
  // an error nor a failed item.
  auto abort = call({dir / "src/clip.mov"}, dir / "dest", "abort");
  EXPECT_EQ(abort.json, "{\"copied\":0,\"failed\":[]}");
  EXPECT_TRUE(fsys::is_empty(dir / "dest"));

  // A file onto a folder of the same name is refused; the folder stays.
  fsys::create_directory(dir / "dest/clip.mov");
  auto onto = call({dir / "src/clip.mov"}, dir / "dest", "overwrite");
  EXPECT_EQ(F(F(onto.value, "failed").as_array()[0], "error").as_string(), "目标已存在同名目录，拒绝用文件覆盖");

  // An overwrite that cannot read its source leaves the existing file whole.
  write_file(dir / "dest2/data.bin", "precious");
  write_file(dir / "src2/data.bin", "unreadable");
  fsys::create_directory(dir / "src2/data.bin.d");
  // The source is a folder, so reading it as a file fails whatever the user's rights. A true `r`
  // here means the copy reported an error.
  auto r = tavrin_fs::copy_ops::copy_file_replacing(dir / "src2/data.bin.d", dir / "dest2/data.bin");
  EXPECT_TRUE(r);
  EXPECT_EQ(test_support::read_file(dir / "dest2/data.bin"), "precious");

  // A folder holding a link to itself is copied up to the loop, which fails that item.
  write_file(dir / "loop/a.txt", "a");
  fsys::create_directory_symlink(dir / "loop", dir / "loop/again");
  auto loop = call({dir / "loop"}, dir / "dest", "keepBoth");
  ASSERT_TRUE(loop.ok);
  EXPECT_EQ(F(loop.value, "copied").as_double(), 0.0);
  EXPECT_EQ(F(loop.value, "failed").as_array().size(), 1u);

  // A missing destination fails the whole call, so the message sits at the top of the reply and
  // not in a "failed" list.
  auto nodest = call({dir / "src/clip.mov"}, dir / "nope", "overwrite");
  EXPECT_EQ(F(nodest.value, "message").as_string(), "目标目录不存在: " + (dir / "nope").string());
  // A name that is free comes back unchanged. Once it is taken, the number goes before the last
  // extension, so "archive.tar.gz" becomes "archive.tar (1).gz"; ".profile" counts as having no
  // extension and gets it at the end.
  EXPECT_EQ(tavrin_fs::copy_ops::next_available_name(dir / "src", "archive.tar.gz"), "archive.tar.gz");
  write_file(dir / "src/archive.tar.gz", "");
  write_file(dir / "src/.profile", "");
  EXPECT_EQ(tavrin_fs::copy_ops::next_available_name(dir / "src", "archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(tavrin_fs::copy_ops::next_available_name(dir / "src", ".profile"), ".profile (1)");
}

TEST_F(FileCommands, SystemCopyHandsTheScriptToOsascript) {
  TempDir bin{"tavrin-bin"};
  make_script(bin / "osascript", "printf '%s' \"$2\" > " + test_support::shell_quote(bin / "script"));
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  // A quote and a backslash would each break an AppleScript string if they were passed on bare.
  write_file(dir / "we\"ird\\name.mov", "x");
  fsys::create_directory(dir / "folder");
  fsys::create_directory(dir / "out");
  std::vector<std::string> events;
  h.app().listen([&](std::string_view ev, const std::string& payload) { events.push_back(std::string(ev) + payload); });
  auto a = h.call("copy_files_with_system_ui", "{\"sourcePaths\":[" + q(dir / "we\"ird\\name.mov") + "," + q(dir / "folder") +
                                                   "],\"destination\":" + q(dir / "out") + "}");
  ASSERT_TRUE(a.ok) << a.json;
  const std::string d = dir.path().string();
  // One "duplicate" line per source, in the order given, naming a file or a folder according to
  // what is on disk. The quote and the backslash in the name each gain a backslash.
  EXPECT_EQ(test_support::read_file(bin / "script"),
            "tell application \"Finder\"\n    duplicate file (POSIX file \"" + d + "/we\\\"ird\\\\name.mov\") to folder (POSIX file \"" + d +
                "/out\")\n    duplicate folder (POSIX file \"" + d + "/folder\") to folder (POSIX file \"" + d + "/out\")\nend tell");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("复制完成"), std::string::npos);

  make_script(bin / "osascript", "exit 1");
  auto fail = h.call("copy_files_with_system_ui", "{\"sourcePaths\":[],\"destination\":" + q(dir / "out") + "}");
  EXPECT_EQ(F(fail.value, "message").as_string(), "AppleScript execution failed");
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(FileCommands, ExportLooksStaysInsideTheFolder) {
  // Supplies the looks directly, so the video named below need not exist.
  tavrin_app_lib::file::set_look_finder([](const fsys::path&) {
    using L = tavrin_app_lib::file::EmbeddedLook;
    // The first look has seven numbers: two full rows of three, and a spare 0.9 that must not
    // appear in the cube file. The second has a name that would climb out of the folder if used as
    // a path.
    return common::Expected<std::vector<L>, std::string>(
        std::vector<L>{L{"709 \"warm\"", {0.5f, 1.f, 0.f, 0.1f, 0.2f, 0.3f, 0.9f}, 2, false}, L{"../x", {0, 0, 0}, 2, true}});
  });
  // Neither level exists yet; the export has to create both.
  auto out = dir / "one/two";
  auto a = h.call("export_embedded_look", "{\"filePath\":" + q(dir / "C0001.MP4") + ",\"outDir\":" + q(out) + "}");
  tavrin_app_lib::file::set_look_finder(nullptr);
  ASSERT_TRUE(a.ok) << a.json;
  ASSERT_EQ(a.value.as_array().size(), 2u);
  // The quotes stay in the file name but are dropped from the TITLE line, where they would end the
  // quoted title early.
  EXPECT_EQ(a.value.as_array()[0].as_string(), (out / "C0001_709 \"warm\".cube").string());
  // The slash becomes an underscore, so "../x" turns into ".._x", a single name inside the output
  // folder. The look's true flag adds "_cdl".
  EXPECT_EQ(a.value.as_array()[1].as_string(), (out / "C0001_.._x_cdl.cube").string());
  EXPECT_EQ(test_support::read_file(out / "C0001_709 \"warm\".cube"),
            "TITLE \"709 warm\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n\n0.500000 1.000000 0.000000\n"
            "0.100000 0.200000 0.300000\n");
  EXPECT_TRUE(fsys::exists(out / "C0001_.._x_cdl.cube"));
  // With no looks found the answer is an empty list, and the output folder is not created.
  auto none = h.call("export_embedded_look", "{\"filePath\":" + q(dir / "x.mov") + ",\"outDir\":" + q(dir / "never") + "}");
  EXPECT_EQ(none.json, "[]");
  EXPECT_FALSE(fsys::exists(dir / "never"));
}

TEST_F(FileCommands, ElevatedInstallsThroughTheElevator) {
  namespace efs = tavrin_app_lib::elevated_fs;
  TempDir ofx{"tavrin-ofx"};
  ::setenv("TAVRIN_OFX_DIR", ofx.path().c_str(), 1);
  ::setenv("TAVRIN_ELEVATOR", TAVRIN_TEST_ELEVATOR, 1);
  write_file(dir / "staging/Contents/plugin.so", "new");
  write_file(ofx / "Old.ofx.bundle/stale.txt", "old");
  // The install replaces the old bundle and does not merge into it, so stale.txt has to be gone
  // afterwards.
  ASSERT_TRUE(efs::install_dir(dir / "staging", ofx / "Old.ofx.bundle"));
  EXPECT_FALSE(fsys::exists(ofx / "Old.ofx.bundle/stale.txt"));
  EXPECT_EQ(test_support::read_file(ofx / "Old.ofx.bundle/Contents/plugin.so"), "new");

  // Holds a single quote, double quotes, spaces and a backslash followed by the letter n, not a
  // line break. Each must reach the elevated command unchanged.
  const fsys::path odd = ofx / "it's a \"b\\ndle\".ofx.bundle";
  ASSERT_TRUE(efs::install_dir_elevated(dir / "staging", odd));
  EXPECT_EQ(test_support::read_file(odd / "Contents/plugin.so"), "new");

  fsys::create_directory_symlink(dir.path(), ofx / "escape");
  // Three ways to name something outside: the plugin folder itself, a ".." step, and a link inside
  // it that leads elsewhere. Each must be refused before anything is removed.
  for (const fsys::path& refused : {ofx.path(), ofx / "../x", ofx / "escape/victim"}) {
    auto r = efs::remove_dir_elevated(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().kind(), "invalidParameters");
  }
  EXPECT_TRUE(fsys::exists(dir / "staging"));
  // A ".." after a link reads, as text, as a folder inside; the system would climb from the link's target.
  write_file(dir / "victim/keep.txt", "keep");
  // By text, "climb/../victim" is a "victim" next to the link; the system would go to staging's
  // parent and find the real victim folder. The call's result is ignored, since what counts is
  // that keep.txt survives.
  fsys::create_directory_symlink(dir / "staging", ofx / "climb");
  (void)efs::remove_dir_elevated(ofx / "climb/../victim");
  EXPECT_EQ(test_support::read_file(dir / "victim/keep.txt"), "keep");

  ::setenv("ELEVATOR_EXIT", "126", 1);
  // ELEVATOR_EXIT sets the exit status the test elevator ends with. 126 has to be reported as a
  // cancelled request and 127 as a denied one, so a caller can tell them apart.
  EXPECT_EQ(efs::remove_dir_elevated(odd).error().kind(), "cancelled");
  ::setenv("ELEVATOR_EXIT", "127", 1);
  EXPECT_EQ(efs::remove_dir_elevated(odd).error().kind(), "permissionDenied");
  ::unsetenv("ELEVATOR_EXIT");
  ASSERT_TRUE(efs::remove_dir_elevated(odd));
  EXPECT_FALSE(fsys::exists(odd));
  // None of these parents exist, so the answer has to come from the nearest existing folder, which
  // the test can write to. The next check makes sure no probe file, named after the process id, is
  // left behind there.
  EXPECT_FALSE(efs::needs_elevation(ofx / "missing/deeper/x"));
  EXPECT_FALSE(fsys::exists(ofx / (".tavrin-write-probe-" + std::to_string(::getpid()))));
}

// A bundle name that is not UTF-8 is quoted byte for byte: the shell run as administrator touches
// the folder that was checked, not its look-alike whose name is the UTF-8 replacement character.
TEST_F(FileCommands, ElevatedLinesNameRawBytes) {
  namespace efs = tavrin_app_lib::elevated_fs;
  TempDir ofx{"tavrin-ofx"};
  ::setenv("TAVRIN_OFX_DIR", ofx.path().c_str(), 1);
  ::setenv("TAVRIN_ELEVATOR", TAVRIN_TEST_ELEVATOR, 1);
  ::unsetenv("ELEVATOR_EXIT");
  // The byte 0xFF cannot occur in valid UTF-8. The look-alike has the replacement character's
  // three bytes in its place, which is what a lossy conversion of the first name would give. The
  // quote after it also tests the shell quoting.
  const std::string bad = std::string("pack\xff'x.ofx.bundle"), lookalike = std::string("pack\xef\xbf\xbd'x.ofx.bundle");
  write_file(dir / "staging/Contents/plugin.so", "new");
  write_file(ofx / lookalike / "keep.txt", "keep");
  ASSERT_TRUE(efs::install_dir_elevated(dir / "staging", ofx / bad));
  EXPECT_EQ(test_support::read_file(ofx / bad / "Contents/plugin.so"), "new");
  EXPECT_EQ(test_support::read_file(ofx / lookalike / "keep.txt"), "keep");
  // Had the name been converted on the way, the install would have landed in this folder.
  EXPECT_FALSE(fsys::exists(ofx / lookalike / "Contents"));
  ASSERT_TRUE(efs::remove_dir_elevated(ofx / bad));
  EXPECT_FALSE(fsys::exists(ofx / bad));
  EXPECT_EQ(test_support::read_file(ofx / lookalike / "keep.txt"), "keep");
  // Inside single quotes the shell cannot escape a quote, so the string is closed, an escaped
  // quote is added, and it is opened again. The raw byte passes through untouched.
  EXPECT_EQ(efs::shell_quote(fsys::path(std::string("/a\xff'b"))), std::string("'/a\xff'\\''b'"));
  // The explicit length of 3 keeps the NUL inside the name. A C string would stop there and name
  // "x" instead, so such a path is refused.
  auto nul = efs::remove_dir_elevated(ofx.path() / std::string("x\0y", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), "invalidParameters");
}

TEST_F(FileCommands, ClipboardWithoutADisplay) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  write_file(dir / "a.mov", "x");
  auto empty = h.call("write_clipboard_files", "{\"paths\":[]}");
  EXPECT_EQ(F(empty.value, "message").as_string(), "写入剪贴板失败: file list is empty");
  auto none = h.call("write_clipboard_files", "{\"paths\":[" + q(dir / "gone") + "]}");
  // The paths left out are named, each with why.
  EXPECT_EQ(F(none.value, "message").as_string(),
            "写入剪贴板失败: no valid files (" + (dir / "gone").string() + ": No such file or directory (os error 2))");
  // Of many, the first five, and how many more.
  std::string many = "{\"paths\":[", named;
  // Seven missing paths: the first five are spelled out, which leaves 7 - 5 = 2 for the closing
  // count.
  for (int i = 0; i < 7; ++i) {
    many += (i ? "," : "") + q(dir / ("gone" + std::to_string(i)));
    if (i < 5) named += (dir / ("gone" + std::to_string(i))).string() + ": No such file or directory (os error 2); ";
  }
  EXPECT_EQ(F(h.call("write_clipboard_files", many + "]}").value, "message").as_string(),
            "写入剪贴板失败: no valid files (" + named + "and 2 more)");
  ASSERT_TRUE(h.call("write_clipboard_files", "{\"paths\":[" + q("file://" + (dir / "a.mov").string()) + "," + q(dir / "gone") + "]}").ok);
  EXPECT_EQ(h.call("read_clipboard_files").value.as_array()[0].as_string(), (dir / "a.mov").string());
  // Writing text replaces the file list, so reading files afterwards gives an empty list and not
  // the earlier paths.
  ASSERT_TRUE(h.call("write_clipboard_text", "{\"text\":\"hi\"}").ok);
  EXPECT_EQ(h.call("read_clipboard_files").json, "[]");
}

TEST_F(FileCommands, FfmpegDiscoveryFramesAndTrims) {
  namespace st = tavrin_app_lib::system_tools;
  if (!fsys::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // An earlier lookup may be cached; clearing it makes this check search again.
  st::clear_cache();
  auto c = h.call("check_ffmpeg");
  ASSERT_TRUE(c.ok) << c.json;
  EXPECT_TRUE(F(c.value, "available").as_bool());
  EXPECT_EQ(F(c.value, "source").as_string(), "path");
  EXPECT_FALSE(F(c.value, "version").is_null());

  auto clip = dir / "clip.mp4";
  ASSERT_EQ(test_support::run_shell("ffmpeg -loglevel error -f lavfi -i testsrc2=size=160x120:rate=25 -t 5 -pix_fmt yuv420p -y " +
                                    test_support::shell_quote(clip.string()))
                .status,
            0);
  auto trim = h.call("ffmpeg_trim_video", "{\"inputPath\":" + q(clip) + ",\"startSec\":1.5,\"endSec\":4.0}");
  ASSERT_TRUE(trim.ok) << trim.json;
  // The name carries the range in milliseconds: 1.5 s and 4.0 s become 1500 and 4000.
  EXPECT_NE(trim.value.as_string().find("clip_1500ms-4000ms_"), std::string::npos);
  auto dur = test_support::run_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                     test_support::shell_quote(trim.value.as_string()));
  // 4.0 - 1.5 = 2.5 s. The margin of 0.2 s is five frames at 25 frames a second, as a cut need not
  // fall exactly on the asked time.
  EXPECT_NEAR(std::stod(dur.out), 2.5, 0.2);
  auto frame = h.call("ffmpeg_extract_frame", "{\"inputPath\":" + q(clip) + ",\"timestampSec\":2.3456}");
  ASSERT_TRUE(frame.ok) << frame.json;
  // 2.3456 s is 2345.6 ms, rounded to 2346 and not cut to 2345.
  EXPECT_NE(frame.value.as_string().find("clip_frame_2346ms_"), std::string::npos);
  EXPECT_GT(fsys::file_size(frame.value.as_string()), 0u);
  // Past the clip's end FFmpeg writes no frame and still ends with success: a failure naming the duration.
  auto past = h.call("ffmpeg_extract_frame", "{\"inputPath\":" + q(clip) + ",\"timestampSec\":12.3456}");
  ASSERT_FALSE(past.ok) << past.json;
  EXPECT_EQ(F(past.value, "message").as_string(), "ffmpeg 抽帧失败: 12.3456 秒处没有帧（片段时长 5 s）");
  auto bad = h.call("ffmpeg_trim_video", "{\"inputPath\":" + q(clip) + ",\"startSec\":2,\"endSec\":1}");
  EXPECT_EQ(F(bad.value, "message").as_string(), "切片范围无效：start=2, end=1");
  // A failed run: the kept start of standard error is the cause, not the version banner.
  auto gone = dir / "gone.mp4";
  // Both commands must turn a missing input into "notFound" and quote FFmpeg's own reason for the
  // file.
  for (auto failed : {h.call("ffmpeg_extract_frame", "{\"inputPath\":" + q(gone) + ",\"timestampSec\":1}"),
                      h.call("ffmpeg_trim_video", "{\"inputPath\":" + q(gone) + ",\"startSec\":0,\"endSec\":1}")}) {
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(F(failed.value, "kind").as_string(), "notFound");
    auto message = F(failed.value, "message").as_string();
    EXPECT_NE(message.find(gone.string() + ": No such file or directory"), std::string::npos) << message;
    EXPECT_EQ(message.find("ffmpeg version"), std::string::npos) << message;
  }
  auto bad_clip = dir / "junk.mp4";
  // A file that exists but is no video, so the failure comes from reading its content and not from
  // a missing path.
  write_file(bad_clip, std::string(4096, 'x'));
  auto junk = h.call("ffmpeg_extract_frame", "{\"inputPath\":" + q(bad_clip) + ",\"timestampSec\":1}");
  ASSERT_FALSE(junk.ok);
  EXPECT_EQ(F(junk.value, "message").as_string().find("ffmpeg version"), std::string::npos) << junk.json;

  // Stand-ins set as the custom path: failing, terse, or failing only for one encoder.
  TempDir bin{"tavrin-ffbin"};
  // The spaces around the word check that the error text is trimmed before it is shown.
  make_script(bin / "fails", "echo '  boom  ' >&2; exit 1");
  // Ends with success but prints no version: the program counts as available, with a null version.
  make_script(bin / "terse", "echo 'ffmpeg'");
  // (It writes its output, the last argument, as a real one does.)
  make_script(bin / "novt", "case \"$*\" in *h264_videotoolbox*) echo no vt >&2; exit 1;; esac; echo ffmpeg version 9.9; "
                            "for a; do out=$a; done; [ \"$1\" = -version ] || echo cut > \"$out\"");
  auto set = [&](const fsys::path& p) { return h.call("set_ffmpeg_custom_path", "{\"path\":" + q(p) + "}"); };
  EXPECT_EQ(F(set(bin / "fails").value, "error").as_string(), "`" + (bin / "fails").string() + " -version` 执行失败：boom");
  auto terse = set(bin / "terse");
  EXPECT_TRUE(F(terse.value, "available").as_bool());
  EXPECT_TRUE(F(terse.value, "version").is_null());
  auto novt = set(bin / "novt");
  EXPECT_EQ(F(novt.value, "source").as_string(), "custom");
  auto t2 = h.call("ffmpeg_trim_video", "{\"inputPath\":" + q(clip) + ",\"startSec\":0,\"endSec\":0.5}");
  ASSERT_TRUE(t2.ok) << t2.json;
  EXPECT_EQ(test_support::read_file(t2.value.as_string()), "cut\n");
  // A program that cannot be started gets a different message from one that starts and then fails.
  auto missing = set(bin / "nope");
  EXPECT_TRUE(F(missing.value, "error").as_string().starts_with("无法执行 " + (bin / "nope").string() + "："));
  // A path of blanks clears the setting: the lookup goes back to PATH and the stored custom path
  // reads as null.
  auto blank = h.call("set_ffmpeg_custom_path", "{\"path\":\"   \"}");
  EXPECT_EQ(F(blank.value, "source").as_string(), "path");
  EXPECT_TRUE(h.call("get_ffmpeg_custom_path").value.is_null());
}

TEST(FfmpegProbe, HangingProgramTimesOutOnTheClock) {
  TempDir bin{"tavrin-hang"};
  make_script(bin / "hang", "sleep 1000");
  auto clock = std::make_shared<common::ManualClock>();
  std::atomic<bool> done{false};
  // Moves the manual clock one second for every 20 ms of real time, so the ten-second limit passes
  // in roughly a fifth of a second while the probe below blocks this thread.
  std::thread ticker([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      clock->advance(std::chrono::seconds(1));
    }
  });
  auto s = tavrin_app_lib::system_tools::probe_ffmpeg((bin / "hang").string(), tavrin_app_lib::system_tools::FfmpegSource::Custom, clock);
  // Must be set before the join, or the ticker's loop would never end.
  done = true;
  ticker.join();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(*s.error, "`" + (bin / "hang").string() + " -version` 超时（>10s），已终止");
  EXPECT_EQ(tavrin_app_lib::system_tools::parse_version("ffmpeg version 5.1.6-0+deb12u1 Copyright\n"), "5.1.6-0+deb12u1");
}

}  // namespace

TEST_F(FileCommands, BorrowedFfmpegIsFoundInResolvesLibs) {
  fsys::path libs = dir / "Resolve/libs";
  // The number after ".so" is what marks these as the libraries looked for; the contents are a
  // single letter, so the check rests on names alone.
  for (const char* n : {"libavutil.so.57", "libswscale.so.6", "libavcodec.so.59"}) write_file(libs / n, "x");
  ::setenv("RESOLVE_APP", (dir / "Resolve").c_str(), 1);
  auto found = h.call("borrowed_ffmpeg_available");
  ASSERT_TRUE(found.ok) << found.json;
  EXPECT_EQ(found.json, "true");
  // Only an unversioned name: not Resolve's libraries.
  fsys::remove_all(libs);
  // Creates the folder again, now with a name that has no version number, which must not count as
  // a find.
  write_file(libs / "libavcodec.so", "x");
  EXPECT_EQ(h.call("borrowed_ffmpeg_available").json, "false");
  ::unsetenv("RESOLVE_APP");
}
