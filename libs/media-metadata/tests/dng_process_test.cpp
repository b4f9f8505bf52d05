// `tavrin invoke get_media_metadata` on DNG stills the way a user runs it: the creation time with the zone the
// camera wrote, as exiftool reads it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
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

}  // namespace

}  // namespace dng_process_test
