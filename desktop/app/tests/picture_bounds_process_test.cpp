// Stills from outside through `tavrin invoke thumbnail_probe`: a file whose header declares far more
// pixels than its data holds is refused, and the probe says why (the size the file declares); real
// pictures of several scans and interlaced rows are pictured at the thumbnail's size. The files are made in code at test time (picture_fixtures.hpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "support/picture_fixtures.hpp"
#include "test_support/support.hpp"

namespace picture_bounds_process_test {

namespace {

namespace fs = std::filesystem;
namespace fx = picture_fixtures;
using nlohmann::json;
using test_support::shell_quote;

struct Answer {
  int status = -1;
  json value;
};

Answer probe(const fs::path& home, const fs::path& file) {
  const auto r = test_support::run_shell(test_support::isolated_env(home) + shell_quote(TAVRIN_BIN) + " invoke thumbnail_probe " +
                                         shell_quote(json{{"filePath", file.string()}}.dump()) + " 2>&1");
  return {r.status, json::parse(r.out, nullptr, false)};
}

void write(const fs::path& p, const fx::Bytes& b) {
  test_support::write_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

TEST(PictureBoundsProcess, AStillDeclaringMoreThanItsDataIsNotPicturedAndRealOnesAre) {
  if (test_support::run_shell("command -v ffprobe").status != 0) GTEST_SKIP() << "ffprobe is not installed";
  test_support::TempDir dir("tavrin picture bounds");
  const fs::path home = dir / "home", stills = dir / "stills";
  fs::create_directories(stills);

  // An arithmetic-coded progressive JPEG of 56 KB at 15000 x 15000 (its scans would hold 676 MB), a
  // PNG of zeros of 741 KB at 15800 x 15800 (its rows inflate to 749 MB).
  const std::pair<const char*, fx::Bytes> hostile[] = {
      {"declaring.jpg", fx::declaring_jpeg(0xCA, 15000, 15000, false, 56'000)},
      {"zeros.png", fx::zeros_png(15800, 15800, 2, false)},
  };
  for (const auto& [name, bytes] : hostile) {
    SCOPED_TRACE(name);
    write(stills / name, bytes);
    const auto [status, answer] = probe(home, stills / name);
    // Refused, with the size the file declares: never a picture, nor an answer of no picture.
    EXPECT_EQ(status, 1) << answer.dump();
    const std::string message = answer.is_object() ? answer.value("message", std::string()) : std::string();
    EXPECT_NE(message.find(" x 15"), std::string::npos) << answer.dump();
    EXPECT_NE(message.find("more than its"), std::string::npos) << answer.dump();
  }

  const std::pair<const char*, fx::Bytes> real[] = {
      {"progressive.jpg", fx::encode_jpeg(3000, 2000, {.progressive = true})},
      {"interlaced.png", fx::encode_png(1200, 800, PNG_COLOR_TYPE_RGB_ALPHA, true)},
  };
  for (const auto& [name, bytes] : real) {
    SCOPED_TRACE(name);
    write(stills / name, bytes);
    const auto [status, answer] = probe(home, stills / name);
    ASSERT_EQ(status, 0) << answer.dump();
    ASSERT_TRUE(answer.is_object() && answer["path"].is_string()) << answer.dump();
    auto size = test_support::run_shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x " +
                                        shell_quote(answer["path"].get<std::string>()))
                    .out;
    EXPECT_EQ(size, "384x256\n");
  }
}

}  // namespace

}  // namespace picture_bounds_process_test
