// The clip-shape gate and the bounded run of the native thumbnailer, with the full extraction replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "media_metadata/native_thumbnail/native_thumbnail.hpp"
#include "test_support/log_capture.hpp"

namespace native_gate_test {

namespace nt = media_metadata::native_thumbnail;
using nt::gate::ClipShape;
using std::chrono::milliseconds;

namespace {
const nt::Bytes kPicture = {'R', 'I', 'F', 'F'};
std::optional<std::string> none;

// A full extraction that never answers (until released) and counts its calls.
struct Hang {
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  nt::testing::FullExtraction fn() const {
    auto r = release;
    return [r](const std::filesystem::path&) -> std::optional<nt::Bytes> {
      while (!r->load()) std::this_thread::sleep_for(milliseconds(2));
      return kPicture;
    };
  }
};
// Each test has kits of its own, so its own gate, and ends with the real extraction and the shipped bound
// (5 s) back in place, so that the tests after it in the same process meet the thumbnailer as it ships.
class NativeGate : public ::testing::Test {
 protected:
  void TearDown() override {
    nt::testing::set_full_extraction({});
    nt::testing::set_bound(std::chrono::seconds(5));
  }
  const media_metadata::Kits kits{media_metadata::SdkPaths{}};
};
}  // namespace

TEST_F(NativeGate, ShapeKeys) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {
      {"/a/CLIP.MXF", "mxf"}, {"/a/clip.mxf", "mxf"}, {"/a/noext", ""},     {"/a/.hidden", ""},
      {"/a/b.tar.GZ", "gz"},  {"/a/x.ÄB", "Äb"},      {"/a/dir.d/file", ""}, {"rel/a.Mp4", "mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(nt::gate::shape_of(c.path, none, none).extension, c.extension) << c.path;
  // Invalid UTF-8 is replaced, then folded.
  EXPECT_EQ(nt::gate::shape_of(std::string("/a/x.M\xFF"), none, none).extension, "m\xEF\xBF\xBD");

  EXPECT_EQ(nt::gate::shape_of("/a/A.MXF", std::string("H.264"), none), nt::gate::shape_of("/b/a.mxf", std::string("H.264"), none));
  EXPECT_NE(nt::gate::shape_of("/a/a.mov", std::string("H.264"), none), nt::gate::shape_of("/a/a.mov", none, none));
  EXPECT_NE(nt::gate::shape_of("/a/a.mov", std::string(""), none), nt::gate::shape_of("/a/a.mov", none, none));
  EXPECT_NE(nt::gate::shape_of("/a/a.mov", none, std::string("4:2:0")), nt::gate::shape_of("/a/a.mov", none, none));

  struct Rule {
    nt::gate::Tally tally;
    bool skipped;
  } rules[] = {
      {{0, false, false}, false}, {{2, false, false}, false}, {{3, false, false}, true},
      {{0, true, false}, true},   {{10, true, true}, false},  {{UINT32_MAX, false, false}, true},
  };
  for (const auto& r : rules) EXPECT_EQ(nt::gate::skips(r.tally), r.skipped) << r.tally.failures;
}

TEST_F(NativeGate, ThreeFailuresBlockAShape) {
  std::atomic<int> calls{0};
  nt::testing::set_full_extraction([&](const std::filesystem::path&) -> std::optional<nt::Bytes> {
    ++calls;
    return std::nullopt;
  });
  test_support::LogCapture log(common::log::Level::Debug);
  auto shape = nt::gate::shape_of("/x/a.mov", none, none);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(nt::extract_with_format("/x/a.mov", none, none, kits));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(nt::gate::tally_of(kits, shape), (nt::gate::Tally{3, false, false}));
  auto started = nt::testing::workers_started();
  EXPECT_FALSE(nt::extract_with_format("/y/b.MOV", none, none, kits));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(nt::testing::workers_started(), started);  // no thread for a skipped shape
  EXPECT_EQ(log.matching({"DEBUG", "native_thumbnail: 跳过完整提取（同形状素材此前已确认取不到图）：/y/b.MOV（codec=None chroma=None）"}).size(), 1u);
  EXPECT_EQ(log.matching({"native_thumbnail: /y/b.MOV 系统未能出图，交给后续兜底"}).size(), 1u);
  // Another shape of the same extension is still tried; the index path (no codec) is a shape of its own.
  EXPECT_FALSE(nt::extract_with_format("/y/b.mov", std::string("H.264"), std::string("4:2:0"), kits));
  EXPECT_EQ(calls, 4);
  // Texts in the skip line are written as a debugging dump writes them.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(nt::extract_with_format("/y/d.mov", std::string("a \"b\""), none, kits));
  EXPECT_EQ(calls, 7);
  EXPECT_EQ(log.matching({"（codec=Some(\"a \\\"b\\\"\") chroma=None）"}).size(), 1u);
  nt::testing::set_full_extraction([&](const std::filesystem::path&) { return std::optional<nt::Bytes>(kPicture); });
  EXPECT_FALSE(nt::extract_with_format("/y/c.mov", none, none, kits));  // still skipped: blocking is final
}

TEST_F(NativeGate, OneSuccessKeepsAShapeOpen) {
  int n = 0;
  nt::testing::set_full_extraction([&](const std::filesystem::path&) -> std::optional<nt::Bytes> {
    if (n++ == 0) return kPicture;
    return std::nullopt;
  });
  EXPECT_EQ(nt::extract_with_format("/v/a.mxf", std::string("AVC"), none, kits), kPicture);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(nt::extract_with_format("/v/a.mxf", std::string("AVC"), none, kits));
  EXPECT_EQ(n, 11);
  EXPECT_EQ(nt::gate::tally_of(kits, nt::gate::shape_of("/v/a.mxf", std::string("AVC"), none)),
            (nt::gate::Tally{10, false, true}));
}

TEST_F(NativeGate, HangingShapeCostsOneBound) {
  Hang hang;
  nt::testing::set_full_extraction(hang.fn());
  nt::testing::set_bound(milliseconds(50));
  test_support::LogCapture log(common::log::Level::Debug);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(nt::extract_with_format("/h/first.braw", none, std::string("4:2:2"), kits));
  auto started = nt::testing::workers_started();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(nt::extract_with_format("/h/next.braw", none, std::string("4:2:2"), kits));
  auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(nt::testing::workers_started(), started);
  EXPECT_LT(spent, std::chrono::seconds(5));  // about one bound, not a hundred
  EXPECT_EQ(log.matching({"WARN", "native_thumbnail: /h/first.braw 超过 5s 未返回，放弃并交给后续兜底（同形状后续素材将直接跳过完整提取）"}).size(), 1u);
  EXPECT_EQ(log.matching({"跳过完整提取", "/h/next.braw", "chroma=Some(\"4:2:2\")"}).size(), 100u);
  EXPECT_EQ(nt::gate::tally_of(kits, nt::gate::shape_of("/h/x.braw", none, std::string("4:2:2"))),
            (nt::gate::Tally{0, true, false}));
  // The late answer is dropped: the caller already answered nothing.
  hang.release->store(true);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(nt::gate::tally_of(kits, nt::gate::shape_of("/h/x.braw", none, std::string("4:2:2"))),
            (nt::gate::Tally{0, true, false}));
}

TEST_F(NativeGate, ConcurrentCallersOfANewShapeBothRun) {
  std::atomic<int> calls{0};
  nt::testing::set_full_extraction([&](const std::filesystem::path&) -> std::optional<nt::Bytes> {
    ++calls;
    std::this_thread::sleep_for(milliseconds(30));
    return std::nullopt;
  });
  std::thread a([this] { (void)nt::extract_with_format("/c/a.r3d", none, none, kits); });
  std::thread b([this] { (void)nt::extract_with_format("/c/b.r3d", none, none, kits); });
  a.join();
  b.join();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(nt::gate::tally_of(kits, nt::gate::shape_of("/c/c.r3d", none, none))->failures, 2u);
}

TEST_F(NativeGate, ThrowingWorkerCountsAsNoImage) {
  nt::testing::set_full_extraction([](const std::filesystem::path&) -> std::optional<nt::Bytes> {
    throw std::runtime_error("decoder fault");
  });
  EXPECT_FALSE(nt::extract_with_format("/t/a.m4v", none, none, kits));
  EXPECT_EQ(nt::gate::tally_of(kits, nt::gate::shape_of("/t/a.m4v", none, none)), (nt::gate::Tally{1, false, false}));
}

// A process that ends while a worker still hangs in a decoder ends cleanly.
TEST(NativeGateDeathTest, ExitWhileAWorkerHangs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Hang hang;
        const media_metadata::Kits kits{media_metadata::SdkPaths{}};
        nt::testing::set_full_extraction(hang.fn());
        nt::testing::set_bound(milliseconds(20));
        (void)nt::extract_with_format("/e/a.mov", none, none, kits);
        (void)nt::extract_with_format("/e/b.mxf", none, none, kits);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace native_gate_test
