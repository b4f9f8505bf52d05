// Subtitles placed on the Resolve timeline, against the real Bridge plugin over the in-memory Resolve:
// native subtitles through an SRT import, and Text+ titles set by the fuscript stand-in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <mutex>

#include "fake_bridge/fake_bridge.hpp"
#include "tavrin/asr/commands.hpp"
#include "test_support/app_harness.hpp"

namespace import_test {

using namespace tavrin_app_lib;
using fake_bridge::Json;

namespace {

// One test's world: a fake Resolve, the app harness and a record of the events the app emits.
// bridge is declared first, so it is built before the harness and destroyed after it.
struct Scene {
  fake_bridge::FakeBridge bridge;
  test_support::AppHarness h{"tavrin-asr-import"};
  // Guards events, which the listener appends to while the test reads them through seen().
  std::mutex m;
  std::vector<std::pair<std::string, Json>> events;  // every event, by name

  // Clears the mode and record variables left in the environment before the commands are
  // registered; the listener is in place before a test makes its first call, so no progress event
  // is missed.
  Scene() {
    std::filesystem::create_directories(h.root() / "tmp");
    ::setenv("TAVRIN_FUSCRIPT", ASR_FUSCRIPT, 1);
    ::unsetenv("TAVRIN_FUSCRIPT_MODE");
    ::unsetenv("TAVRIN_FUSCRIPT_RECORD");
    asr::register_asr_commands(h.commands());
    h.app().listen([this](std::string_view event, const std::string& payload) {
      std::lock_guard l(m);
      events.emplace_back(std::string(event), Json::parse(payload));
    });
  }
  ~Scene() {
    ::unsetenv("TAVRIN_FUSCRIPT");
    ::unsetenv("TAVRIN_FUSCRIPT_MODE");
    ::unsetenv("TAVRIN_FUSCRIPT_RECORD");
  }
  // Asks the fake Resolve what is on a track, so tests check the timeline itself and not just the
  // command's answer. Tracks count from one.
  Json items(const std::string& type, int track) { return bridge.control({{"cmd", "trackItems"}, {"type", type}, {"track", track}}); }
  // Returns a copy made under the lock, so a caller can loop over it while more events arrive.
  std::vector<std::pair<std::string, Json>> seen() {
    std::lock_guard l(m);
    return events;
  }
  // Gives the progress events in order as "phase:message" and leaves out events of other names.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& [name, e] : seen())
      if (name == "asr-progress") out.push_back(e["phase"].get<std::string>() + ":" + e["message"].get<std::string>());
    return out;
  }
  // The error code overload does not throw on a missing folder but yields no entries. An empty
  // list therefore does not prove that the folder exists, which the SRT test checks separately.
  std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }
};

// A document of the given cues: {start, end, text, speaker ("" for none)}.
struct Cue {
  // Times are in milliseconds from the start of the timeline, before the command's offsetMs is
  // added.
  int start, end;
  std::string text, speaker;
};
// Segments are numbered from one and durationMs is the end of the last cue, or 0 with no cues.
// speakers is written as given, not counted from the cues, so a caller must keep the two in step.
std::string doc(const std::vector<Cue>& cues, int speakers) {
  Json segs = Json::array();
  int i = 1;
  for (const auto& c : cues) {
    Json s = {{"index", i++}, {"startMs", c.start}, {"endMs", c.end}, {"text", c.text}};
    // No speaker is sent as null, not as an empty string.
    s["speaker"] = c.speaker.empty() ? Json(nullptr) : Json(c.speaker);
    segs.push_back(s);
  }
  return Json{{"segments", segs}, {"language", "zh"}, {"modelName", "m"}, {"durationMs", cues.empty() ? 0 : cues.back().end},
              {"speakerCount", speakers}}
      .dump();
}

std::string message_of(const test_support::Answer& a) { return std::string(a.value.string_or("message")); }

}  // namespace

TEST(SubtitleImport, SrtCuesLandOnANewTrackColouredBySpeaker) {
  Scene s;
  // The speakers appear in the order B, A, C, B, so a colour given by first appearance can be told
  // from one given by name.
  const std::string d = doc({{0, 1000, "第一句", "B"}, {1000, 2000, "second", "A"}, {2000, 3000, "third", "C"}, {3000, 4000, "fourth", "B"}}, 3);
  auto a = s.h.call("asr_import_subtitle", R"({"subtitles":)" + d + R"(,"createNewTrack":false,"applySpeakerColors":true,"offsetMs":0})");
  ASSERT_TRUE(a.ok) << a.json;
  // createNewTrack is false, yet the subtitles land on track 1 after a "creating" phase: a
  // timeline without a subtitle track gets one.
  EXPECT_EQ(a.json, R"({"insertedCount":4,"trackIndex":1,"reloaded":false})");
  auto items = s.items("subtitle", 1);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["name"], "第一句");
  // The timeline runs at 24 fps and starts at one hour: 24 * 3600 = 86400.
  EXPECT_EQ(items[0]["start"], 86400);
  std::vector<std::string> colors;
  for (const auto& it : items) colors.push_back(it["color"]);
  // A, B and C take Blue, Orange and Green. B speaks first but is still Orange, so the order of
  // the names decides.
  EXPECT_EQ(colors, (std::vector<std::string>{"Orange", "Blue", "Green", "Orange"}));
  // The SRT clip and file are gone, the folder stays.
  EXPECT_EQ(s.bridge.control({{"cmd", "mediaPool"}})["clips"].size(), 0u);
  // The folder is kept between imports; just the file written for this one is removed.
  auto dir = *s.h.app().paths().private_temp() / "tavrin-subtitle-import";
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(s.files_in(dir).empty());
  // The full list is compared, so an added, missing or reordered phase fails here.
  EXPECT_EQ(s.phases(), (std::vector<std::string>{"preparing:Preparing subtitle import...", "creating:Creating subtitle track...",
                                                  "writing:Writing SRT...", "importing:Importing SRT into Resolve...",
                                                  "appending:Placing subtitles on track...", "coloring:Applying speaker colors...",
                                                  "complete:Imported 4 subtitles successfully!"}));
  for (const auto& [name, e] : s.seen()) EXPECT_NE(name, "asr-progress-event");

  // A second import onto a fresh track: the older subtitles keep their colours, one speaker colours nothing.
  auto b = s.h.call("asr_import_subtitle", R"({"subtitles":)" + doc({{500, 900, "again", "X"}}, 1) +
                                               R"(,"createNewTrack":true,"applySpeakerColors":true,"offsetMs":-1000})");
  ASSERT_TRUE(b.ok) << b.json;
  EXPECT_EQ(b.json, R"({"insertedCount":1,"trackIndex":2,"reloaded":false})");
  EXPECT_EQ(s.items("subtitle", 2)[0]["start"], 86400);  // clamped at the timeline's start, not before
  EXPECT_EQ(s.items("subtitle", 2)[0]["color"], "");
  EXPECT_EQ(s.items("subtitle", 1)[0]["color"], "Orange");
}

TEST(SubtitleImport, RefusalsAndAResolveThatPlacesNothing) {
  Scene s;
  const std::string one = doc({{0, 1000, "hello", ""}}, 0);
  const std::string args = R"({"subtitles":)" + one + R"(,"createNewTrack":false,"applySpeakerColors":false,"offsetMs":0})";
  // Resolve answers true but no track grows: the result falls back to the last track and the cue count.
  s.bridge.script("AppendToTimeline", true);
  // With createNewTrack false the same arguments serve the three cases of this test that reach
  // Resolve's side: true, an empty array, and a stopped bridge.
  auto unchanged = s.h.call("asr_import_subtitle", args);
  ASSERT_TRUE(unchanged.ok) << unchanged.json;
  EXPECT_EQ(unchanged.json, R"({"insertedCount":1,"trackIndex":1,"reloaded":false})");
  // A refused append removes the clip and the file.
  s.bridge.script("AppendToTimeline", Json::array());
  // An empty array means that nothing was placed and is an error, unlike the bare true above,
  // which is taken as success.
  auto refused = s.h.call("asr_import_subtitle", args);
  EXPECT_EQ(refused.json, R"({"kind":"asr","message":"AppendToTimeline did not place any subtitles"})");
  EXPECT_EQ(s.bridge.control({{"cmd", "mediaPool"}})["clips"].size(), 0u);
  EXPECT_TRUE(s.files_in(*s.h.app().paths().private_temp() / "tavrin-subtitle-import").empty());
  // An empty document and a bad argument; neither emits.
  const auto before = s.seen().size();
  EXPECT_EQ(s.h.call("asr_import_subtitle", R"({"subtitles":)" + doc({}, 0) + R"(,"createNewTrack":false,"applySpeakerColors":false,"offsetMs":0})").json,
            R"({"kind":"asr","message":"No subtitles to import"})");
  // A string where a boolean belongs fails while the arguments are read, before the import starts.
  EXPECT_FALSE(s.h.call("asr_import_subtitle", R"({"subtitles":)" + one + R"(,"createNewTrack":"yes","applySpeakerColors":false,"offsetMs":0})").ok);
  EXPECT_EQ(s.seen().size(), before);
  // With the Bridge stopped: "not running", and nothing emitted.
  s.bridge.stop();
  auto down = s.h.call("asr_import_subtitle", args);
  EXPECT_EQ(down.json, R"({"kind":"asr","message":"DaVinci Resolve is not running"})");
  // Text+ titles must give the same message as the SRT import, also without a progress event.
  auto down_tp = s.h.call("asr_import_text_plus", R"({"subtitles":)" + one + R"(,"createNewTrack":true,"style":null,"offsetMs":0})");
  EXPECT_EQ(down_tp.json, R"({"kind":"asr","message":"DaVinci Resolve is not running"})");
  EXPECT_EQ(s.seen().size(), before);
}

TEST(TextPlusImport, TitlesPlacedAndStyledOnANewTrack) {
  Scene s;
  // Quotes, a backslash and a line break have to pass through the generated script unchanged,
  // which the comparison of items[0]["text"] checks.
  const std::string d = doc({{1000, 2500, "他说：\"你好\"\\ \n第二行", "S1"}, {3000, 4000, "plain", "S2"}, {4000, 5000, "none", ""}}, 2);
  // S1 has a full six-digit colour and S2 a five-digit one; the third cue has no speaker, and so
  // no style entry.
  const std::string style = R"({"font":null,"style":"Bold","size":40,"speakers":[
      {"id":"S1","name":"a","fill":{"enabled":true,"color":"#FF8000"},"outline":{"enabled":false,"color":""},"border":{"enabled":false,"color":""},"trackIndex":null},
      {"id":"S2","name":"b","fill":{"enabled":true,"color":"12345"},"outline":{"enabled":false,"color":""},"border":{"enabled":false,"color":""},"trackIndex":null}]})";
  auto a = s.h.call("asr_import_text_plus", R"({"subtitles":)" + d + R"(,"createNewTrack":true,"style":)" + style + R"(,"offsetMs":0})");
  ASSERT_TRUE(a.ok) << a.json;
  // Video track 1 is there already, so the new track is 2.
  EXPECT_EQ(a.json, R"({"insertedCount":3,"trackIndex":2,"reloaded":false})");
  // One append call with the clip descriptions in Resolve's form.
  auto req = s.bridge.requests("AppendToTimeline");
  ASSERT_EQ(req.size(), 1u);
  // Element 1 of a request holds the clip list, and its first entry is the first cue. The
  // reference points into req, which must outlive it.
  const auto& first = req[0][1][0];
  // Checked as text because it is the order of the fields that matters here: mediaPoolItem must be
  // written first.
  EXPECT_EQ(first.dump().substr(0, 17), R"({"mediaPoolItem":)");
  // At 24 fps, 1000 ms is 24 frames past 86400. The cue lasts 1500 ms, so endFrame is 36, counted
  // from the clip's own startFrame of 0.
  EXPECT_EQ(first["recordFrame"], 86424);
  EXPECT_EQ(first["endFrame"], 36);
  EXPECT_EQ(first["startFrame"], 0);
  EXPECT_EQ(first["mediaType"], 1);
  EXPECT_EQ(first["trackIndex"], 2);
  auto items = s.items("video", 2);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["text"], "他说：\"你好\"\\ \n第二行");
  // The style's font is null, so the default is used, while the given "Bold" is kept.
  EXPECT_EQ(items[0]["font"], "Arial");
  EXPECT_EQ(items[0]["style"], "Bold");
  // Hex pairs are scaled to 0..1: FF is 255 / 255 = 1, 80 is 128 / 255 = 0.50196, and 00 is 0.
  EXPECT_EQ(items[0]["rgb"], Json::parse("[1,0.5019607843137255,0]"));
  EXPECT_EQ(items[1]["text"], "plain");
  EXPECT_EQ(items[1]["rgb"], Json::parse("[null,null,null]"));  // a colour that is not six digits gives none
  EXPECT_EQ(items[2]["text"], "none");
  // The template bin is gone again; the last two events are "complete" then "cleanup".
  EXPECT_TRUE(s.bridge.control({{"cmd", "mediaPool"}})["children"].empty());
  auto phases = s.phases();
  // Without this check, size() - 2 would wrap round on a shorter list and read out of bounds.
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[phases.size() - 2], "complete:Imported 3 subtitles!");
  EXPECT_EQ(phases.back(), "cleanup:Cleaning up template...");
  EXPECT_EQ(phases.front(), "importing:Preparing subtitle import...");
}

// Resolve installed in a folder whose name is not UTF-8: the stand-in is started by its path's bytes.
TEST(TextPlusImport, FuscriptInAFolderWhoseNameIsNotUtf8) {
  Scene s;
  // A lone E9 byte is not valid UTF-8, so a path turned into text on the way to starting the
  // program would no longer name this file.
  const auto program = s.h.root() / "Resolve \xE9" / "fuscript";
  test_support::write_forwarding_script(program, ASR_FUSCRIPT);
  ::setenv("TAVRIN_FUSCRIPT", program.c_str(), 1);
  auto a = s.h.call("asr_import_text_plus", R"({"subtitles":)" + doc({{0, 1000, "x", ""}}, 0) + R"(,"createNewTrack":true,"style":null,"offsetMs":0})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"insertedCount":1,"trackIndex":2,"reloaded":false})");
  // The clip is placed before the script runs, so its text is what shows that the program was
  // started and did its work.
  EXPECT_EQ(s.items("video", 2)[0]["text"], "x");
}

TEST(TextPlusImport, ExistingTitlesKeepTheirText) {
  Scene s;
  // The user's own titles on the topmost video track, before and between the imported ones.
  s.bridge.control({{"cmd", "addTracks"}, {"type", "video"}, {"count", 1}});
  // This title starts at 86400 and the next at 86500. The imported ones land at 86412 and 86508,
  // so they are the second and fourth on the track.
  s.bridge.control({{"cmd", "placeItem"}, {"type", "video"}, {"track", 2}, {"start", 86400}, {"end", 86410}, {"name", "Title"},
                    {"props", nullptr}, {"textPlus", "my title"}});
  s.bridge.control({{"cmd", "placeItem"}, {"type", "video"}, {"track", 2}, {"start", 86500}, {"end", 86510}, {"name", "Title"},
                    {"props", nullptr}, {"textPlus", "keep me"}});
  // The style object is present but empty, which must work like null. createNewTrack is false, so
  // the topmost video track, 2, is used.
  auto a = s.h.call("asr_import_text_plus", R"({"subtitles":)" + doc({{1000, 2000, "one", ""}, {5000, 6000, "two", ""}}, 0) +
                                                 R"(,"createNewTrack":false,"style":{"font":null,"style":null,"size":null,"speakers":[]},"offsetMs":-500})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"insertedCount":2,"trackIndex":2,"reloaded":false})");
  // Items are looked up by start frame, so a text written to the wrong title shows up whatever
  // order the track lists them in.
  std::map<int, std::string> by_start;
  for (const auto& it : s.items("video", 2)) by_start[it["start"].get<int>()] = it["text"].is_null() ? "" : it["text"].get<std::string>();
  EXPECT_EQ(by_start[86400], "my title");
  EXPECT_EQ(by_start[86500], "keep me");
  // 1000 ms less the 500 ms offset is 12 frames at 24 fps; for the other cue, 5000 ms gives 120 -
  // 12 = 108.
  EXPECT_EQ(by_start[86400 + 24 - 12], "one");
  EXPECT_EQ(by_start[86400 + 120 - 12], "two");
}

TEST(TextPlusImport, LongDocumentsFailuresAndRates) {
  Scene s;
  // A script over 100 KiB goes through a private file, inserted whole and removed afterwards.
  std::vector<Cue> many;
  // 1200 texts of 90 letters and more are at least 108000 bytes, past the 102400 of the limit. The
  // number at the end makes each text unique, so a swapped or cut one is noticed.
  for (int i = 0; i < 1200; ++i) many.push_back({i * 1000, i * 1000 + 900, std::string(90, 'a' + i % 26) + std::to_string(i), ""});
  auto big = s.h.call("asr_import_text_plus", R"({"subtitles":)" + doc(many, 0) + R"(,"createNewTrack":true,"style":null,"offsetMs":0})");
  ASSERT_TRUE(big.ok) << big.json;
  EXPECT_EQ(big.json, R"({"insertedCount":1200,"trackIndex":2,"reloaded":false})");
  auto items = s.items("video", 2);
  ASSERT_EQ(items.size(), 1200u);
  EXPECT_EQ(items[1199]["text"], many[1199].text);
  // The prefix is looked for because other files may lie in the same folder.
  for (const auto& f : s.files_in(*s.h.app().paths().private_temp())) EXPECT_FALSE(f.starts_with("tavrin-textplus")) << f;
  int building = 0;
  for (const auto& p : s.phases()) building += p.starts_with("importing:Building clip ");
  // 1200 clips give 24 messages, one for every 50, so progress does not flood the listener.
  EXPECT_EQ(building, 24);

  // A failing script: the titles stay, the answer counts none.
  ::setenv("TAVRIN_FUSCRIPT_MODE", "exit", 1);
  // Clips are appended first and titled by the script afterwards. The call is still ok, with
  // insertedCount 0 and the clip left on track 3, the second new track of this test.
  auto failed = s.h.call("asr_import_text_plus", R"({"subtitles":)" + doc({{0, 1000, "x", ""}}, 0) + R"(,"createNewTrack":true,"style":null,"offsetMs":0})");
  ASSERT_TRUE(failed.ok) << failed.json;
  EXPECT_EQ(failed.json, R"({"insertedCount":0,"trackIndex":3,"reloaded":false})");
  EXPECT_EQ(s.items("video", 3).size(), 1u);
  ::unsetenv("TAVRIN_FUSCRIPT_MODE");

  // Rates: 25 fps timeline with a 50 fps template; an unreadable rate gives 24.
  s.bridge.control({{"cmd", "timelineSetting"}, {"key", "timelineFrameRate"}, {"value", "25"}});
  s.bridge.control({{"cmd", "set"}, {"key", "templateFps"}, {"value", "50"}});
  ASSERT_TRUE(s.h.call("asr_import_text_plus", R"({"subtitles":)" + doc({{0, 1000, "r", ""}}, 0) + R"(,"createNewTrack":true,"style":null,"offsetMs":0})").ok);
  auto req = s.bridge.requests("AppendToTimeline");
  // endFrame counts frames of the template, not of the timeline: one second is 25 timeline frames
  // but 50 template frames.
  EXPECT_EQ(req.back()[1][0]["endFrame"], 50);
  // "24 DF" is not a plain number, so 24 is used: 1000 ms falls on 86400 + 24 = 86424.
  s.bridge.control({{"cmd", "timelineSetting"}, {"key", "timelineFrameRate"}, {"value", "24 DF"}});
  s.bridge.control({{"cmd", "set"}, {"key", "templateFps"}, {"value", "24"}});
  ASSERT_TRUE(s.h.call("asr_import_text_plus", R"({"subtitles":)" + doc({{1000, 2000, "r", ""}}, 0) + R"(,"createNewTrack":true,"style":null,"offsetMs":0})").ok);
  EXPECT_EQ(s.bridge.requests("AppendToTimeline").back()[1][0]["recordFrame"], 86424);
  // A rate of zero would divide by zero: it counts as unreadable too.
  s.bridge.control({{"cmd", "timelineSetting"}, {"key", "timelineFrameRate"}, {"value", "0"}});
  ASSERT_TRUE(s.h.call("asr_import_text_plus", R"({"subtitles":)" + doc({{1000, 2000, "r", ""}}, 0) + R"(,"createNewTrack":true,"style":null,"offsetMs":0})").ok);
  EXPECT_EQ(s.bridge.requests("AppendToTimeline").back()[1][0]["recordFrame"], 86424);
  // With the rate taken as 24 and a 24 fps template, one second is again 24 frames.
  EXPECT_EQ(s.bridge.requests("AppendToTimeline").back()[1][0]["endFrame"], 24);

  // No template clip after the bin import, and a failed append.
  s.bridge.script("ImportFolderFromFile", false);
  // The failed bin import is not reported itself; the error comes from the search for the template
  // that follows.
  auto no_template = s.h.call("asr_import_text_plus", R"({"subtitles":)" + doc({{0, 1000, "x", ""}}, 0) + R"(,"createNewTrack":false,"style":null,"offsetMs":0})");
  EXPECT_EQ(no_template.json, R"({"kind":"asr","message":"Template 'Text+' not found in folder 'Tavrin'"})");
  s.bridge.script("AppendToTimeline", Json{{"__throw", "append refused"}});
  // The false scripted for ImportFolderFromFile was used up by the call before, so this import
  // finds its template and gets as far as the append.
  auto append = s.h.call("asr_import_text_plus", R"({"subtitles":)" + doc({{0, 1000, "x", ""}}, 0) + R"(,"createNewTrack":false,"style":null,"offsetMs":0})");
  EXPECT_FALSE(append.ok);
  // Just the beginning is compared, since the rest carries the error that came back from Resolve.
  EXPECT_TRUE(message_of(append).starts_with("Failed to append clips to timeline: ")) << append.json;
}

}  // namespace import_test
