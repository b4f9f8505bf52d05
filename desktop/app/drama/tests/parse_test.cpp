/*
 * Pins down the text rules that turn a script into episodes, beats, names and durations, without a
 * database. Most tests run a table of inputs through one function and compare whole results, so a
 * changed boundary shows up as a named case. The last test chains the functions over a fixture:
 * line endings are normalized first, the text is split into episodes, each episode into beats, and
 * names are read from the beats. That order matters, since the line splitter leaves a lone
 * carriage return inside its line.
 */
#include "tavrin/drama/parse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace parse_test {

namespace {

using namespace tavrin_app_lib::drama::parse;
using Strings = std::vector<std::string>;

// Repeats the whole unit, so n counts characters even for a unit such as 字 that takes three bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string read_fixture(const char* name) { return test_support::read_file(std::string(TAVRIN_DRAMA_FIXTURES) + "/" + name); }

// The search resumes after the inserted text. Replacing "\n" by "\r\n" would otherwise find its
// own line feed again and never end. The text searched for must not be empty.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

TEST(DramaParse, TextHelpers) {
  // Trimming covers Unicode spaces as well as ASCII ones: ideographic, no-break and em space are
  // removed here.
  EXPECT_EQ(trim("\u3000\u00a0 第1集\t\u2003\r\n"), "第1集");
  EXPECT_EQ(trim("：，"), "：，");  // punctuation stays
  EXPECT_EQ(trim(" \u3000 "), "");
  EXPECT_EQ(char_count("第1集\n"), 4u);
  // The literal is split in two because a hex escape takes in following hex digits, and "a" would
  // become part of it.
  EXPECT_EQ(char_count("\xff\xfe" "a"), 3u);  // a byte of no valid sequence counts one
  EXPECT_EQ(lines(""), std::vector<std::string_view>{});
  // The final line feed closes the last line and does not open an empty one, whereas the empty
  // line in the middle is kept.
  EXPECT_EQ(lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(lines("a\rb"), std::vector<std::string_view>{"a\rb"});
  // The run "\r\r\n" is a lone carriage return followed by a pair, so it becomes two line feeds,
  // not one or three.
  EXPECT_EQ(normalize_line_endings("a\r\nb\rc\r\r\nd"), "a\nb\nc\n\nd");
}

TEST(DramaParse, NumberedHeadings) {
  struct Case {
    const char* line;
    char32_t suffix;
    bool heading;
  } cases[] = {
      {"第1集", U'集', true},          {"  第12集：重逢", U'集', true},  {"第十二集", U'集', true},
      {"第两集", U'集', true},         {"第一百零二集 上", U'集', true}, {"\u3000第3集", U'集', true},
      {"第 1 集", U'集', false},       {"第１集", U'集', false},         {"第1-2集", U'集', false},
      {"第集", U'集', false},          {"第12", U'集', false},           {"第1场", U'集', false},
      {"第〇集", U'集', false},        {"第千集", U'集', false},         {"第万集", U'集', false},
      {"第1集第2场", U'集', true},     {"第1集第2场", U'场', false},     {"第3场 客厅", U'场', true},
      {"序 第1集", U'集', false},      {"", U'集', false},               {"第", U'集', false},
  };
  // After leading space the line needs 第, a number in ASCII digits or Chinese numerals, and the
  // suffix directly behind it. That is why 第1集第2场 heads an episode but not a scene. Spaces within,
  // full-width digits and a bare 千 or 万 are refused.
  for (const auto& c : cases) EXPECT_EQ(is_numbered_heading(c.line, c.suffix), c.heading) << c.line;
}

TEST(DramaParse, SplitEpisodes) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<EpisodeChunk> expected;
  } cases[] = {
      {"empty", "", {}},
      {"blank lines only", "\n  \n\u3000\n", {}},
      {"no heading", "A\n\nB", {{"第1集", "A\n\nB\n"}}},
      {"preamble then its own 第1集", "序\n第1集\nA", {{"第1集", "序\n"}, {"第1集", "A\n"}}},
      {"blank preamble dropped", "\n \n第2集：X\nA\n", {{"第2集：X", "A\n"}}},
      {"heading after heading", "第1集\n第2集\nB", {{"第1集", ""}, {"第2集", "B\n"}}},
      {"trailing heading", "第1集\nA\n  第3集  ", {{"第1集", "A\n"}, {"第3集", ""}}},
      {"numbers kept in order", "第3集\nC\n第2集\nB", {{"第3集", "C\n"}, {"第2集", "B\n"}}},
      {"non-headings stay text", "第1集\n第 1 集\n第１集\n", {{"第1集", "第 1 集\n第１集\n"}}},
  };
  // Text before the first heading becomes a chunk titled 第1集 if it is not blank, so two chunks can
  // share that title. Titles are trimmed, each kept line ends in a line feed even where the script
  // had none, and chunks follow the script's order, not their numbers.
  for (const auto& c : cases) EXPECT_EQ(split_episodes(c.script), c.expected) << c.name;
}

// Once a scene heading exists, the text before the first one is dropped, as 前言 is here. A heading
// with nothing below it still makes a beat, with empty text.
TEST(DramaParse, SplitBeatsSceneMode) {
  EXPECT_EQ(split_beats("前言\n第1场 客厅\n出场人物：张三\n\n张三进门。\n第2场 街道\n"),
            (std::vector<BeatChunk>{{"第1场 客厅", "出场人物：张三\n\n张三进门。\n"}, {"第2场 街道", ""}}));
  EXPECT_EQ(split_beats("  第1场  \n第2场\nx"), (std::vector<BeatChunk>{{"第1场", ""}, {"第2场", "x\n"}}));
}

TEST(DramaParse, SplitBeatsParagraphPacking) {
  // Paragraph sizes in characters, and the chunks they make (sizes including the line feeds).
  struct Case {
    const char* name;
    std::vector<std::size_t> paragraphs;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"500 + 500", {500, 500}, {501, 501}},
      {"300 + 300", {300, 300}, {602}},
      {"399 + 400 share", {399, 400}, {801}},
      {"399 + 401 split", {399, 401}, {400, 402}},
      {"1000 alone", {1000}, {1001}},
      {"small, 1000, small", {10, 1000, 10}, {11, 1001, 11}},
  };
  // A paragraph joins the current chunk while the total stays small enough: 399 + 400 is stored as
  // 400 + 401 = 801 characters and shares, but 399 + 401 would need 802 and splits. A single long
  // paragraph is never cut in these cases; 1,000 characters stay one chunk of 1,001.
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.paragraphs.size(); ++i) text += (i ? "\n\n" : "") + repeat("字", c.paragraphs[i]);
    const auto beats = split_beats(text);
    ASSERT_EQ(beats.size(), c.chunks.size()) << c.name;
    for (std::size_t i = 0; i < beats.size(); ++i) {
      EXPECT_EQ(beats[i].title, "叙事单元" + std::to_string(i + 1)) << c.name;
      EXPECT_EQ(char_count(beats[i].text), c.chunks[i]) << c.name;
      EXPECT_EQ(beats[i].text.back(), '\n');
    }
  }
  // Only an empty line separates paragraphs; a line of spaces does not; three line feeds split once.
  EXPECT_EQ(split_beats("甲\n  \n乙"), (std::vector<BeatChunk>{{"叙事单元1", "甲\n  \n乙\n"}}));
  // The blank lines between packed paragraphs are not kept; one line feed remains between them.
  EXPECT_EQ(split_beats("甲\n\n\n乙\n丙"), (std::vector<BeatChunk>{{"叙事单元1", "甲\n乙\n丙\n"}}));
  EXPECT_EQ(split_beats(" \n\n\u3000\n\n"), std::vector<BeatChunk>{});
}

TEST(DramaParse, Characters) {
  struct Case {
    const char* text;
    Strings names;
  } cases[] = {
      {"出场人物：张三、李四， 王五,赵六 钱七", {"张三", "李四", "王五", "赵六", "钱七"}},
      {"x\ny\n人物：张三\nz\n出场人物：李四", {"张三"}},
      {"出场人物：张三，张三", {"张三", "张三"}},
      {"  人物:甲\t乙；丙/丁\u3000戊", {"甲\t乙；丙/丁\u3000戊"}},
      {"出场人物：\n人物：张三", {}},
      {"人物表：张三", {}},
      {"没有名单", {}},
  };
  // The first matching line decides, even when it names nobody, so a later list is not consulted.
  // Repeated names stay, and removing them is left to the caller. Tabs, ；, / and the ideographic
  // space do not separate names.
  for (const auto& c : cases) EXPECT_EQ(extract_characters(c.text), c.names) << c.text;
}

TEST(DramaParse, SceneNames) {
  struct Case {
    const char* title;
    std::optional<std::string> name;
  } cases[] = {
      {"第3场 客厅 夜 内", "客厅 夜 内"}, {"第3场：咖啡馆", "：咖啡馆"}, {"  第十场  天台  ", "天台"},
      {"第3场", std::nullopt},           {"叙事单元1", std::nullopt}, {"第 3 场 客厅", std::nullopt},
  };
  // The name is the trimmed rest after 场. A colon there is not removed, so ：咖啡馆 is the name, colon
  // included.
  for (const auto& c : cases) EXPECT_EQ(extract_scene_name(c.title), c.name) << c.title;
}

TEST(DramaParse, DurationAllocation) {
  using D = std::vector<std::int64_t>;
  using W = std::vector<std::size_t>;
  struct Case {
    std::int64_t target;
    W weights;
    D durations;
  } cases[] = {
      {60000, {100, 300}, {15000, 45000}}, {10000, {1, 2}, {5000, 7000}},   {12500, {7}, {13000}},
      {3600000, {5}, {300000}},            {0, {1, 2}, {5000, 5000}},        {-60000, {1}, {5000}},
      {60000, {0, 0}, {5000, 5000}},       {60000, {}, {}},                  {61500, {1, 1}, {31000, 31000}},
  };
  // Each beat gets its share of the target by weight, in whole seconds, held between 5,000 and
  // 300,000. For 10,000 over weights 1 and 2 the shares are about 3,333 and 6,667, giving 5,000
  // and 7,000, so the sum may exceed the target. Weights that add up to zero give the minimum
  // each.
  for (const auto& c : cases) EXPECT_EQ(allocate_beat_durations(c.target, c.weights), c.durations) << c.target;
}

TEST(DramaParse, ScreenplayFixtureWithEveryLineEnding) {
  const std::string lf = read_fixture("screenplay.txt");
  ASSERT_FALSE(lf.empty());
  // The title page becomes its own 第1集 ahead of the script's real one. The two lines with a spaced
  // and a full-width number look like headings but stay in the second episode's text.
  const std::vector<EpisodeChunk> expected{
      {"第1集", "《归途》\n编剧：林一\n\n"},
      {"第1集：重逢",
       "第1场 客厅 夜 内\n出场人物：张三、李四\n张三推门而入。\n\n李四抬头。\n第2场：咖啡馆\n人物:王五，张三\n王五在等人。\n第 2 集 不是标题\n第１集 "
       "也不是标题\n"},
      {"第一百零二集 终章", "清晨的海边，浪声不止。\n\n张三独自走在沙滩上。\n"},
  };
  for (const auto& [name, text] : {std::pair{"LF", lf}, std::pair{"CRLF", replace_all(lf, "\n", "\r\n")},
                                   std::pair{"CR", replace_all(lf, "\n", "\r")}}) {
    // Without this step the CR variant would be a single line, and no heading in it would be
    // found.
    const auto episodes = split_episodes(normalize_line_endings(text));
    ASSERT_EQ(episodes, expected) << name;
    EXPECT_EQ(split_beats(episodes[0].text), (std::vector<BeatChunk>{{"叙事单元1", "《归途》\n编剧：林一\n"}}));
    const auto scenes = split_beats(episodes[1].text);
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes[0].title, "第1场 客厅 夜 内");
    EXPECT_EQ(extract_characters(scenes[0].text), (Strings{"张三", "李四"}));
    EXPECT_EQ(extract_scene_name(scenes[0].title), "客厅 夜 内");
    // The second scene writes its list with an ASCII colon, which is accepted like the full-width
    // one.
    EXPECT_EQ(extract_characters(scenes[1].text), (Strings{"王五", "张三"}));
    EXPECT_EQ(extract_scene_name(scenes[1].title), "：咖啡馆");
    EXPECT_EQ(split_beats(episodes[2].text), (std::vector<BeatChunk>{{"叙事单元1", "清晨的海边，浪声不止。\n张三独自走在沙滩上。\n"}}));
  }
}

}  // namespace

}  // namespace parse_test
