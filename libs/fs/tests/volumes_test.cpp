/*
 * Checks which mount points count as a user's volumes, and that a JSON file named by an
 * environment variable stands in for the mount table until the variable is unset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tavrin_fs/volumes.hpp"
#include "test_support/support.hpp"

using namespace tavrin_fs;

// A volume must lie below the prefix, after a slash: /media/ann has nothing after it, and /mntx/a
// only shares its first letters with /mnt.
TEST(Volumes, UserVolumeRoots) {
  EXPECT_TRUE(is_user_volume_root("/media/ann/CARD", "ann"));
  EXPECT_TRUE(is_user_volume_root("/run/media/ann/Disk", "ann"));
  EXPECT_TRUE(is_user_volume_root("/mnt/raid", "ann"));
  EXPECT_FALSE(is_user_volume_root("/media/bob/CARD", "ann"));
  EXPECT_FALSE(is_user_volume_root("/media/ann", "ann"));
  EXPECT_FALSE(is_user_volume_root("/mnt", "ann"));
  EXPECT_FALSE(is_user_volume_root("/mntx/a", "ann"));
  EXPECT_FALSE(is_user_volume_root("/", "ann"));
}

TEST(Volumes, TestFileReplacesTheEnumerationAtEveryCall) {
  std::filesystem::path dir = test_support::new_temp_dir("tavrin-vol");
  auto file = dir / "volumes.json";
  std::ofstream(file) << R"([{"capacityBytes":1000,"key":"A1B2","name":"CARD","root":"/media/u/CARD","kind":"removable"}])";
  ::setenv("TAVRIN_TEST_VOLUMES", file.c_str(), 1);
  auto v = list_mounted_volumes();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], (MountedVolume{1000, "A1B2", "CARD", "/media/u/CARD", VolumeKind::Removable}));
  // The variable stays the same and only the content changes, so a cached first result would fail
  // here.
  std::ofstream(file, std::ios::trunc) << "[]";
  EXPECT_TRUE(list_mounted_volumes().empty());
  // Unreadable content gives an empty list and does not fall back to the real mounts.
  std::ofstream(file, std::ios::trunc) << "not json";
  EXPECT_TRUE(list_mounted_volumes().empty());
  ::unsetenv("TAVRIN_TEST_VOLUMES");
  // The real mount table: only the user's volume folders, never the system's own mounts.
  for (const auto& m : list_mounted_volumes()) EXPECT_NE(m.root, "/");
  std::filesystem::remove_all(dir);
}
