/*
 * Compares the storage path helpers with literal expectations and measures real temporary folders.
 * The text tests touch no files: they cover display, trimming, storing, and the replacement of an
 * old folder prefix in plain and JSON column values. The size tests build a folder tree first and
 * then check the byte total, so what each tree holds decides the expected number.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tavrin/storage/storage_paths.hpp"
#include "test_support/support.hpp"

namespace sp = tavrin_app_lib::storage_paths;
namespace fs = std::filesystem;

namespace {

TEST(DisplayText, InvalidUtf8IsReplaced) {
  struct Case {
    std::string_view bytes, text;
  };
  // Valid sequences pass through unchanged. A lead byte with a valid but incomplete tail gives one
  // U+FFFD (EF BF BD). In ED A0 80 the A0 may not follow ED, so the three bytes are replaced one
  // by one.
  const Case cases[] = {
      {"/home/a/文档", "/home/a/文档"},
      {"/x/\xff/y", "/x/\xEF\xBF\xBD/y"},
      {"/x/\xe6\x96", "/x/\xEF\xBF\xBD"},            // a cut-off sequence is one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(sp::display_text(c.bytes), c.text);
}

TEST(PathText, TrimAndNormalize) {
  EXPECT_EQ(sp::trim_unicode("  /x  "), "/x");
  EXPECT_EQ(sp::trim_unicode("\u3000\u00a0\t/x y\u2028\n"), "/x y");
  EXPECT_EQ(sp::trim_unicode("\u200b/x"), "\u200b/x");  // zero-width space is not white space
  EXPECT_EQ(sp::trim_unicode(" \u3000 "), "");

  EXPECT_EQ(sp::normalize("/data/Tavrin//"), "/data/Tavrin");
  EXPECT_EQ(sp::normalize("/data/Tavrin\\/"), "/data/Tavrin");
  // The root is nothing but a trailing slash, so stripping it leaves an empty string.
  EXPECT_EQ(sp::normalize("/"), "");

  EXPECT_EQ(sp::stored_path_from_text("  /x  "), "/x");
  EXPECT_EQ(sp::stored_path_from_text(" \t "), std::nullopt);
}

TEST(PathRewrite, ReplacesOnlyAtAPathBoundary) {
  struct Case {
    std::string_view value;
    std::optional<std::string> plain;  // as a path column
    std::optional<std::string> json;   // as a JSON column
  };
  const Case cases[] = {
      {"/data/Tavrin", "/new", "/new"},
      {"/data/Tavrin/images/a.png", "/new/images/a.png", "/new/images/a.png"},
      {"/data/Tavrin-old/x", std::nullopt, std::nullopt},
      {"/data/Tavrinx", std::nullopt, std::nullopt},
      {"/mnt/data/Tavrin/x", std::nullopt, std::nullopt},
      {R"({"path":"/data/Tavrin/a.png"})", std::nullopt, R"({"path":"/new/a.png"})"},
      {R"(["/data/Tavrin/a","/data/Tavrin-old/b","/data/Tavrin/c","/data/Tavrin"])", std::nullopt,
       R"(["/new/a","/data/Tavrin-old/b","/new/c","/new"])"},
      {R"({"url":"file:///data/Tavrin/v.mp4","p":"\/data\/Tavrin"})", std::nullopt,
       R"({"url":"file:///new/v.mp4","p":"\/data\/Tavrin"})"},
      {R"({"p":"/data/Tavrin\/a"})", std::nullopt, R"({"p":"/new\/a"})"},
      {R"({"note":"saved in /data/Tavrin/x"})", std::nullopt, std::nullopt},
      {R"({"k":"\"/data/Tavrin/x"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sp::rewrite_path_value(c.value, "/data/Tavrin", "/new"), c.plain) << c.value;
    EXPECT_EQ(sp::rewrite_json_paths(c.value, "/data/Tavrin", "/new"), c.json) << c.value;
  }
}

TEST(PathRewrite, JsonColumnsUseTheEscapedForm) {
  // A folder name with a quote and a backslash appears escaped inside JSON strings.
  const std::string_view old_dir = R"(/data/my "T\avrin")";
  EXPECT_EQ(sp::rewrite_json_paths(R"({"p":"/data/my \"T\\avrin\"/a.png"})", old_dir, R"(/n"ew)"),
            R"({"p":"/n\"ew/a.png"})");
  EXPECT_EQ(sp::rewrite_json_paths(R"({"p":"/data/中文/a"})", "/data/中文", "/数据"), R"({"p":"/数据/a"})");
}

using test_support::TempDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before its size is read.
void write_bytes(const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); }

TEST(DirSize, CountsExactlyTheRegularFiles) {
  TempDir dir("tavrin-size");
  write_bytes(dir.path() / "ten", 10);
  write_bytes(dir.path() / ".hidden", 5);
  fs::create_directories(dir.path() / "sub" / "empty");
  write_bytes(dir.path() / "sub" / "one", 1);
  write_bytes(dir.path() / "..large-outside", 0);
  TempDir outside("tavrin-size-outside");
  write_bytes(outside.path() / "large", 1 << 20);
  fs::create_symlink(outside.path() / "large", dir.path() / "link-to-large");
  fs::create_directory_symlink(outside.path(), dir.path() / "link-to-folder");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);

  // 10 + 5 + 1 + 0 = 16: hidden and nested files count, while following either link would add
  // 1048576 bytes. The pipe adds nothing.
  EXPECT_EQ(sp::dir_size_blocking(dir.path()), 16u);
  EXPECT_EQ(sp::dir_size_blocking(dir.path() / "missing"), 0u);
}

TEST(DirSize, UnreadableFolderIsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir("tavrin-size-perm");
  write_bytes(dir.path() / "a", 3);
  fs::create_directories(dir.path() / "locked");
  write_bytes(dir.path() / "locked" / "b", 7);
  fs::permissions(dir.path() / "locked", fs::perms::none);
  EXPECT_EQ(sp::dir_size_blocking(dir.path()), 3u);
  // Removing b later needs write and search permission on its folder, so the permissions are given
  // back.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

}  // namespace
