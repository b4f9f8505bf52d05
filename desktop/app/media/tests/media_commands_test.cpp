// get_media_metadata through the command table, as the interface calls it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_support/shell_calls.hpp"
#include "tavrin/media.hpp"
#include "tavrin/shell/builder.hpp"

using namespace tavrin_app_lib;

namespace {

// Each test gets its own temporary folder, application and command table. The folder is declared
// before the application because members are initialised in order and the application takes its
// paths from it; it is also removed only after the application is gone.
class MediaCommand : public ::testing::Test {
 protected:
  test::TempDir dir;
  shell::App app{shell::App::Options{test::paths_in(dir.path()), nullptr, 2, 2}};
  shell::Builder builder;
  void SetUp() override { media::register_media_commands(builder.commands); }

  test::Answer call(const std::filesystem::path& p) {
    // The JSON writer quotes and escapes the path, so a quote or backslash in it cannot break the
    // arguments.
    std::string args = R"({"p":)" + common::to_json_string(p.string()) + "}";
    auto a = test::call(app, builder.commands, "get_media_metadata", args);
    EXPECT_TRUE(a);
    // EXPECT_TRUE lets the helper go on after a failure, so a call without an answer yields a
    // default one instead of reading an empty result.
    return a.value_or(test::Answer{});
  }
};

TEST_F(MediaCommand, FailuresReachTheInterfaceWithTheirKinds) {
  std::ofstream(dir.path() / "notes.mxf") << "this is a text file, not an MXF file\n";
  std::ofstream(dir.path() / "clip.xyz") << "x";
  std::ofstream(dir.path() / "noext") << "x";
  std::ofstream(dir.path() / "clip.braw") << "x";
  // Writes 5004 bytes, four of a foreign magic and 5000 zeros; the expected message quotes those
  // four.
  std::ofstream(dir.path() / "riff.ari") << "RIFF" << std::string(5000, '\0');
  struct Case {
    std::filesystem::path path;
    std::string answer;
  } cases[] = {
      {dir.path() / "missing.mxf", R"({"kind":"notFound","message":")" + (dir.path() / "missing.mxf").string() + "\"}"},
      {dir.path() / "clip.xyz", R"({"kind":"notSupported","message":"xyz"})"},
      {dir.path() / "noext", R"({"kind":"notSupported","message":"No file extension"})"},
      // A format read only through its maker's kit, which is not installed.
      {dir.path() / "clip.braw", R"({"kind":"metadata","message":"元数据解析错误: BRAW SDK 不可用，无法解析 .braw（该格式没有自研兜底）。请确认已安装 DaVinci Resolve；                 调用方未注入 SDK 路径时同样落到这里 not found"})"},
      // An MXF name on a file of another kind: the MXF reader says it is not one.
      {dir.path() / "notes.mxf", R"({"kind":"metadata","message":"元数据解析错误: not an MXF file: no partition pack at its start and no Random Index pack at its end"})"},
      // A file of a supported extension that is not of that format.
      {dir.path() / "riff.ari", R"j({"kind":"notSupported","message":"Not an ARRIRAW file (magic: \"RIFF\")"})j"},
  };
  for (const auto& c : cases) {
    auto a = call(c.path);
    EXPECT_FALSE(a.ok) << c.path;
    // The whole JSON text is compared, so a change of kind, wording or key order fails the case.
    EXPECT_EQ(a.json, c.answer) << c.path;
  }
}

TEST_F(MediaCommand, AnswersTheRecordOfTheResolvedFile) {
  auto clip = dir.path() / "clip.MXF";
  // Makes one second of 160x120 video at 25 frames a second with a start timecode. ffmpeg must be
  // on the PATH; without it the command returns nonzero and the test fails.
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v mpeg2video "
                    "-timecode 01:00:00:00 -f mxf '" + clip.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto a = call(clip);
  ASSERT_TRUE(a.ok) << a.json;
  // A search with rfind from position 0 can match only at the start, so this is a prefix check:
  // the record must open with the file and its format, and what follows is free.
  EXPECT_EQ(a.json.rfind(R"({"general":{"file":")" + clip.string() + R"(","format":"MXF")", 0), 0u) << a.json;
  EXPECT_NE(a.json.find(R"("timecode":{"frame_rate":25.0,"timecode":{"timeAddress":"01:00:00:00"}})"), std::string::npos)
      << a.json;
}

}  // namespace
