// Image sequences found in folders, and the file a path resolves to.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/sequence.hpp"

namespace sequence_test {

using namespace media_metadata;
namespace fs = std::filesystem;

namespace {

// Each test works in a folder named after itself, so the files of one never show up in the scan of
// another.
class Sequences : public ::testing::Test {
 protected:
  void SetUp() override {
    root = mm_test::temp_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(root);
  }
  void touch(const fs::path& p) { std::ofstream(root / p) << "x"; }
  fs::path root;
};

TEST_F(Sequences, GroupsFramesByPrefixDigitsAndExtension) {
  // The zero padding changes at 10 to keep four digits throughout, from 0001 to 0012.
  for (int i = 1; i <= 12; ++i) touch("A001_" + std::string(i < 10 ? "000" : "00") + std::to_string(i) + ".dng");
  touch("A001_0001.DNG");  // repeats frame 1
  // 9 and 10 differ in digit count, so they do not group, and a lone dng frame is no sequence.
  touch("shot_9.dng");
  touch("shot_10.dng");
  touch(".hidden_0001.dng");
  touch(".hidden_0002.dng");
  // A single .ari frame does count as a sequence, while the .dng of the same name does not.
  touch("single_0001.ari");
  touch("single_0001.dng");
  // Consecutive, but these eleven-digit numbers exceed 32 bits and form no sequence.
  touch("big_99999999999.dng");
  touch("big_99999999998.dng");
  auto seqs = sequence::detect_in_dir(root);
  // Must be an ASSERT, as the lines below index both entries.
  ASSERT_EQ(seqs.size(), 2u);
  EXPECT_EQ(seqs[0].prefix, "A001_");
  EXPECT_EQ(seqs[0].frames.size(), 12u);
  EXPECT_EQ(seqs[0].digit_count, 4u);
  EXPECT_EQ(seqs[1].prefix, "single_");
  EXPECT_EQ(seqs[1].extension, "ari");
  EXPECT_EQ(sequence::resolve_path(root), seqs[0].first_frame());
  // A frame pattern that names no file resolves to the folder's primary sequence.
  EXPECT_EQ(sequence::resolve_path(root / "A001_%04d.dng"), seqs[0].first_frame());
  EXPECT_EQ(sequence::sequence_of(root / "A001_0007.dng")->frames.size(), 12u);
  EXPECT_FALSE(sequence::sequence_of(root / "shot_9.dng"));
}

TEST_F(Sequences, PrimaryIsTheLongestThenTheLast) {
  for (int i = 0; i < 12; ++i) {
    touch("a_" + std::to_string(100 + i) + ".dpx");
    touch("b_" + std::to_string(100 + i) + ".dpx");
  }
  // Ten frames against twelve: c_ sorts last but is shorter, so length decides first. The tie
  // between a_ and b_ then goes to the later one.
  for (int i = 0; i < 10; ++i) touch("c_" + std::to_string(100 + i) + ".dpx");
  EXPECT_EQ(sequence::primary_in_dir(root)->prefix, "b_");
}

TEST(VideoType, ByExtension) {
  EXPECT_TRUE(video_type::is_video_file("clip.MP4"));
  EXPECT_TRUE(video_type::is_video_file("/x/.clip.mxf"));
  // A leading dot does not change the type by extension, but it keeps the file from being indexed.
  EXPECT_FALSE(video_type::is_indexable_video("/x/.clip.mxf"));
  EXPECT_FALSE(video_type::is_video_file("clip.ts"));
  EXPECT_FALSE(video_type::is_video_file("frame.dng"));
}

TEST(Parse, DispatchByLowerCasedExtension) {
  // The path does not exist, yet the error names the extension, so the extension is judged before
  // the file is opened.
  EXPECT_EQ(metadata::Metadata::parse("/nonexistent/clip.ts").error().display(), "ts");
  EXPECT_EQ(metadata::Metadata::parse("/nonexistent/clip").error().display(), "No file extension");
  auto upper = metadata::Metadata::parse("/nonexistent/clip.MXF");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().kind(), error::Kind::IoError);  // dispatched to the MXF reader, which cannot open it
  EXPECT_TRUE(metadata::has_metadata_parser("mxf"));
  // This lookup expects an extension already in lower case; parse does the lowering itself.
  EXPECT_FALSE(metadata::has_metadata_parser("MXF"));
}

}  // namespace

}  // namespace sequence_test
