// The subtitle document, its Bailian reader and SRT writers, re-segmentation, transcript alignment and
// the conversion of a cloud result's inline transcript.
#include <gtest/gtest.h>

#include <desktop/interface/v1/asr.pb.h>

#include <filesystem>
#include <limits>

#include "tavrin/asr/align.hpp"
#include "tavrin/asr/commands.hpp"
#include "tavrin/asr/resegment.hpp"
#include "tavrin/asr/subtitle_doc.hpp"
#include "tavrin/asr/task_manager.hpp"
#include "tavrin/asr/textplus_script.hpp"
#include "tavrin/asr/subtitle.hpp"
#include "test_support/app_harness.hpp"

namespace subtitle_test {

using namespace tavrin_app_lib::asr;
using subtitle_doc::SubtitleDocument;
using subtitle_doc::SubtitleSegment;
using subtitle_doc::SubtitleWord;
namespace fs = std::filesystem;

namespace {
// Folder of the fixtures, given by the build: the Bailian answer and the SRT text expected from
// it.
const fs::path kData = fs::path(ASR_TEST_DATA);

std::string jstr(std::string_view s) {
  std::string out;
  common::json::write_string(out, s);
  return out;
}

// Registers the commands and nothing else: there is no offline state and no database here, so the
// commands called in this file have to work without them.
struct Harness : test_support::AppHarness {
  Harness() : AppHarness("asr-subtitle") { register_asr_commands(commands()); }
};

// Words of single characters, 200 ms each, back to back from `start`.
std::vector<SubtitleWord> char_words(const std::vector<std::string>& chars, std::uint64_t start = 0) {
  // Each word starts where the one before it ended, so there is no pause to cut at. Thirty words
  // from 0 end at 30 × 200 = 6000 ms. Tests that want a pause shift the later words themselves.
  std::vector<SubtitleWord> out;
  for (const auto& c : chars) {
    out.push_back({c, start, start + 200});
    start += 200;
  }
  return out;
}

// The ten numerals three times over. The full stop is joined to the last one, so there are still
// thirty entries and the mark gets no time of its own.
std::vector<std::string> thirty_chars() {
  std::vector<std::string> v;
  const char* base[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};
  for (int i = 0; i < 30; ++i) v.push_back(base[i % 10]);
  v.back() += "。";
  return v;
}

// Joins the first n entries; n must not be larger than the list.
std::string join(const std::vector<std::string>& v, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += v[i];
  return s;
}
}  // namespace

TEST(SubtitleDocument, BailianFixtureReadsAndWritesTheGoldenSrt) {
  Harness h;
  auto a = h.call("asr_parse_bailian_json_file", "{\"filePath\":" + jstr((kData / "bailian.json").string()) + "}");
  ASSERT_TRUE(a.ok) << a.json;
  auto doc = common::from_json<SubtitleDocument>(a.value);
  ASSERT_TRUE(doc);
  SubtitleDocument want;
  // The sentence text loses its closing mark while the word list below keeps it in "欢迎收听。": the
  // trimming is for the cues and not for the words.
  want.segments = {{1, 0, 2500, "大家好，欢迎收听", "Speaker 1"},
                   {2, 0, 4000, "Today we talk about speech", "Speaker 0"},
                   {3, 4000, 6000, "第三句", std::nullopt},
                   {4, 6000, 9000, "Last one, from the second transcript", std::nullopt}};
  // Much longer than the last cue's end of 9000 ms: the duration is the length stated in the file
  // and not the end of the speech.
  want.duration_ms = 120000;
  want.language = "auto";
  want.speaker_count = 2;
  want.model_name = "bailian";
  want.words = std::vector<SubtitleWord>{{"大家", 0, 600}, {"好，", 600, 1100}, {"欢迎收听。", 1100, 2500}};
  EXPECT_EQ(*doc, want);

  test_support::TempDir out("asr-srt");
  const auto srt = out / "out.srt";
  // The answer of the first command is handed to the second unchanged, so the document also has to
  // survive the trip through JSON.
  auto e = h.call("asr_export_srt", "{\"subtitles\":" + a.json + ",\"outputPath\":" + jstr(srt.string()) + ",\"includeSpeakerLabels\":true}");
  ASSERT_TRUE(e.ok) << e.json;
  EXPECT_EQ(test_support::read_file(srt), test_support::read_file(kData / "bailian_labels.srt"));
  // The echo makes the shell end with status 0 whatever ffmpeg did, so the result is read from the
  // "rc=" text. ffmpeg's own messages come along in the same output for the failure text.
  auto ff = test_support::run_shell("ffmpeg -nostdin -v error -y -i " + test_support::shell_quote(srt.string()) + " " +
                                    test_support::shell_quote((out / "out.ass").string()) + " 2>&1; echo rc=$?");
  EXPECT_NE(ff.out.find("rc=0"), std::string::npos) << ff.out;
  EXPECT_NE(test_support::read_file(out / "out.ass").find("第三句"), std::string::npos);
  // A folder that does not exist: the command's own failure text, and nothing created.
  auto missing = h.call("asr_export_srt", "{\"subtitles\":" + a.json + ",\"outputPath\":" + jstr((out / "no/such.srt").string()) +
                                               ",\"includeSpeakerLabels\":false}");
  // The export doesn't create missing folders; it reports the write as failed.
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("Failed to write SRT file: "), std::string::npos);
}

TEST(SubtitleDocument, BailianReaderErrorsAndEdgeValues) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The messages are compared by their start, since the parser adds details after "Invalid JSON:
  // ". The last case has a sentence of mere white space and an entry that isn't an object; both
  // are passed over, which leaves nothing to show.
  for (const auto& c : {Case{"{", "Invalid JSON: "}, Case{"[]", "Missing 'transcripts' array"},
                        Case{R"({"transcripts":{}})", "Missing 'transcripts' array"},
                        Case{R"({"transcripts":[]})", "No valid sentences found in Bailian JSON"},
                        Case{R"({"transcripts":[{"sentences":[{"text":" \t"}]}, 5]})", "No valid sentences found in Bailian JSON"}}) {
    auto r = SubtitleDocument::from_bailian_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  auto big = SubtitleDocument::from_bailian_json(
      R"({"properties":{"original_duration_in_milliseconds":0},"transcripts":[{"sentences":[
          {"begin_time":5,"end_time":70,"text":"a ,","speaker_id":9223372036854775807},
          {"begin_time":"x","end_time":80,"text":"b.,。，"}]}]})");
  ASSERT_TRUE(big);
  // A label is the speaker id plus one. The largest signed 64-bit id must not overflow on the way,
  // so the sum needs an unsigned number.
  EXPECT_EQ(big->segments[0].speaker, "Speaker 9223372036854775808");
  // Closing marks are cut from the end and the cutting stops at the first other character: "a ,"
  // keeps its space, while "b.,。，" loses four marks in a row.
  EXPECT_EQ(big->segments[0].text, "a ");
  EXPECT_EQ(big->segments[1].text, "b");
  // A time of the wrong type reads as 0 and the sentence stays.
  EXPECT_EQ(big->segments[1].start_ms, 0u);
  // A stated length of 0 counts as none, so the duration falls back to the latest end, 80.
  EXPECT_EQ(big->duration_ms, 80u);
  EXPECT_FALSE(big->words);

  // Repeated names count by their last member, whatever its type; members read by no one, however
  // large, change nothing.
  auto repeated = SubtitleDocument::from_bailian_json(
      R"({"transcripts":[{"sentences":[{"text":"x"}]}],"x":[[[1,{"a":"\"]"}]]],"transcripts":[{"sentences":[
          {"text":"kept","text":"last","begin_time":7,"begin_time":"8","end_time":9,"speaker_id":1,"speaker_id":1.5,
           "words":[{"text":"w","punctuation":"!","begin_time":1,"end_time":2,"x":{}},"no",{"text":[1]}],"pad":[0,0]},
          [1],{"text":"two","end_time":12}],"sentences":[{"text":"only this list counts","end_time":20}]}],
          "properties":{"original_duration_in_milliseconds":{"x":1}}})");
  ASSERT_TRUE(repeated) << repeated.error();
  // The last "transcripts" counts, and within it the last "sentences", so one sentence is left of
  // all those written. The stated length is an object and is ignored, which makes the duration
  // that sentence's end, 20.
  ASSERT_EQ(repeated->segments.size(), 1u);
  EXPECT_EQ(repeated->segments[0].text, "only this list counts");
  EXPECT_EQ(repeated->duration_ms, 20u);
  // The same odd sentence again, now in a list that counts, so that its repeated members can be
  // looked at one by one.
  auto typed = SubtitleDocument::from_bailian_json(
      R"({"transcripts":[{"sentences":[{"text":"kept","text":"last","begin_time":7,"begin_time":"8","end_time":9,
          "speaker_id":1,"speaker_id":1.5,"words":[{"text":"w","punctuation":"!","begin_time":1,"end_time":2,"x":{}},
          "no",{"text":[1]}],"pad":[0,0]}]}],"properties":{"original_duration_in_milliseconds":42}})");
  ASSERT_TRUE(typed) << typed.error();
  ASSERT_EQ(typed->segments.size(), 1u);
  EXPECT_EQ(typed->segments[0].text, "last");
  // The last begin_time is the string "8". It neither falls back to the earlier 7 nor is read as a
  // number, so the start is 0. In the same way the speaker id 1.5 hides the 1 before it and gives
  // no speaker.
  EXPECT_EQ(typed->segments[0].start_ms, 0u);
  EXPECT_EQ(typed->segments[0].end_ms, 9u);
  EXPECT_EQ(typed->segments[0].speaker, std::nullopt);
  ASSERT_TRUE(typed->words);
  // The mark is joined to its word. The bare string and the entry whose text is a list are
  // skipped, and the rest of the words still count.
  EXPECT_EQ(*typed->words, (std::vector<SubtitleWord>{{"w!", 1, 2}}));
  EXPECT_EQ(typed->duration_ms, 42u);
}

TEST(SubtitleDocument, SrtWritersAndTimestamps) {
  // 3725004 ms is 3600000 + 120000 + 5000 + 4: one hour, two minutes, five seconds and four
  // milliseconds. The hours take a third digit when they need it, as the next line shows with 100
  // hours.
  EXPECT_EQ(subtitle_doc::format_srt_timestamp(3'725'004), "01:02:05,004");
  EXPECT_EQ(subtitle_doc::format_srt_timestamp(360'000'000), "100:00:00,000");
  SubtitleDocument doc;
  doc.segments = {{7, 1000, 3000, "你好", "Speaker 1"}, {9, 4000, 5000, "", std::nullopt}};
  // The plain writer keeps the document's own numbers, 7 and 9, and still writes a cue whose text
  // is empty.
  EXPECT_EQ(doc.to_srt(false), "7\n00:00:01,000 --> 00:00:03,000\n你好\n\n9\n00:00:04,000 --> 00:00:05,000\n\n\n");
  EXPECT_EQ(doc.to_srt_with_offset(-2000, true),
            "1\n00:00:00,000 --> 00:00:01,000\n[Speaker 1]: 你好\n\n2\n00:00:02,000 --> 00:00:03,000\n\n\n");
  // The lowest 64-bit offset can't be negated in its own type, so both times have to stop at 0
  // without that step. The first 32 characters are the number line (2), the time line (29) and its
  // line break (1).
  EXPECT_EQ(doc.to_srt_with_offset(std::numeric_limits<std::int64_t>::min(), false).substr(0, 32), "1\n00:00:00,000 --> 00:00:00,000\n");
  EXPECT_EQ(SubtitleDocument{}.to_srt(true), "");
  // Missing optionals read as absent and are written back as null.
  auto read = common::from_json_string<SubtitleDocument>(
      R"({"segments":[{"index":1,"startMs":0,"endMs":1,"text":"a"}],"durationMs":1,"language":"zh","speakerCount":0,"modelName":"m"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(common::to_json_string(*read),
            R"({"segments":[{"index":1,"startMs":0,"endMs":1,"text":"a","speaker":null}],"durationMs":1,"language":"zh","speakerCount":0,"modelName":"m","words":null})");
  // Times are unsigned, so -1 makes the document unreadable and isn't turned into a huge number.
  auto negative = common::from_json_string<SubtitleDocument>(R"({"segments":[{"index":1,"startMs":-1,"endMs":1,"text":"a"}],"durationMs":1,"language":"zh","speakerCount":0,"modelName":"m"})");
  EXPECT_FALSE(negative);
  auto missing = common::from_json_string<SubtitleDocument>(R"({"segments":[],"durationMs":1,"language":"zh","speakerCount":0})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `modelName`");
}

// A blank line ends a cue for SRT readers: blank lines inside a cue's text become single line breaks,
// whatever the line breaks' kind, and blank lines at its ends go.
TEST(SubtitleDocument, BlankLinesInsideACueAreFolded) {
  // The cases cover empty lines, Windows and lone carriage returns, lines of mere white space, and
  // text that needs no change. Spaces inside a kept line stay, and a text of nothing but line
  // breaks leaves an empty cue.
  const std::pair<std::string, std::string> cases[] = {
      {"第一行\n\n第二行", "第一行\n第二行"},
      {"a\r\n\r\n\r\nb\rc", "a\nb\nc"},
      {"\n \t\na\n\n\n  \nb\n\n", "a\nb"},
      {"a\nb", "a\nb"},
      {"  indented \n\nkept ", "  indented \nkept "},
      {"\n\n", ""},
  };
  for (const auto& [text, cue] : cases) {
    SubtitleDocument doc;
    // The cue has a speaker so that the second writer puts a label before the folded text. An
    // offset of 0 leaves the times alone, which makes the two outputs differ in the label and
    // nothing else.
    doc.segments = {{1, 0, 1000, text, "Speaker 1"}};
    EXPECT_EQ(doc.to_srt(false), "1\n00:00:00,000 --> 00:00:01,000\n" + cue + "\n\n") << text;
    EXPECT_EQ(doc.to_srt_with_offset(0, true), "1\n00:00:00,000 --> 00:00:01,000\n[Speaker 1]: " + cue + "\n\n") << text;
  }
}

// The command through the real program: the file it writes holds as many cues as the document for
// ffmpeg's reader, the folded lines within their cue.
TEST(SubtitleDocument, ExportedSrtKeepsEachCueWhole) {
  test_support::TempDir dir("asr-srt-cli");
  const auto srt = dir / "out.srt";
  // In these raw strings the \n and \r are JSON escapes and not line breaks; they become real ones
  // when the program reads its argument.
  const std::string doc =
      R"({"segments":[{"index":1,"startMs":0,"endMs":1000,"text":"第一行\n\n第二行"},)"
      R"({"index":2,"startMs":1000,"endMs":2000,"text":"next\r\n\r\nline"}],"durationMs":2000,"language":"zh","speakerCount":0,"modelName":"m"})";
  auto r = test_support::run_shell(test_support::isolated_env(dir / "home") + test_support::shell_quote(TAVRIN_BIN) + " invoke asr_export_srt " +
                                   test_support::shell_quote(R"({"subtitles":)" + doc + R"(,"outputPath":)" + jstr(srt.string()) +
                                                             R"(,"includeSpeakerLabels":false})") +
                                   " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(test_support::read_file(srt),
            "1\n00:00:00,000 --> 00:00:01,000\n第一行\n第二行\n\n2\n00:00:01,000 --> 00:00:02,000\nnext\nline\n\n");
  auto ff = test_support::run_shell("ffmpeg -nostdin -v error -y -i " + test_support::shell_quote(srt.string()) + " " +
                                    test_support::shell_quote((dir / "out.ass").string()) + " 2>&1; echo rc=$?");
  ASSERT_NE(ff.out.find("rc=0"), std::string::npos) << ff.out;
  const std::string ass = test_support::read_file(dir / "out.ass");
  std::size_t cues = 0;
  // Each cue is a line that starts with "Dialogue:" in the ASS file. Searching with the line break
  // in front leaves out the word inside a text, and at + 1 moves on past the last hit.
  for (auto at = ass.find("\nDialogue:"); at != std::string::npos; at = ass.find("\nDialogue:", at + 1)) ++cues;
  EXPECT_EQ(cues, 2u) << ass;
  // \N is the line break inside an ASS cue, so finding it between the two lines shows that they
  // stayed together.
  EXPECT_NE(ass.find("第一行\\N第二行"), std::string::npos) << ass;
}

TEST(Resegment, ThirtyCharactersCutAtCommaPauseOrCount) {
  Harness h;
  // The positions count characters from 1, so that 0 can mean "none"; the loop takes one off to
  // get an index. With a pause before the 10th character the first cue holds the nine in front of
  // it.
  struct Case {
    const char* what;
    std::size_t comma_after;  // 0: none
    std::size_t pause_before; // 0: none
    std::size_t first_cue;
  };
  for (const auto& c : {Case{"comma", 12, 0, 12}, Case{"pause", 0, 10, 9}, Case{"count", 0, 0, 15}}) {
    auto chars = thirty_chars();
    // The comma is part of the 12th word. The first cue is cut after that word and its text has no
    // comma, so it equals the first twelve plain characters.
    if (c.comma_after) chars[c.comma_after - 1] += "，";
    auto words = char_words(chars);
    if (c.pause_before)
      for (std::size_t i = c.pause_before - 1; i < words.size(); ++i) {
        // Moving every word from the pause on by the same 300 ms opens one gap and no other: the
        // 9th word ends at 1800 and the 10th starts at 2100.
        words[i].start_ms += 300;
        words[i].end_ms += 300;
      }
    SubtitleDocument doc;
    doc.language = "zh";
    doc.model_name = "m";
    doc.words = words;
    doc.segments = {{1, 0, 6000, "whole", std::nullopt}};
    auto a = h.call("asr_resegment_document", "{\"doc\":" + common::to_json_string(doc) + ",\"maxCharsPerLine\":15}");
    ASSERT_TRUE(a.ok) << a.json;
    auto out = common::from_json<SubtitleDocument>(a.value);
    ASSERT_TRUE(out);
    ASSERT_GE(out->segments.size(), 2u) << c.what;
    EXPECT_EQ(out->segments[0].text, join(thirty_chars(), c.first_cue)) << c.what;
    EXPECT_EQ(out->segments[0].index, 1u);
    // Cutting changes the segments alone; the word list goes through untouched, comma included, so
    // the document can be cut again with another length.
    EXPECT_EQ(out->words, doc.words);
  }
  SubtitleDocument plain;
  // A document without words can't be cut and comes back as it was, even with its index of 3. The
  // line length may be left out, but a negative one is refused.
  plain.segments = {{3, 5, 6, "x", "Speaker 2"}};
  plain.speaker_count = 1;
  auto a = h.call("asr_resegment_document", "{\"doc\":" + common::to_json_string(plain) + "}");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(common::from_json<SubtitleDocument>(a.value).value(), plain);
  EXPECT_FALSE(h.call("asr_resegment_document", "{\"doc\":" + common::to_json_string(plain) + ",\"maxCharsPerLine\":-1}").ok);
}

TEST(Resegment, DurationCutsMergesAndLeadingPunctuation) {
  using recognizer::WordTimestamp;
  resegment::ResegmentConfig cfg;
  cfg.max_chars = 55;
  // 9 s without break marks and all pauses 0: cut after the first word again and again.
  std::vector<WordTimestamp> run;
  // Word i runs from i to i + 1 seconds, so the nine words fill 9 s without a pause.
  for (int i = 0; i < 9; ++i) run.push_back({"w ", static_cast<std::uint64_t>(i) * 1000, static_cast<std::uint64_t>(i + 1) * 1000});
  std::vector<resegment::Line> lines;
  resegment::split_by_duration(run, cfg, lines);
  // The first cut leaves 8 s, which is cut again, and the 7 s after that stay whole: lines of one,
  // one and seven words.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 1u);
  EXPECT_EQ(lines[2].size(), 7u);
  // A comma near the middle wins.
  run[4].text = "w,";
  lines.clear();
  resegment::split_by_duration(run, cfg, lines);
  ASSERT_EQ(lines.size(), 2u);
  // The comma is on the fifth word, so the cut falls after it and gives lines of 5 s and 4 s.
  // Neither has to be cut again.
  EXPECT_EQ(lines[0].size(), 5u);
  // One word of 9 s stays a line of its own.
  lines.clear();
  resegment::split_by_duration({{"long", 0, 9000}}, cfg, lines);
  EXPECT_EQ(lines.size(), 1u);
  // Short lines: merged backward across 200 ms, not across 400 ms (then forward across 300 ms).
  auto merged = resegment::merge_short_segments({{{"aaaa", 0, 2000}}, {{"b", 2200, 2700}}}, cfg);
  EXPECT_EQ(merged.size(), 1u);
  // "b" starts 400 ms after "aaaa" ends and stays apart from it. It ends at 2900 and "c" starts at
  // 3100, so these two join, and the second line has two words.
  merged = resegment::merge_short_segments({{{"aaaa", 0, 2000}}, {{"b", 2400, 2900}}, {{"c", 3100, 5000}}}, cfg);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1].size(), 2u);
  // A line that starts with a fullwidth comma gives it to the previous line.
  std::vector<resegment::Line> lp = {{{"你好", 0, 100}}, {{"，", 100, 110}, {"世界", 110, 300}}};
  resegment::fix_leading_punctuation(lp);
  // "世界" is left in the second line, so there are still two lines; just the mark has moved.
  ASSERT_EQ(lp.size(), 2u);
  EXPECT_EQ(lp[0].back().text, "，");
  EXPECT_EQ(resegment::normalize_punctuation_width("a,b.", true), "a，b。");
  EXPECT_EQ(resegment::normalize_punctuation_width("a，b。", false), "a,b.");
  EXPECT_EQ(resegment::max_chars_for(16, false), 58u);
  // The text has six characters, three of them white space, and four are counted: not all of the
  // white space takes part in the width of a line.
  EXPECT_EQ(resegment::count_display_chars("a b\tc\u3000"), 4u);
}

// One sentence with no pause and no mark, which has to be cut by count hundreds of times. A
// recursion that goes one level deeper with each cut would grow with the length of the sentence.
TEST(Resegment, ASentenceOfThousandsOfWordsNeedsNoDeepStack) {
  std::vector<recognizer::TranscribeSegment> segs(1);
  segs[0].words.emplace();
  for (std::uint64_t i = 0; i < 6000; ++i) segs[0].words->push_back({"字", i * 100, i * 100 + 100});
  auto out = resegment::resegment_for_subtitle_with_config(std::move(segs), 15);
  std::size_t words = 0;
  for (const auto& s : out) words += s.words->size();
  // The words of all the lines together must again be 6000, so none is lost or doubled at a cut.
  // At 15 to a line one expects about 400 lines; the test asks for more than 100, so that small
  // changes in the rules don't break it.
  EXPECT_EQ(words, 6000u);
  EXPECT_GT(out.size(), 100u);
}

TEST(Align, TranscriptTakesTheRecognisedTimes) {
  Harness h;
  SubtitleDocument doc;
  doc.language = "zh";
  doc.model_name = "sv";
  doc.duration_ms = 300;
  doc.segments = {{1, 0, 300, "大家好", std::nullopt}};
  doc.words = std::vector<SubtitleWord>{{"大", 0, 100}, {"家", 100, 200}, {"好", 200, 300}};
  auto a = h.call("asr_align_with_transcript", "{\"doc\":" + common::to_json_string(doc) + ",\"transcript\":\"大家好！\"}");
  ASSERT_TRUE(a.ok) << a.json;
  auto out = common::from_json<SubtitleDocument>(a.value).value();
  ASSERT_TRUE(out.words);
  // The exclamation mark has no match in the recognised words. It gets no length and sits at the
  // end of the word before it, at 300.
  EXPECT_EQ(*out.words, (std::vector<SubtitleWord>{{"大", 0, 100}, {"家", 100, 200}, {"好", 200, 300}, {"！", 300, 300}}));
  EXPECT_EQ(out.model_name, "sv");
  EXPECT_EQ(out.duration_ms, 300u);
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_EQ(out.segments[0].text, "大家好！");

  // English: case and punctuation ignored, a near miss transfers the time, an insert between two
  // matches gets the midpoint.
  SubtitleDocument en;
  // "word" and "world" are near enough for 600 to 900 to carry over. "big" was not recognised at
  // all and gets the middle between its neighbours: (900 + 2000) / 2 = 1450.
  en.words = std::vector<SubtitleWord>{{"hello", 0, 500}, {"word", 600, 900}, {"again", 2000, 2400}};
  auto aligned = align::align_transcript(en, "Hello, world big again");
  ASSERT_TRUE(aligned);
  EXPECT_EQ(*aligned, (std::vector<recognizer::WordTimestamp>{{"Hello,", 0, 500}, {"world", 600, 900}, {"big", 1450, 1450}, {"again", 2000, 2400}}));
  // Without words: spread over the segment's characters.
  SubtitleDocument nowords;
  // The comma takes no share of the time, so 300 ms are spread over three characters, 100 ms each.
  // The transcript uses the first two, and the time of "好" goes unused.
  nowords.segments = {{1, 0, 300, "大，家好", std::nullopt}};
  aligned = align::align_transcript(nowords, "大家");
  ASSERT_TRUE(aligned);
  EXPECT_EQ(*aligned, (std::vector<recognizer::WordTimestamp>{{"大", 0, 100}, {"家", 100, 200}}));

  auto empty = h.call("asr_align_with_transcript", "{\"doc\":" + common::to_json_string(doc) + ",\"transcript\":\"  \"}");
  // A transcript of blanks has nothing to align. The command answers with an error and doesn't
  // give back a document without text.
  EXPECT_FALSE(empty.ok);
  EXPECT_NE(empty.json.find("对齐结果为空，请确认转写文本与音频内容匹配"), std::string::npos);
}

TEST(Align, AGridPastTheCellBudgetIsRefusedNotAllocated) {
  // The grid would have 20001 × 10001 = 200030001 cells. The two lists are small in themselves; it
  // is their product that is refused, before memory is asked for.
  std::vector<align::AsrUnit> units(20'001, {"a", 0, 1});
  std::vector<align::TranscriptToken> tokens(10'001, {"a", "a"});
  auto r = align::align_units(units, tokens);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("对齐规模过大"), std::string::npos);
  // One letter of four differs, so the likeness is 1 - 1/4 = 0.75. The normal form lowers letters
  // outside ASCII too and drops the comma.
  EXPECT_FLOAT_EQ(align::text_similarity("word", "ward"), 0.75f);
  EXPECT_EQ(align::normalize_text("ÀB,c"), "àbc");
}

TEST(TaskManager, InlineTranscriptBecomesADocument) {
  desktop::interface::v1::TranscriptionData data;
  // The message owns its sentences and words; the pointers are just for filling them in.
  auto* s1 = data.add_sentences();
  s1->set_begin_time(0);
  s1->set_end_time(1200);
  s1->set_text("  你好，世界  ");
  // The speaker id is a string here and goes into the label as it is, "Speaker 1", unlike the
  // Bailian number, which is raised by one.
  s1->set_speaker_id("1");
  auto* s2 = data.add_sentences();
  s2->set_begin_time(1300);
  s2->set_end_time(2000);
  s2->set_text("再见");
  auto* w1 = data.add_words();
  w1->set_begin_time(0);
  w1->set_end_time(400);
  w1->set_text("好");
  w1->set_punctuation(",");
  auto* w2 = data.add_words();
  w2->set_begin_time(400);
  w2->set_end_time(600);
  w2->set_text("的");
  auto doc = task_manager::transcription_data_to_subtitle_doc(data, "doubao");
  EXPECT_EQ(doc.segments, (std::vector<SubtitleSegment>{{1, 0, 1200, "你好，世界", "Speaker 1"}, {2, 1300, 2000, "再见", std::nullopt}}));
  // The second sentence has no speaker and doesn't count as one.
  EXPECT_EQ(doc.speaker_count, 1u);
  EXPECT_EQ(doc.language, "auto");
  EXPECT_EQ(doc.model_name, "doubao");
  // The message is given no length of its own here, so the duration is the end of the last
  // sentence, 2000, and 0 when the sentences are cleared.
  EXPECT_EQ(doc.duration_ms, 2000u);
  EXPECT_EQ(doc.words, (std::vector<SubtitleWord>{{"好,", 0, 400}, {"的", 400, 600}}));
  data.clear_words();
  // An empty word list becomes null and not an empty array, so a reader sees "no word times", the
  // case in which re-segmentation leaves a document alone.
  EXPECT_NE(common::to_json_string(task_manager::transcription_data_to_subtitle_doc(data, "doubao")).find("\"words\":null"), std::string::npos);
  data.clear_sentences();
  EXPECT_EQ(task_manager::transcription_data_to_subtitle_doc(data, "doubao").duration_ms, 0u);
}

TEST(TextPlus, PlacementAndScript) {
  using namespace tavrin_app_lib::asr::subtitle;
  auto p = place_cue(1000, 2500, 0, 86400, 24.0, 24.0);
  // 1000 ms at 24 frames a second are 24 frames, added to the timeline's start at 86400. The end
  // frame is counted from the cue's own start: 1500 ms give 36.
  EXPECT_EQ(p.record_frame, 86424);
  EXPECT_EQ(p.end_frame, 36);
  // A negative offset may put a cue before the start: -500 ms are -12 frames, and the number isn't
  // held at 0.
  EXPECT_EQ(place_cue(0, 1000, -500, 0, 24.0, 24.0).record_frame, -12);
  // The two rates serve different ends: the cue's length follows the last one, so one second gives
  // 50 frames and not 25.
  EXPECT_EQ(place_cue(0, 1000, 0, 0, 25.0, 50.0).end_frame, 50);
  auto color = resolve_client::textplus::RgbColor::from_hex("#FF8000");
  ASSERT_TRUE(color);
  // The first text holds a quote, a backslash and a line break, each of which would end or bend a
  // Lua string if it went in as it is.
  const std::string lua = generate_set_text_lua(3, {{"a\"b\\c\nd", "Speaker 1"}, {"x", std::nullopt}}, "Arial", "Regular",
                                                {{"Speaker 1", *color}}, {86424, 86500});
  EXPECT_NE(lua.find(R"(local texts = {"a\"b\\c\nd","x"})"), std::string::npos) << lua;
  EXPECT_NE(lua.find(R"(local speakers = {"Speaker 1",nil})"), std::string::npos);
  // Hex 80 is 128, and 128 / 255 = 0.50196…, so the colour parts run from 0 to 1.
  EXPECT_NE(lua.find(R"(["Speaker 1"]={r=1,g=0.5019607843137255,b=0})"), std::string::npos) << lua;
  // The table leads from a start frame to the numbers of the cues placed there, counted from 1 as
  // Lua does. Each entry is a list, because two cues may share a frame.
  EXPECT_NE(lua.find("local placed = {[86424]={1},[86500]={2}}"), std::string::npos) << lua;
  // Cues out of time order and cues sharing a start frame still find their own texts.
  EXPECT_NE(generate_set_text_lua(1, {{"b", {}}, {"a", {}}, {"c", {}}}, "Arial", "Regular", {}, {50, 10, 10}).find("local placed = {[10]={2,3},[50]={1}}"),
            std::string::npos);
  // Absurd times saturate instead of overflowing.
  EXPECT_GT(place_cue(UINT64_MAX, UINT64_MAX, 0, 0, 24.0, 24.0).record_frame, 0);
  // The script has to be a single line, so the line break in the first text may appear only in its
  // escaped form.
  EXPECT_EQ(lua.find('\n'), std::string::npos);
  EXPECT_EQ(sanitize_filename("Main Edit"), "Main_Edit");
  // Slashes are dropped rather than replaced, so no part of the name can act as a folder. A blank
  // name falls back to "timeline", and letters outside ASCII are kept.
  EXPECT_EQ(sanitize_filename("/../"), "..");
  EXPECT_EQ(sanitize_filename("  "), "timeline");
  EXPECT_EQ(sanitize_filename("时间线 1"), "时间线_1");
}

}  // namespace subtitle_test
