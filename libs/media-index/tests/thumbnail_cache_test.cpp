/*
 * Checks a thumbnail store on disk from path building through writing, lookup, scanning, garbage
 * collection and failed writes to the header check applied on reading. Each test works under its
 * own temporary directory, with a root that does not exist until something is put there, so no
 * state passes between tests. Within a test the steps build on one another: later expectations
 * depend on which files the earlier calls left behind.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>

#include "fixtures.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/thumbnail_chain.hpp"

namespace {

using namespace media_index::thumbnail_cache;
namespace fs = std::filesystem;

const std::string kHash = "3f9ac2e1";
// Sixteen bytes: RIFF, a four-byte length, WEBP at offsets 8 to 11, then the start of a chunk. The
// header test cuts this at 11 and 12 bytes, so the offsets matter.
const std::vector<std::uint8_t> kWebp = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};

TEST(ThumbnailCache, LayoutAndLocatePriority) {
  test_support::TempDir dir;
  const fs::path root = dir / "thumbs";
  EXPECT_EQ(thumbnail_path(root, kHash, ThumbKind::Auto), root / "3f" / "3f9ac2e1.webp");
  EXPECT_EQ(thumbnail_path(root, kHash, ThumbKind::ResolveFirstFrame), root / "3f" / "3f9ac2e1.dr.webp");
  EXPECT_EQ(thumbnail_path(root, kHash, ThumbKind::UserFrame), root / "3f" / "3f9ac2e1.f.webp");
  // A hash shorter than two characters serves whole as its folder name.
  EXPECT_EQ(thumbnail_path(root, "a", ThumbKind::Auto), root / "a" / "a.webp");

  EXPECT_FALSE(locate(root, kHash));
  // Writing into a missing root makes the root and the two-character folder.
  ASSERT_TRUE(write_thumbnail(root, kHash, ThumbKind::Auto, kWebp));
  ASSERT_TRUE(write_thumbnail(root, kHash, ThumbKind::ResolveFirstFrame, kWebp));
  EXPECT_EQ(locate(root, kHash)->kind, ThumbKind::ResolveFirstFrame);
  ASSERT_TRUE(write_thumbnail(root, kHash, ThumbKind::UserFrame, kWebp));
  auto loc = locate(root, kHash);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->kind, ThumbKind::UserFrame);
  EXPECT_EQ(loc->path, thumbnail_path(root, kHash, ThumbKind::UserFrame));
  EXPECT_GT(loc->mtime, 0u);
  EXPECT_EQ(read_thumbnail(root, kHash, ThumbKind::Auto).value(), kWebp);

  // A picture dated before 1970 reports 0.
  struct utimbuf old {-86400 * 400, -86400 * 400};
  // This is 400 days before the epoch. The other two pictures keep current times, so the 0 below
  // also shows that kind, not age, decides which one is located.
  ASSERT_EQ(::utime(loc->path.c_str(), &old), 0);
  EXPECT_EQ(locate(root, kHash)->mtime, 0u);

  // Removing: missing files are no failure.
  ASSERT_TRUE(remove_thumbnail_file(root, kHash, ThumbKind::UserFrame));
  ASSERT_TRUE(remove_thumbnail_file(root, kHash, ThumbKind::UserFrame));
  // Clears the two kinds still on disk for kHash; "abcdef" never had a file.
  remove_thumbnails(root, {kHash, "abcdef"});
  EXPECT_FALSE(locate(root, kHash));
}

TEST(ThumbnailCache, FolderNamedLikeAPictureAndHashesThatLeaveTheRoot) {
  test_support::TempDir dir;
  const fs::path root = dir / "thumbs";
  fs::create_directories(thumbnail_path(root, kHash, ThumbKind::UserFrame));
  EXPECT_FALSE(exists(root, kHash, ThumbKind::UserFrame));
  EXPECT_FALSE(locate(root, kHash));
  EXPECT_FALSE(read_thumbnail(root, kHash, ThumbKind::UserFrame));

  // A hash is a plain name: nothing of it reaches outside the root.
  for (const char* bad : {"..", "../../x", "a/b", ""}) {
    // The folder comes from the first two characters, so ".." would climb to the parent of the
    // root, and "a/b" would add a path level.
    EXPECT_FALSE(write_thumbnail(root, bad, ThumbKind::Auto, kWebp)) << bad;
    EXPECT_FALSE(remove_thumbnail_file(root, bad, ThumbKind::Auto)) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "..webp"));
}

TEST(ThumbnailCache, ReadDirNameRules) {
  test_support::TempDir dir;
  const fs::path root = dir / "thumbs";
  EXPECT_TRUE(read_thumbnail_dir(root).value().empty());
  test_support::write_file(root / "abc.webp", "x");  // directly in the root: ignored
  // Two names yield hashes: ABCDEF keeps its case, and 0a1b is accepted although its folder is ab.
  // The others have an empty hash, no extension, non-hex letters or a leading dot.
  for (const char* name : {"XYZ.webp", ".webp", "abc", "ABCDEF.dr.webp", "0a1b.f.webp", ".0a1b.webp.tmp.1.2"})
    test_support::write_file(root / "ab" / name, "x");
  fs::create_directories(root / "cd" / "dd.webp");  // any entry counts, a folder too
  auto hashes = read_thumbnail_dir(root);
  ASSERT_TRUE(hashes);
  EXPECT_EQ(*hashes, (std::set<std::string>{"ABCDEF", "0a1b", "dd"}));
  // One byte in the root plus six in ab: files that the hash scan ignores still count towards the
  // size.
  EXPECT_EQ(thumbnail_dir_size(root), 7u);
  ASSERT_TRUE(clear_thumbnail_dir(root));
  EXPECT_FALSE(fs::exists(root));
  ASSERT_TRUE(clear_thumbnail_dir(root));
  EXPECT_EQ(thumbnail_dir_size(root), 0u);
}

TEST(ThumbnailCache, GarbageCollection) {
  test_support::TempDir dir;
  const fs::path root = dir / "thumbs";
  for (const char* h : {"aa11", "bb22", "cc33"}) ASSERT_TRUE(write_thumbnail(root, h, ThumbKind::Auto, kWebp));
  ASSERT_TRUE(write_thumbnail(root, "bb22", ThumbKind::UserFrame, kWebp));
  // Young files keep their hash unless the minimum age is 0.
  EXPECT_EQ(collect_garbage(root, {"aa11"}, 3600), 0u);
  // Three files go, but the result is 2 because bb22 owns two of them: hashes are counted, not
  // files.
  EXPECT_EQ(collect_garbage(root, {"aa11"}, 0), 2u);
  EXPECT_TRUE(exists(root, "aa11", ThumbKind::Auto));
  EXPECT_FALSE(locate(root, "bb22"));
  EXPECT_FALSE(locate(root, "cc33"));
  EXPECT_EQ(collect_garbage(dir / "missing", {}, 0), 0u);
}

// A write cut short (the file size limit of the process) leaves nothing under the final name, and
// the picture that was there before stays whole.
TEST(ThumbnailCache, InterruptedWriteLeavesNoTruncatedPicture) {
  test_support::TempDir dir;
  const fs::path root = dir / "thumbs";
  ASSERT_TRUE(write_thumbnail(root, kHash, ThumbKind::ResolveFirstFrame, kWebp));
  std::vector<std::uint8_t> big(256 * 1024, 7);
  // By default this signal ends the process; ignored, it lets the oversized write return an error
  // instead.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Covers a new picture and then a replacement. Results are checked after the limit is restored,
  // since it applies to the whole process, test output included.
  auto auto_write = write_thumbnail(root, kHash, ThumbKind::Auto, big);
  auto over = write_thumbnail(root, kHash, ThumbKind::ResolveFirstFrame, big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_FALSE(auto_write);
  EXPECT_FALSE(over);
  EXPECT_FALSE(exists(root, kHash, ThumbKind::Auto));
  EXPECT_EQ(read_thumbnail(root, kHash, ThumbKind::ResolveFirstFrame).value(), kWebp);
  // No temporary file stays behind either.
  std::size_t entries = 0;
  // Counts raw directory entries because the hash scan skips dot-named temporary files. The one
  // left is the earlier picture.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "3f")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ReadCachedWebp, OnlyWebpHeaders) {
  test_support::TempDir dir;
  const fs::path root = dir / "thumbs";
  using media_index::thumbnail_chain::read_cached_webp;
  EXPECT_FALSE(read_cached_webp(root, kHash, ThumbKind::Auto));
  // Eleven bytes stop one short of the complete WEBP tag.
  ASSERT_TRUE(write_thumbnail(root, kHash, ThumbKind::Auto, std::vector<std::uint8_t>(kWebp.begin(), kWebp.begin() + 11)));
  EXPECT_FALSE(read_cached_webp(root, kHash, ThumbKind::Auto));
  // Twelve bytes are long enough, so this one is refused for its content.
  ASSERT_TRUE(write_thumbnail(root, kHash, ThumbKind::Auto, std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(read_cached_webp(root, kHash, ThumbKind::Auto));
  // The bare header is accepted with no chunk after it.
  ASSERT_TRUE(write_thumbnail(root, kHash, ThumbKind::Auto, std::vector<std::uint8_t>(kWebp.begin(), kWebp.begin() + 12)));
  EXPECT_EQ(read_cached_webp(root, kHash, ThumbKind::Auto)->size(), 12u);
}

}  // namespace
