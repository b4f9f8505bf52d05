// `tavrin invoke get_media_metadata` on files under an MXF name that are not MXF files, the way a user runs it.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "test_support/support.hpp"

using nlohmann::json;
using test_support::quote_path;

namespace {

TEST(MxfProcess, OtherFilesUnderAnMxfNameAnswerThatTheyAreNotMxf) {
  const auto dir = mm_test::temp_dir() / "not-mxf";
  std::filesystem::create_directories(dir);
  // An MP4 renamed, and random bytes.
  auto mp4 = dir / "movie.mxf";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v mpeg4 -f mp4 " +
                         quote_path(mp4))
                            .c_str()),
            0);
  auto noise = dir / "noise.MXF";
  {
    std::mt19937 gen(64);
    std::string bytes(70000, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    std::ofstream(noise, std::ios::binary) << bytes;
  }
  const auto home = dir / "home";
  for (const auto& file : {mp4, noise}) {
    auto r = test_support::run_shell(test_support::isolated_env(home) + TAVRIN_BIN " invoke get_media_metadata " +
                                     test_support::shell_quote(json{{"p", file.string()}}.dump()) + " 2>" +
                                     quote_path(home / "stderr.txt"));
    // The failure is written to the standard error.
    std::string err = test_support::read_file(home / "stderr.txt");
    EXPECT_EQ(r.status, 1) << file << ": " << r.out << err;
    json a = json::parse(err.substr(0, err.rfind('}') + 1), nullptr, false);
    ASSERT_TRUE(a.is_object()) << file << ": " << r.out << err;
    EXPECT_EQ(a["kind"], "metadata") << file << ": " << err;
    EXPECT_NE(a["message"].get<std::string>().find("not an MXF file"), std::string::npos) << file << ": " << err;
  }
}

}  // namespace
