// Frames of an MXF file whose essence spans several body partitions (ffmpeg starts one every ten seconds).
#include <gtest/gtest.h>

#include "media_metadata/smpte/mxf.hpp"
#include "test_support/support.hpp"

namespace mxf_partitions_test {

namespace mxf = media_metadata::smpte::mxf;

TEST(MxfPartitions, FramesAfterTheFirstBodyPartition) {
  test_support::TempDir dir;
  auto clip = dir / "long.mxf";
  // 24 seconds at 25 frames per second give 600 frames. The error stream is merged into the output
  // so that a failed run shows its message in the assertion below.
  auto r = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 24 "
                                   "-c:v mpeg2video -pix_fmt yuv422p -g 1 -timecode 01:00:00:00 " +
                                   test_support::shell_quote(clip.string()) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // Ten seconds are 250 frames, so 249, 250 and 251 straddle the first boundary, and 599 is the
  // last frame.
  for (std::uint32_t frame : {0u, 249u, 250u, 251u, 400u, 599u}) {
    auto meta = mxf::read_frame_timed_meta_at_path(clip, frame);
    ASSERT_TRUE(meta) << frame << ": " << meta.error().display();
    ASSERT_TRUE(meta->timecode) << frame;
    // 90000 is 3600 seconds times 25, the frame count at 01:00:00:00.
    auto want = media_metadata::metadata::Timecode::make(90000 + frame, 0, 25);
    EXPECT_EQ(meta->timecode->time_address, want->time_address) << frame;
  }
  EXPECT_FALSE(mxf::read_frame_timed_meta_at_path(clip, 600));
}

}  // namespace mxf_partitions_test
