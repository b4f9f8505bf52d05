// The local side of speech synthesis without any peer: texts and counts, file names, the folder scan,
// the cloud's numbers, durations, the preview map's staleness and the records' strict reading.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.hpp"
#include "common/record.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "tavrin/tts/preview.hpp"
#include "tavrin/tts/sample_probe.hpp"
#include "test_support/support.hpp"

namespace {

using namespace tavrin_app_lib::tts;
using namespace tavrin_app_lib::tts::cloud_commands;
namespace fs = std::filesystem;

TEST(tts_texts, CountsAndPreviews) {
  // Expected counts are Unicode code points with CR and LF left out: "a\r\nb" gives 2, while tab
  // and space still count. A thumb with a skin tone is two code points, and so is e with a
  // combining accent, though each shows as one sign. A lone invalid byte counts as one instead of
  // failing.
  const std::pair<std::string, std::int32_t> counts[] = {
      {"", 0}, {"\r\n\n\r", 0}, {"a\r\nb", 2}, {"你好, world", 9}, {"\t ", 2}, {"👍🏽", 2}, {"e\u0301", 2},
      {"\xff", 1},
  };
  for (const auto& [text, n] : counts) EXPECT_EQ(count_chars(text), n) << text;
  EXPECT_EQ(text_preview("六个中文字符"), "六个中文字符");
  // Thirty characters go in and the first twenty, a to t, come out, with no ellipsis added.
  EXPECT_EQ(text_preview("abcdefghijklmnopqrstuvwxyz0123"), "abcdefghijklmnopqrst");
  EXPECT_EQ(text_preview(""), "");
  // Each emoji takes four bytes, so a cut after 20 code points leaves 80 bytes. A cut by bytes
  // would leave 20, and one by UTF-16 units 40.
  std::string emoji;
  for (int i = 0; i < 25; ++i) emoji += "😀";
  EXPECT_EQ(text_preview(emoji).size(), 20u * 4);
}

TEST(tts_files, SanitisedPrefixesAndNames) {
  // Runs of whitespace, control characters and characters barred from file names collapse to one
  // space, and the ends are trimmed. The cut to 20 characters comes before trailing dots and
  // spaces are dropped: "abcdefghijklmnopqrs.uvwxyz" is cut to 19 letters and a dot, then loses
  // the dot. Leading dots may stay, since without slashes the result is a single path component.
  // Nothing left gives nullopt, not an empty string.
  const std::pair<std::string, std::optional<std::string>> prefixes[] = {
      {"你好，世界", "你好，世界"},
      {"  a  b\t\nc  ", "a b c"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a b c d e f g h i j"},
      {"a//\\\\b", "a b"},
      {"...  ", std::nullopt},
      {"/// ...", std::nullopt},
      {"\x01\x1f\x7f", std::nullopt},
      {"", std::nullopt},
      {"abcdefghijklmnopqrs.uvwxyz", "abcdefghijklmnopqrs"},
      {"abcdefghijklmnopq. .xyz", "abcdefghijklmnopq"},
      {"一二三四五六七八九十一二三四五六七八九十一二三", "一二三四五六七八九十一二三四五六七八九十"},
      {"a\u00a0\u3000b\u2028c", "a b c"},
      {"a\u0085b", "a b"},  // a C1 control
      {"../../etc/passwd", ".. .. etc passwd"},
  };
  for (const auto& [text, prefix] : prefixes) EXPECT_EQ(sanitize_filename_segment(text), prefix) << text;

  // The index is padded to at least two digits but never shortened, so 123 keeps all three, and a
  // negative index keeps its sign.
  EXPECT_EQ(build_segment_filename(0, "你好", "mp3"), "00_你好.mp3");
  EXPECT_EQ(build_segment_filename(7, std::nullopt, "wav"), "07_未命名.wav");
  // A prefix that sanitises to nothing gets the same placeholder as a missing one.
  EXPECT_EQ(build_segment_filename(12, "...", "mp3"), "12_未命名.mp3");
  EXPECT_EQ(build_segment_filename(123, "x", "mp3"), "123_x.mp3");
  EXPECT_EQ(build_segment_filename(-1, "x", "mp3"), "-1_x.mp3");

  // A format serves as extension only if it is 1 to 10 ASCII letters or digits, with its case
  // kept; ten letters pass, eleven fall back to mp3. In the last entry the explicit length keeps
  // the NUL inside the string, and the split literal stops "\0" and "3" from being read as one
  // octal escape.
  const std::pair<std::string, std::string> formats[] = {
      {"", "mp3"}, {"wav", "wav"}, {"OPUS", "OPUS"}, {"mp3/../x", "mp3"}, {"..", "mp3"}, {"a.b", "mp3"},
      {"abcdefghij", "abcdefghij"}, {"abcdefghijk", "mp3"}, {"m\xc3\xa9", "mp3"}, {std::string("mp\0" "3", 4), "mp3"},
  };
  for (const auto& [format, ext] : formats) EXPECT_EQ(extension_for_format(format), ext) << format;

  // An id must stay one path component, so empty, ".", "..", a slash and control characters are
  // refused. Three dots name an ordinary entry, and a backslash does not separate paths here.
  const std::pair<std::string, bool> ids[] = {
      {"task-1", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false}, {std::string("a\0b", 3), false},
      {"a\nb", false}, {"a\x7f", false}, {"...", true}, {"中文", true}, {"a\\b", true},
  };
  for (const auto& [id, plain] : ids) EXPECT_EQ(is_plain_component(id), plain) << id;
}

TEST(tts_files, ScanNamesAndTheFirstEntryForAnIndex) {
  // The index is whatever stands before the first underscore, with at most one sign, and it must
  // fit 32 bits: 2147483647 passes, 2147483648 gives nullopt. The rest of the name is free, even
  // without an extension, but invalid UTF-8 anywhere in it refuses the name.
  const std::pair<std::string, std::optional<std::int32_t>> names[] = {
      {"03_old.wav", 3}, {"3_x", 3}, {"+3_y.mp3", 3}, {"_1.mp3", std::nullopt}, {"a_1.mp3", std::nullopt},
      {"abc.mp3", std::nullopt}, {"-1_x.mp3", -1}, {"+-3_x", std::nullopt}, {"-_x", std::nullopt},
      {"2147483647_x", 2147483647}, {"2147483648_x", std::nullopt}, {"-2147483648_x", -2147483648},
      {"1 _x", std::nullopt}, {"12_a_b.c.mp3", 12}, {"7_", 7}, {"5_.mp3", 5}, {".5_x", std::nullopt},
      {"1_\xff.mp3", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, index] : names) EXPECT_EQ(segment_index_of(name), index) << name;

  test_support::TempDir dir;
  // The partial download is passed over because its leading dot makes the prefix ".02", which is
  // no number.
  for (const char* n : {"10_a.mp3", "2_b.mp3", "0_c.wav", "x.mp3", ".02_d.mp3.0123456789ab.part", "-1_n.mp3"})
    test_support::write_file(dir / n, "x");
  // The scan goes by name alone, so this directory appears in the map under 4; a caller cannot
  // take an entry for a regular file.
  fs::create_directory(dir / "4_folder");
  auto map = scan_segment_files(dir.path());
  // Iterating the map must give numeric order; sorted as text, 10 would come before 2.
  std::vector<std::int32_t> order;
  for (const auto& [i, p] : map) order.push_back(i);
  EXPECT_EQ(order, (std::vector<std::int32_t>{-1, 0, 2, 4, 10}));
  EXPECT_EQ(map[2].filename(), "2_b.mp3");
  // A missing folder, or a path that is a file, gives an empty map and no error.
  EXPECT_TRUE(scan_segment_files(dir / "missing").empty());
  EXPECT_TRUE(scan_segment_files(dir / "x.mp3").empty());
}

TEST(tts_cloud_numbers, StatesModelsAndDurations) {
  using cloud_types::TtsTaskState;
  // Only 1 to 4 have a state of their own. The other numbers tried fall back to Pending, so an
  // unexpected value ends a task neither as completed nor as failed.
  const std::pair<std::int32_t, TtsTaskState> states[] = {
      {1, TtsTaskState::Pending}, {2, TtsTaskState::Processing}, {3, TtsTaskState::Completed},
      {4, TtsTaskState::Failed},  {0, TtsTaskState::Pending},    {5, TtsTaskState::Pending},
      {-1, TtsTaskState::Pending}, {7, TtsTaskState::Pending},
  };
  for (const auto& [wire, state] : states) EXPECT_EQ(cloud_types::state_from_wire(wire), state) << wire;
  EXPECT_EQ(cloud_types::tts_model_name(1), "TTS_MODEL_QWEN3_TTS_FLASH");
  EXPECT_EQ(cloud_types::tts_model_name(2), "TTS_MODEL_DOUBAO_TTS_2");
  for (int v : {0, 7, -1}) EXPECT_EQ(cloud_types::tts_model_name(v), "TTS_MODEL_UNSPECIFIED") << v;

  using sample_probe::duration_ms;
  // Ticks times the time base give seconds: 441000 × 1/44100 is 10 s, or 10000 ms.
  EXPECT_EQ(duration_ms(441000, 1, 44100, 44100), 10000);
  EXPECT_EQ(duration_ms(441001, 1, 44100, 44100), 10000);  // truncated
  EXPECT_EQ(duration_ms(441000, 0, 0, 44100), 10000);       // no time base: the sample rate
  // With neither a time base nor a sample rate the length is unknown and reported as 0.
  EXPECT_EQ(duration_ms(441000, 0, 0, 0), 0);
  EXPECT_EQ(duration_ms(0, 1, 44100, 44100), 0);
  EXPECT_EQ(duration_ms(-5, 1, 44100, 44100), 0);
  EXPECT_EQ(duration_ms(INT64_MAX, 1, 1000, 0), INT64_MAX);  // no overflow on the way
  // Here the true result is beyond 64 bits, so it is capped at the maximum and does not wrap.
  EXPECT_EQ(duration_ms(INT64_MAX, INT32_MAX, 1, 0), INT64_MAX);
}

TEST(tts_preview, StaleFromThreeHundredSecondsBeforeExpiry) {
  // The clock has to stand still between setting the expiry and asking, or the case with exactly
  // 300 seconds left would slip below the limit.
  common::ManualClock clock;
  // The limit is strict: 300 seconds left is still fresh, 299 is stale, and an entry already past
  // its expiry is stale too.
  const std::pair<int, bool> cases[] = {{301, false}, {300, false}, {299, true}, {0, true}, {-10, true}};
  for (const auto& [left, stale] : cases) {
    preview::UrlCacheEntry e;
    e.expires_at = clock.system_now() + std::chrono::seconds(left);
    EXPECT_EQ(e.is_stale(clock), stale) << left;
  }
}

TEST(tts_records, StrictReadingAndArrayForms) {
  auto read = [](std::string_view json) { return common::from_json_string<cloud_types::TtsCreateRequest>(json); };
  // An unknown key is ignored, and an optional field that is absent reads as nullopt.
  auto ok = read(R"({"text":"t","voiceId":"v","extra":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->speed_ratio, std::nullopt);
  // In the array form values are matched by position, with null holding the place of an unset
  // optional.
  auto arr = read(R"(["t","v",null,0.5])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->pitch_ratio, 0.5);
  // Refused in turn: a required key missing, a key given twice, a number where text belongs, and
  // arrays one element short and one too long. An object may leave out optional fields; an array
  // may not.
  const char* bad[] = {R"({"text":"t"})", R"({"text":"t","voiceId":"v","text":"u"})", R"({"text":1,"voiceId":"v"})",
                       R"(["t","v",null])", R"(["t","v",null,null,1])"};
  for (const char* b : bad) EXPECT_FALSE(read(b)) << b;
  EXPECT_TRUE(common::from_json_string<cloud_types::VoiceCloneCreateRequest>(R"(["m","k","f",["a","b"],null,null])"));

  cloud_types::TtsTaskListItem item;
  item.task_id = "t";
  // Unset optionals are written as null and not dropped, so the object has the same keys for a
  // fresh task as for a finished one.
  EXPECT_EQ(common::to_json_string(item),
            R"({"taskId":"t","characterCount":0,"voiceId":"","status":"pending","format":"","settledBalance":0,)"
            R"("createdAt":0,"completedAt":null,"errorMessage":null,"isVoiceClone":false,"sampleFileName":null,"expiresAt":null})");
  // A stored model list reads back only whole.
  EXPECT_FALSE(common::from_json_string<cloud_types::TtsModelInfo>(
      R"({"model":"M","displayName":"","description":"","pricePerThousandChars":0,"maxCharsPerRequest":0,"outputFormats":[],"isRecommended":false,"group":""})"));
  // Nine values per model, one more than the keys of the object refused above; with all of them
  // present the list must survive the round trip unchanged.
  cloud_types::TtsModelsResponse models{{{"TTS_MODEL_QWEN3_TTS_FLASH", "Q", "d", 20, 600, {"mp3"}, true, "g", "G"}}, "TTS_MODEL_QWEN3_TTS_FLASH"};
  auto back = common::from_json_string<cloud_types::TtsModelsResponse>(common::to_json_string(models));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, models);
}

}  // namespace
