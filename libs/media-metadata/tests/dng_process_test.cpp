// `tavrin invoke get_media_metadata` on DNG stills the way a user runs it: the creation time with the zone the
// camera wrote, as exiftool reads it; a preview made to break its decoder, through `thumbnail_probe` and a
// scan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "media_test/hostile_pictures.hpp"
#include "media_test/tiff_builder.hpp"
#include "test_support/support.hpp"

namespace dng_process_test {

using nlohmann::json;
using test_support::shell_quote;

namespace {

// A small DNG: a 16 by 16 raw plane of one strip, the camera, and the time of the shot with its offset
// (none when empty).
std::vector<std::uint8_t> dng_shot_at(const std::string& offset) {
  mm_test::tiff::Builder b;
  auto i0 = b.add_ifd(), ex = b.add_ifd();
  b.entry(i0, 254, b.longs({0}))
      .entry(i0, 256, b.longs({16}))
      .entry(i0, 257, b.longs({16}))
      .entry(i0, 258, b.shorts({16}))
      .entry(i0, 259, b.shorts({1}))
      .entry(i0, 262, b.shorts({32803}))
      .entry(i0, 271, b.ascii("Canon"))
      .entry(i0, 272, b.ascii("Canon EOS R5 C"))
      .entry(i0, 277, b.shorts({1}))
      .entry(i0, 278, b.longs({16}))
      .entry(i0, 33421, b.shorts({2, 2}))
      .entry(i0, 33422, b.undefined({0, 1, 1, 2}))
      .entry(i0, 50706, b.byte({1, 4, 0, 0}))
      .pointer(i0, 34665, {ex});
  b.blocks(i0, 273, 279, {b.add_block(std::vector<std::uint8_t>(16 * 16 * 2, 0x40))});
  b.entry(ex, 36867, b.ascii("2024:11:02 07:45:10"));
  if (!offset.empty()) b.entry(ex, 36881, b.ascii(offset));
  return b.build();
}

TEST(DngProcess, CreateTimeCarriesTheOffsetOfTheShot) {
  const auto dir = mm_test::temp_dir() / "dng-zones";
  std::filesystem::create_directories(dir);
  const auto home = dir / "home";
  const std::pair<const char*, const char*> cases[] = {
      {"+09:00", "2024-11-02T07:45:10+09:00"},
      {"-03:30", "2024-11-02T07:45:10-03:30"},
      {"", "2024-11-02T07:45:10"},
  };
  int n = 0;
  for (const auto& [offset, expected] : cases) {
    SCOPED_TRACE(offset);
    auto file = dir / ("A001_" + std::to_string(n++) + ".dng");
    auto bytes = dng_shot_at(offset);
    test_support::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // exiftool joins the time and its offset the same way.
    auto tool = test_support::run_shell("exiftool -j -SubSecDateTimeOriginal -DateTimeOriginal " + shell_quote(file));
    ASSERT_EQ(tool.status, 0) << tool.out;
    json x = json::parse(tool.out)[0];
    std::string joined = x.value("SubSecDateTimeOriginal", x.value("DateTimeOriginal", ""));
    ASSERT_GE(joined.size(), 19u) << tool.out;
    joined[4] = joined[7] = '-';
    joined[10] = 'T';
    ASSERT_EQ(joined, expected) << tool.out;

    auto r = test_support::run_shell(test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                                     test_support::shell_quote(json{{"p", file.string()}}.dump()) + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    json m = json::parse(r.out.substr(0, r.out.rfind('}') + 1));
    EXPECT_EQ(m["general"]["format"], "DNG") << r.out;
    EXPECT_EQ(m["general"]["createTime"], expected) << r.out;
  }
}

// A DNG of about 4.6 KB: a 32 by 32 raw plane and, in a SubIFD, a JPEG preview of 64 by 48.
std::vector<std::uint8_t> dng_with_preview(const std::vector<std::uint8_t>& preview) {
  mm_test::tiff::Builder b;
  auto i0 = b.add_ifd(), pv = b.add_ifd();
  b.entry(i0, 254, b.longs({0}))
      .entry(i0, 256, b.longs({32}))
      .entry(i0, 257, b.longs({32}))
      .entry(i0, 258, b.shorts({16}))
      .entry(i0, 259, b.shorts({1}))
      .entry(i0, 262, b.shorts({32803}))
      .entry(i0, 271, b.ascii("Canon"))
      .entry(i0, 272, b.ascii("Canon EOS R5 C"))
      .entry(i0, 277, b.shorts({1}))
      .entry(i0, 278, b.longs({32}))
      .entry(i0, 33421, b.shorts({2, 2}))
      .entry(i0, 33422, b.undefined({0, 1, 1, 2}))
      .entry(i0, 50706, b.byte({1, 4, 0, 0}));
  b.blocks(i0, 273, 279, {b.add_block(std::vector<std::uint8_t>(32 * 32 * 2, 0x40))});
  b.entry(pv, 254, b.longs({1}))
      .entry(pv, 256, b.longs({64}))
      .entry(pv, 257, b.longs({48}))
      .entry(pv, 259, b.shorts({7}))
      .entry(pv, 262, b.shorts({6}));
  b.blocks(pv, 273, 279, {b.add_block(preview)});
  b.pointer(i0, 330, {pv});
  return b.build();
}

// A preview whose Huffman table holds more codes than a table may, hidden behind a fake table header in
// an APP1 segment (and once more behind a fill byte): the probe and a scan answer without a crash, the
// picture made from the raw plane instead; the same DNG with the real preview has it.
TEST(DngProcess, AHostilePreviewIsRefusedAndTheRawPlaneGivesThePicture) {
  const auto dir = mm_test::temp_dir() / "dng-hostile-preview";
  std::filesystem::remove_all(dir);
  const auto footage = dir / "footage";
  std::filesystem::create_directories(footage);
  const auto home = dir / "home";
  const auto jpg = dir / "preview.jpg";
  auto made = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 " +
                                      test_support::shell_quote(jpg) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const auto real = test_support::read_bytes(jpg);
  // Each picture as a shot of two frames in a folder of its own: the library indexes DNG frames as the
  // sequences a camera writes, one row a shot.
  const std::pair<const char*, std::vector<std::uint8_t>> previews[] = {
      {"hidden", mm_test::hostile::jpeg_with_hidden_huffman_table(real)},
      {"filled", mm_test::hostile::jpeg_with_hidden_huffman_table(real, true)},
      {"real", real},
  };
  for (const auto& [name, preview] : previews) {
    SCOPED_TRACE(name);
    const auto bytes = dng_with_preview(preview);
    EXPECT_LT(bytes.size(), 6000u);
    const auto shot = footage / name;
    std::filesystem::create_directories(shot);
    const auto file = shot / (std::string(name) + "_0001.dng");
    for (const auto& frame : {file, shot / (std::string(name) + "_0002.dng")})
      test_support::write_file(frame, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto r = test_support::run_shell(test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) +
                                     " invoke thumbnail_probe " + test_support::shell_quote(json{{"filePath", file.string()}}.dump()) +
                                     " 2>&1; echo \"status=$?\"");
    EXPECT_NE(r.out.find("status=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"({"path":")"), std::string::npos) << r.out;
  }
  auto scan = test_support::run_shell(
      test_support::isolated_env(dir / "scanning home") + test_support::shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " +
      test_support::shell_quote(json{{"path", footage.string()}, {"extractThumbnail", true}, {"onProgress", 1}}.dump()) +
      " 2>&1; echo \"status=$?\"");
  EXPECT_NE(scan.out.find("status=0\n"), std::string::npos) << scan.out;
  // A home of its own, so that the scan reads and pictures every shot itself.
  EXPECT_NE(scan.out.find(R"("indexed":3,"skipped":0,"errors":0,)"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find(R"("unpictured":0,)"), std::string::npos) << scan.out;
}

// A preview whose frame declares 640 x 480 over the data of a 64 x 48 picture (its end marker in
// place) is refused as a hostile one is: the probe's picture is the raw plane's, the same as for a
// DNG whose preview cannot be decoded at all, not a preview filled out with grey.
TEST(DngProcess, APreviewDeclaringMoreThanItsDataIsRefused) {
  const auto dir = mm_test::temp_dir() / "dng-preview-declaring-more";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "footage");
  const auto home = dir / "home";
  const auto jpg = dir / "preview.jpg";
  auto made = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 " +
                                      test_support::shell_quote(jpg) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  auto declaring = test_support::read_bytes(jpg);
  std::size_t frame = 2;
  while (frame + 8 < declaring.size() && !(declaring[frame] == 0xFF && declaring[frame + 1] == 0xC0)) ++frame;
  ASSERT_LT(frame + 8, declaring.size());
  declaring[frame + 5] = 480 >> 8, declaring[frame + 6] = 480 & 0xFF, declaring[frame + 7] = 640 >> 8, declaring[frame + 8] = 640 & 0xFF;
  std::string thumbnails[2];
  const std::pair<const char*, std::vector<std::uint8_t>> previews[] = {
      {"declaring.dng", declaring}, {"undecodable.dng", std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(previews[i].first);
    const auto bytes = dng_with_preview(previews[i].second);
    const auto file = dir / "footage" / previews[i].first;
    test_support::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto r = test_support::run_shell(test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) +
                                     " invoke thumbnail_probe " + test_support::shell_quote(json{{"filePath", file.string()}}.dump()) +
                                     " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    const json answer = json::parse(r.out);
    ASSERT_TRUE(answer.is_object() && answer["path"].is_string()) << r.out;
    thumbnails[i] = test_support::read_file(answer["path"].get<std::string>());
    EXPECT_FALSE(thumbnails[i].empty());
  }
  EXPECT_TRUE(thumbnails[0] == thumbnails[1]) << "the declaring preview was taken for the picture";
}

}  // namespace

}  // namespace dng_process_test
