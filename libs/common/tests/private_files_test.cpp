// Folders of this user only: made 0700 down from the first missing one, and closed to other users
// where an earlier version left them open, never through a link and never another user's entry.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

TEST(PrivateFolders, MissingFoldersAreMadeForTheUserAloneAndOthersKeepTheirMode) {
  test_support::TempDir dir("private-dirs");
  const fs::path open = dir / "open";
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const fs::path made = open / "a b" / "é" / "c";
  ASSERT_FALSE(common::create_private_directories(made));
  EXPECT_EQ(mode_of(open), 0755u) << "a folder that was there keeps its mode";
  for (const fs::path& p : {open / "a b", open / "a b" / "é", made}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // Again, and with a trailing separator: nothing to do.
  EXPECT_FALSE(common::create_private_directories(made));
  EXPECT_FALSE(common::create_private_directories(made.string() + "/"));

  // A link to a folder counts as the folder; a file in the way fails as create_directories does.
  fs::create_directory_symlink(made, dir / "link");
  EXPECT_FALSE(common::create_private_directories(dir / "link" / "below"));
  EXPECT_EQ(mode_of(made / "below"), 0700u);
  test_support::write_file(dir / "file", "x");
  EXPECT_EQ(common::create_private_directories(dir / "file").value(), EEXIST);
  EXPECT_EQ(common::create_private_directories(dir / "file" / "below").value(), ENOTDIR);
  EXPECT_EQ(common::create_private_directories({}).value(), ENOENT);
}

TEST(PrivateFolders, ClosingTakesOthersBitsFromTheFolderAndWhatLiesInItOnly) {
  test_support::TempDir dir("private-close");
  const fs::path top = dir / "top";
  const fs::path decoy = dir / "decoy";
  test_support::write_file(top / "deep" / "deeper" / "file", "x");
  test_support::write_file(top / "file", "x");
  test_support::write_file(top / "program", "x");
  test_support::write_file(decoy, "x");
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0644), 0);
  fs::create_symlink(decoy, top / "link");
  struct Entry {
    fs::path path;
    unsigned before, after;
  };
  const Entry entries[] = {
      {top, 0755, 0700},
      {top / "deep", 0775, 0700},
      {top / "file", 0666, 0600},
      {top / "program", 0755, 0700},                   // the owner's bits stay
      {top / "deep" / "deeper", 0755, 0755},           // below: out of reach once `deep` is closed
      {top / "deep" / "deeper" / "file", 0644, 0644},
      {top / "fifo", 0644, 0644},                      // neither a folder nor a regular file: not opened
      {decoy, 0644, 0644},                             // reached only through a link
  };
  for (const auto& e : entries) ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0) << e.path;
  const bool root = ::geteuid() == 0;
  if (root) {
    test_support::write_file(top / "theirs", "x");
    ASSERT_EQ(::chown((top / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((top / "theirs").c_str(), 0644), 0);
  }

  EXPECT_FALSE(common::close_to_other_users(top));
  for (const auto& e : entries) EXPECT_EQ(mode_of(e.path), e.after) << e.path;
  if (root) {
    EXPECT_EQ(mode_of(top / "theirs"), 0644u) << "another user's file is theirs";
  }

  // A link standing for the folder is not followed, nor is a folder that is not there made.
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  fs::create_directory_symlink(top, dir / "top-link");
  EXPECT_EQ(common::close_to_other_users(dir / "top-link").value(), ENOTDIR);
  EXPECT_EQ(mode_of(top), 0755u);
  EXPECT_EQ(common::close_to_other_users(dir / "missing").value(), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A tree closes at every level, but neither a link in it nor a folder of another user's is followed.
TEST(PrivateFolders, ClosingATreeReachesEveryLevelButNoLinkNorAnotherUsersEntry) {
  test_support::TempDir dir("private-tree");
  const fs::path top = dir / "top";
  const fs::path decoy = dir / "decoy";
  test_support::write_file(top / "a" / "b" / "c" / "file", "x");
  test_support::write_file(top / "a" / "file", "x");
  test_support::write_file(decoy / "file", "x");
  fs::create_directory_symlink(decoy, top / "a" / "folder-link");
  fs::create_symlink(decoy / "file", top / "a" / "b" / "file-link");
  struct Entry {
    fs::path path;
    unsigned before, after;
  };
  std::vector<Entry> entries = {
      {top, 0755, 0700},
      {top / "a", 0755, 0700},
      {top / "a" / "b", 0700, 0700},                  // closed already: still entered
      {top / "a" / "b" / "c", 0775, 0700},
      {top / "a" / "b" / "c" / "file", 0644, 0600},
      {top / "a" / "file", 0666, 0600},
      {decoy, 0755, 0755},                            // reached only through links
      {decoy / "file", 0644, 0644},
  };
  const bool root = ::geteuid() == 0;
  if (root) {
    test_support::write_file(top / "a" / "theirs" / "file", "x");
    ASSERT_EQ(::chown((top / "a" / "theirs").c_str(), 65534, 65534), 0);
    entries.push_back({top / "a" / "theirs", 0755, 0755});
    entries.push_back({top / "a" / "theirs" / "file", 0644, 0644});  // the user's, in another's folder: not entered
  }
  for (const auto& e : entries) ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0) << e.path;

  EXPECT_FALSE(common::close_tree_to_other_users(top));
  for (const auto& e : entries) EXPECT_EQ(mode_of(e.path), e.after) << e.path;
  EXPECT_EQ(common::close_tree_to_other_users(top / "a" / "folder-link").value(), ENOTDIR);
  EXPECT_EQ(mode_of(decoy), 0755u);
  EXPECT_EQ(common::close_tree_to_other_users(dir / "missing").value(), ENOENT);
}

// A folder is had as this user's own only on the descriptor that checked it: made or found, a folder of
// another user's, a link, or a file is refused, naming the level that refused and whose it is.
TEST(PrivateFolders, AnOwnFolderIsMadeOrFoundAndAnythingElseIsRefused) {
  using Why = common::FolderRefusal::Why;
  test_support::TempDir dir("own-folder");
  const bool root = ::geteuid() == 0;
  const auto same = [](int fd, const fs::path& p) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  // Made, with the levels above it that were missing: each this user's, mode 0700, the descriptor the folder's.
  const fs::path made = dir / "a" / "b c" / "d";
  {
    auto fd = common::make_own_folder(made);
    ASSERT_TRUE(fd) << fd.error().code().message();
    EXPECT_TRUE(same(fd->get(), made));
    for (const fs::path& p : {dir / "a", dir / "a" / "b c", made}) EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  // Found: taken as it is, its mode kept; a link of the user's own to a folder of theirs is the folder.
  ASSERT_EQ(::chmod(made.c_str(), 0750), 0);
  fs::create_directory_symlink(made, dir / "own-link");
  for (const fs::path& p : {made, dir / "own-link"}) {
    auto fd = common::make_own_folder(p);
    ASSERT_TRUE(fd) << p << ": " << fd.error().code().message();
    EXPECT_TRUE(same(fd->get(), made)) << p;
  }
  EXPECT_EQ(mode_of(made), 0750u);
  // Without `parents` a missing folder above is not made.
  EXPECT_EQ(common::make_own_folder(dir / "none" / "x", {.parents = false}).error().code().value(), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "none"));
  // Without `make` a folder not there yet is no refusal, and nothing is made.
  {
    auto fd = common::make_own_folder(dir / "later" / "x", {.make = false});
    ASSERT_TRUE(fd);
    EXPECT_FALSE(fd->valid());
    EXPECT_FALSE(fs::exists(dir / "later"));
  }

  struct Case {
    const char* name;
    std::function<void()> plant;  // what stands at `at` (or above it) before the call
    fs::path at, where;           // the folder asked for, and the level that refuses
    Why why;
    int code;
    bool root_only;
    common::OwnFolderOptions options{};
  };
  const fs::path theirs = dir / "theirs";
  const std::vector<Case> cases{
      {"a file", [&] { test_support::write_file(dir / "file", "x"); }, dir / "file", dir / "file", Why::not_folder, EEXIST, false},
      {"a file above", [] {}, dir / "file" / "x", dir / "file" / "x", Why::system, ENOTDIR, false},
      {"a link to a file", [&] { fs::create_symlink(dir / "file", dir / "file-link"); }, dir / "file-link", dir / "file-link",
       Why::not_folder, EEXIST, false},
      {"a folder open to everyone to make it in",
       [&] {
         fs::create_directory(dir / "open");
         ::chmod((dir / "open").c_str(), 0777);
       },
       dir / "open" / "x", dir / "open", Why::replaceable, EPERM, false, {.guard_parent = true}},
      {"another user's folder",
       [&] {
         fs::create_directory(theirs);
         ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
       },
       theirs, theirs, Why::other_user, EPERM, true},
      {"a link to another user's folder", [&] { fs::create_directory_symlink(theirs, dir / "their-target"); }, dir / "their-target",
       dir / "their-target", Why::other_user, EPERM, true},
      {"another user's link to the user's folder",
       [&] {
         fs::create_directory_symlink(made, dir / "their-link");
         ASSERT_EQ(::lchown((dir / "their-link").c_str(), 65534, 65534), 0);
       },
       dir / "their-link", dir / "their-link", Why::other_user, EPERM, true},
      {"the user's folder in another user's", [] {}, theirs / "mine", theirs, Why::replaceable, EPERM, true, {.guard_parent = true}},
  };
  for (const Case& c : cases) {
    if (c.root_only && !root) continue;
    c.plant();
    auto fd = common::make_own_folder(c.at, c.options);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().why, c.why) << c.name;
    EXPECT_EQ(fd.error().where, c.where) << c.name;
    EXPECT_EQ(fd.error().code().value(), c.code) << c.name;
    if (c.why == Why::other_user || c.why == Why::replaceable) {
      EXPECT_EQ(fd.error().owner, c.where == dir / "open" ? ::geteuid() : 65534u) << c.name;
    }
    if (!c.options.guard_parent) {
      EXPECT_EQ(common::create_private_directories(c.at).value(), c.code) << c.name;
    }
    // What is there is refused alike where nothing is to be made.
    common::OwnFolderOptions check = c.options;
    check.make = false;
    EXPECT_FALSE(common::make_own_folder(c.at, check)) << c.name;
  }
  // A folder in a sticky folder open to everyone (as /tmp) is the user's to make.
  fs::create_directory(dir / "sticky");
  ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
  EXPECT_TRUE(common::make_own_folder(dir / "sticky" / "x", {.guard_parent = true}));
  if (root) {
    EXPECT_FALSE(fs::exists(theirs / "mine")) << "nothing is made in a folder refused";
  }
}

}  // namespace
