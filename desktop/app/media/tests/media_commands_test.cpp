#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tavrin/media.hpp"

using tavrin_app_lib::file::parse_media_metadata;

namespace {

class MediaCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "media-cmd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(MediaCommand, FailuresReachTheInterfaceWithTheirKinds) {
  std::ofstream(dir / "notes.mxf") << "this is a text file, not an MXF file\n";
  std::ofstream(dir / "clip.xyz") << "x";
  std::ofstream(dir / "noext") << "x";
  struct Case {
    std::filesystem::path path;
    std::string kind;
    std::string message;
  } cases[] = {
      {dir / "missing.mxf", "notFound", (dir / "missing.mxf").string()},
      {dir / "clip.xyz", "notSupported", "xyz"},
      {dir / "noext", "notSupported", "No file extension"},
      {dir / "notes.mxf", "metadata", "元数据解析错误: Random Index pack not found"},
  };
  for (const auto& c : cases) {
    auto r = parse_media_metadata(c.path.string());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
}

TEST_F(MediaCommand, ARecordCarriesTheResolvedPath) {
  auto clip = dir / "clip.mxf";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v mpeg2video '" +
                    clip.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = parse_media_metadata(clip.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->general.file, clip);
  std::string json = common::to_json_string(*r);
  EXPECT_EQ(json.rfind("{\"general\":{\"file\":\"" + clip.string() + "\",\"format\":\"MXF\"", 0), 0u) << json;
}

}  // namespace
