// Removal inside an owned folder, attacked with links planted in it that lead to a decoy folder the
// test made beside it: the decoy must survive every case.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tavrin_fs/owned_removal.hpp"
#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_fs::owned;

// Creates missing parent folders and replaces the content of an existing file.
void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Builds a fresh tree for each test: lib is the owned root, decoy lies beside it, and lib holds
// one link to the decoy folder and one to a file in it. A removal that followed either link would
// show up as a missing victim file.
class OwnedRemoval : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = test_support::new_temp_dir("tavrin-owned");
    lib_ = base_ / "lib";
    decoy_ = base_ / "decoy";
    write(decoy_ / "victim.txt");
    write(decoy_ / "victim.drx");
    fs::create_directories(lib_ / "sub");
    fs::create_symlink(decoy_, lib_ / "link");
    fs::create_symlink(decoy_ / "victim.drx", lib_ / "file-link.drx");
  }
  // remove_all deletes links without following them, so whatever links a test leaves behind are
  // harmless here.
  void TearDown() override { fs::remove_all(base_); }
  void expect_decoy_intact(const std::string& why) {
    EXPECT_TRUE(fs::exists(decoy_ / "victim.txt")) << why;
    EXPECT_TRUE(fs::exists(decoy_ / "victim.drx")) << why;
  }
  fs::path base_, lib_, decoy_;
};

// The cases share one tree and run in order, so a row that removes something must come after the
// rows that need it. The rows that go through lib/link, for example, precede the one that deletes
// the link.
TEST_F(OwnedRemoval, RefusesOrStaysInsideWhateverThePathSays) {
  write(lib_ / "a.DRX");
  write(lib_ / "notes.txt");
  write(lib_ / "sub" / "c.drx");
  struct Case {
    std::string name;
    // A relative target is taken from the root, not from the working directory: sub/c.drx means
    // lib/sub/c.drx.
    fs::path target;
    RemoveOptions options;
    std::optional<Refusal> refused;  // none: answered
    // Compared only when no refusal is expected. False then means that there was nothing to
    // remove, which is an answer and not an error.
    bool removed;
  } cases[] = {
      {"through a link to a folder", lib_ / "link" / "victim.txt", {}, Refusal::Outside, false},
      {"through a link, right extension", lib_ / "link" / "victim.drx", {What::File, ".drx"}, Refusal::Outside, false},
      {"climbing out", lib_ / "sub" / ".." / ".." / "decoy" / "victim.txt", {}, Refusal::Outside, false},
      {"relative climbing out", fs::path("../decoy/victim.txt"), {}, Refusal::Outside, false},
      {"the root itself", lib_, {What::Tree, {}}, Refusal::Outside, false},
      {"a dot-dot leaf", lib_ / "sub" / "..", {What::Tree, {}}, Refusal::Outside, false},
      {"wrong extension", lib_ / "notes.txt", {What::File, ".drx"}, Refusal::NotAllowed, false},
      {"the extension alone", lib_ / ".drx", {What::File, ".drx"}, Refusal::NotAllowed, false},
      {"a folder as a file", lib_ / "sub", {}, Refusal::NotAllowed, false},
      {"a link to a folder goes as a link", lib_ / "link", {What::Tree, {}}, std::nullopt, true},
      {"a link to a file goes as a link", lib_ / "file-link.drx", {What::File, ".drx"}, std::nullopt, true},
      {"case of the extension", lib_ / "a.DRX", {What::File, ".drx"}, std::nullopt, true},
      {"relative below the root", fs::path("sub/c.drx"), {What::File, ".drx"}, std::nullopt, true},
      {"already gone", lib_ / "never.drx", {What::File, ".drx"}, std::nullopt, false},
      {"folder missing on the way", lib_ / "no" / "x.drx", {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = remove_inside(lib_, c.target, c.options);
    if (c.refused) {
      // Must be an ASSERT: the next line reads the error, which exists only when there is no
      // value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().why, *c.refused) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.removed) << c.name;
    }
    // Checked after every case, so that the message names the one that did the damage.
    expect_decoy_intact(c.name);
  }
  EXPECT_TRUE(fs::exists(lib_ / "notes.txt"));
  // symlink_status looks at the link itself; a plain exists would ask about the folder it leads
  // to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib_ / "link")));
  EXPECT_FALSE(fs::exists(lib_ / "a.DRX"));
  EXPECT_FALSE(fs::exists(lib_ / "sub" / "c.drx"));
}

// One link in the tree leads to the decoy and another back to the root. Following the first would
// delete the victims, following the second the whole of lib.
TEST_F(OwnedRemoval, TreesGoWithoutFollowingTheirLinks) {
  write(lib_ / "sub" / "deep" / "x.bin");
  fs::create_symlink(decoy_, lib_ / "sub" / "deep" / "out");
  fs::create_symlink(lib_, lib_ / "sub" / "loop");
  auto r = remove_inside(lib_, lib_ / "sub", {What::Tree, {}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(lib_ / "sub"));
  EXPECT_TRUE(fs::exists(lib_));
  expect_decoy_intact("folder below the root");

  // A whole owned folder, and one that is itself a link to the decoy.
  write(lib_ / "cache" / "ab" / "t.jpg");
  fs::create_symlink(decoy_, lib_ / "cache" / "cd");
  ASSERT_TRUE(remove_tree(lib_ / "cache").value());
  EXPECT_FALSE(fs::exists(lib_ / "cache"));
  fs::create_symlink(decoy_, base_ / "cache-link");
  ASSERT_TRUE(remove_tree(base_ / "cache-link").value());
  // The link given as the folder is itself removed, while the decoy behind it stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "cache-link")));
  expect_decoy_intact("whole folder");
  EXPECT_FALSE(remove_tree(base_ / "never").value());

  // The root reached through a link of its own (a moved Documents folder) is still the root.
  fs::create_symlink(lib_, base_ / "lib-alias");
  write(lib_ / "y.drx");
  // The root is named through the alias and the target by its real path. Comparing the two as text
  // would put the target outside, so both have to be resolved first.
  EXPECT_TRUE(remove_inside(base_ / "lib-alias", lib_ / "y.drx", {What::File, ".drx"}).value());
}

TEST_F(OwnedRemoval, EmptyFoldersGoUpToTheRootOnly) {
  fs::create_directories(lib_ / "a" / "b" / "c");
  write(lib_ / "a" / "kept.txt");
  // c and then b are empty and go; a still holds kept.txt, so the climb ends there.
  remove_empty_folders(lib_, lib_ / "a" / "b" / "c");
  EXPECT_FALSE(fs::exists(lib_ / "a" / "b"));
  EXPECT_TRUE(fs::exists(lib_ / "a" / "kept.txt"));
  fs::remove(lib_ / "a" / "kept.txt");
  // Empties lib apart from a. Otherwise lib could survive the next call merely because it still
  // had content, and the check on the root would prove nothing.
  fs::remove(lib_ / "sub");
  fs::remove(lib_ / "file-link.drx");
  fs::remove(lib_ / "link");
  remove_empty_folders(lib_, lib_ / "a");
  EXPECT_FALSE(fs::exists(lib_ / "a"));
  EXPECT_TRUE(fs::exists(lib_));  // never the root
  // Through a link, nothing is pruned: the decoy's empty folder stays.
  fs::create_directories(decoy_ / "empty");
  fs::create_symlink(decoy_, lib_ / "link");
  remove_empty_folders(lib_, lib_ / "link" / "empty");
  EXPECT_TRUE(fs::exists(decoy_ / "empty"));

  // A path need not exist to count as inside; what matters is where its existing part leads. The
  // last check has a missing tail as well, but behind the link, so it is outside.
  EXPECT_TRUE(resolves_inside(lib_, lib_ / "new" / "file"));
  EXPECT_FALSE(resolves_inside(lib_, lib_ / "link" / "victim.txt"));
  EXPECT_FALSE(resolves_inside(lib_, lib_ / "link" / "missing" / "x"));
}

}  // namespace
