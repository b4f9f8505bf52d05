// The timecode arithmetic, as a table of cases: drop-frame counting, malformed texts, and values
// whose products leave 64 bits.

#include <gtest/gtest.h>

#include <limits>

#include "tavrin/resolve_live/timecode.hpp"

using namespace tavrin_app_lib::resolve;

namespace {

// One row for parse_timecode_to_frame: a timecode text, a rate text and the frame number they must
// give.
struct ToFrame {
  const char* tc;
  const char* rate;
  // Empty when the text or the rate is refused. That differs from frame 0, and negative frames are
  // valid results.
  std::optional<std::int64_t> frame;
};

TEST(Timecode, ParseTimecodeToFrame) {
  // Drop-frame skips numbers, not pictures. At 29.97 DF, 00:01:00;02 counts as 60 * 30 + 2 = 1802,
  // less the 2 numbers skipped at minute 1, giving 1800. Every tenth minute skips none, so ten
  // minutes lose 9 * 2 = 18 from 18000, giving 17982.
  const ToFrame cases[] = {
      {"00:01:00;02", "29.97 DF", 1800},
      {"00:10:00;00", "29.97 DF", 17982},
      {"01:00:00:00", "24", 86400},
      {"01;00;00;00", "24", 86400},
      {"01:00:00;00", "25", 90000},      // ";" alone does not make a rate drop-frame
      {"00:01:00:00", "30 DF", 1800 - 2},  // exactly 30 drops 2 per minute
      {"00:01:00:00", "59.94 DF", 3600 - 4},
      {"00:99:99:99", "24", (99 * 60 + 99) * 24 + 99},  // no range limits
      {"00:00:-01:00", "24", -24},
      {"+00:00:01:00", "24", 24},
      {"00:00:01", "24", std::nullopt},
      {"00:00:00:00:00", "24", std::nullopt},
      {"00::00:00", "24", std::nullopt},
      {"00: 00:00:00", "24", std::nullopt},
      {"00:+:00:00", "24", std::nullopt},
      {"00:00:00:00", "0.4", std::nullopt},  // rounds to 0
      {"00:00:00:00", "0", std::nullopt},
      {"00:00:00:00", "29.97DF", std::nullopt},  // drop-frame, but no number
      {"00:00:00:00", "", std::nullopt},
      // Products beyond 64 bits give no value instead of wrapping.
      {"9223372036854775807:00:00:00", "24", std::nullopt},
      {"00:00:00:9223372036854775807", "24", 9223372036854775807},
      {"00:00:01:9223372036854775807", "24", std::nullopt},
      {"00:00:00:99999999999999999999", "24", std::nullopt},
      {"00:00:00:00", "1e300", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed text
  // shows which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(parse_timecode_to_frame(c.tc, c.rate), c.frame) << c.tc << " @ " << c.rate;
}

struct ToTc {
  std::int64_t frame;
  const char* rate;
  std::optional<std::string> tc;
};

TEST(Timecode, FrameToTimecode) {
  // The hour field neither wraps at 24 nor stays at two digits: 2250000 / 25 is 90000 seconds, or
  // 25 hours. Negative frames clamp to zero, so a negative frame from the parser does not survive
  // a round trip.
  const ToTc cases[] = {
      {1800, "29.97 DF", "00:01:00:02"},
      {17982, "29.97 DF", "00:10:00:00"},
      {35964, "59.94 DF", "00:10:00:00"},
      {-5, "25", "00:00:00:00"},
      {2250000, "25", "25:00:00:00"},
      {86400, "24", "01:00:00:00"},
      {0, "0.4", std::nullopt},
      {0, "abc", std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), "29.97 DF", std::nullopt},  // the drop-frame growth overflows
      {std::numeric_limits<std::int64_t>::max(), "24", "106751991167300:38:45:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_to_timecode(c.frame, c.rate), c.tc) << c.frame << " @ " << c.rate;
}

TEST(Timecode, FpsDurationsAndFormatting) {
  // Exact comparison of doubles holds here because the parsed text and the literal round to the
  // same value.
  EXPECT_EQ(parse_fps("23.976"), 23.976);
  EXPECT_EQ(parse_fps("29.97 DF"), 29.97);
  EXPECT_EQ(parse_fps("29.97 DF DF"), 29.97);
  // Zero parses as a rate here. Refusing it is left to the timecode conversion, which gives no
  // value for "0".
  EXPECT_EQ(parse_fps("0"), 0.0);
  EXPECT_EQ(parse_fps(" 24"), std::nullopt);
  EXPECT_EQ(parse_fps("24fps"), std::nullopt);
  // Milliseconds are cut off, not rounded: 3599999 is 3599.999 seconds and shows as 59:59, not as
  // one hour.
  EXPECT_EQ(format_duration_ms(3599999), "00:59:59");
  EXPECT_EQ(format_duration_ms(360000000), "100:00:00");
  EXPECT_EQ(duration_ms(0, 48, 24), 2000u);
  EXPECT_EQ(duration_ms(48, 0, 24), 0u);  // end before start
  EXPECT_EQ(duration_ms(0, 48, 0), 0u);   // rate 0: not finite
  // The distance between these two ends does not fit in a signed 64-bit integer, and the expected
  // answer is 0 rather than a wrapped length.
  EXPECT_EQ(duration_ms(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 24), 0u);
}

}  // namespace
