/*
 * Checks that window geometry kept in a JSON file comes back as saved under each label, and that
 * unusable contents read as no geometry. Both tests work in a temporary folder of their own, so
 * the state file starts out absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tavrin/window/desktop.hpp"
#include "test_support/support.hpp"

namespace tw = tavrin_app_lib::window;
namespace fs = std::filesystem;

namespace {
using test_support::TempDir;
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
}  // namespace

TEST(WindowGeometry, SavedPerLabelAndReadBack) {
  TempDir dir;
  auto file = dir.path() / ".window-state.json";
  ASSERT_TRUE(tw::save_geometry(file, "main", {10, -20, 900, 600, false}));
  // This goes into the same file as the first save, so loading "main" below also shows that saving
  // one label keeps the other.
  ASSERT_TRUE(tw::save_geometry(file, "timeline-item-metadata", {5, 6, 360, 780, true}));
  auto main = tw::load_geometry(file, "main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->x, 10);
  EXPECT_EQ(main->y, -20);
  EXPECT_EQ(main->width, 900);
  EXPECT_EQ(main->height, 600);
  EXPECT_FALSE(main->maximized);
  auto meta = tw::load_geometry(file, "timeline-item-metadata");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->maximized);
  EXPECT_FALSE(tw::load_geometry(file, "other"));
}

TEST(WindowGeometry, BadFilesReadAsNothingAndAreReplacedOnSave) {
  TempDir dir;
  auto file = dir.path() / ".window-state.json";
  for (const char* text : {"", "not json", "[1,2]", R"({"main":3})", R"({"main":{"x":1,"y":2,"width":0,"height":5}})",
                           R"({"main":{"x":1,"y":2,"width":"9","height":5}})",
                           R"({"main":{"x":1e300,"y":2,"width":9,"height":5}})"}) {
    write(file, text);
    EXPECT_FALSE(tw::load_geometry(file, "main")) << text;
  }
  // The file still holds the last bad text here, so the save has to succeed over contents that
  // could not be loaded.
  ASSERT_TRUE(tw::save_geometry(file, "main", {1, 2, 3, 4, false}));
  EXPECT_TRUE(tw::load_geometry(file, "main"));
  EXPECT_FALSE(tw::load_geometry(dir.path() / "missing.json", "main"));
}
