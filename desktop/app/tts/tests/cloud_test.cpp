// Speech synthesis against the fake cloud and the loopback object store: creation and follow-up by
// stream or polling, the downloads and their failures, the records of the task commands, voice
// cloning with its upload, and the voice previews' cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tavrin/events.hpp"
#include "tavrin/tts/preview.hpp"
#include "tavrin/tts/task_manager.hpp"
#include "test_support/support.hpp"
#include "tts_fixture.hpp"

namespace {

using namespace tavrin_app_lib;
using fake_cloud::Reply;
using tts_test::Answer;
namespace fs = std::filesystem;

// Has 29 characters, more than the 20 kept in file names, so the tests can see the cut. The
// characterCount of 26 in the replies is the fake cloud's figure and is not computed from this
// text.
const std::string kText = "你好，世界。这是一段用于测试的合成文本，超过二十个字的句子";
// The first 20 characters of kText, as the files are named.
const std::string kPrefix = "你好，世界。这是一段用于测试的合成文本，";

// Sorted because a directory is listed in no fixed order. With the error code a folder that does
// not exist gives an empty list, so tests that must tell the two apart ask fs::exists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The base fixture is built before the members, so f.app exists when the event recorder attaches
// to it, and the recorders are destroyed before the app.
struct Tts : ::testing::Test, tts_test::TtsFixture {
  cloud_test::EventRecorder events{*f.app};
  cloud_test::LogRecorder logs;

  // Every object has its index in its body, so a file written under the wrong number is noticed.
  void put_segments(const std::string& task, int n) {
    for (int i = 0; i < n; ++i)
      store.put_object("/tts/" + task + "/" + std::to_string(i) + ".mp3",
                       {.body = "audio-" + std::to_string(i), .content_type = "audio/mpeg"});
  }
  // Returns the raw JSON so that a test can compare the whole reply; a failed call is reported but
  // does not stop the test.
  std::string create() {
    auto a = call("tts_create_task", R"({"request":{"text":")" + kText + R"(","voiceId":"longxiaochun"}})");
    EXPECT_TRUE(a.ok) << a.json;
    return a.json;
  }
  fs::path task_dir(const std::string& id) { return user_data() / "tts" / id; }
  // Builds the list that the completed event, the local listing and the download command are all
  // expected to report. Indexes below 10 get a leading zero, so index 1 becomes "01_" plus the
  // prefix.
  std::string segments_json(const std::string& id, std::initializer_list<int> indexes, const std::string& ext = "mp3") {
    std::string out = "[";
    for (int i : indexes) {
      // The opening bracket is already there, so a length above 1 means an element has been
      // written and a comma is due.
      if (out.size() > 1) out += ",";
      out += R"({"sequenceIndex":)" + std::to_string(i) + R"(,"localPath":")" +
             (task_dir(id) / ((i < 10 ? "0" : "") + std::to_string(i) + "_" + kPrefix + "." + ext)).string() + "\"}";
    }
    return out + "]";
  }
};

// The whole path with a working stream: creation, progress events, download, completed event, and
// then the commands that read what was stored.
TEST_F(Tts, ACreatedTaskFollowedOnTheStreamEndsWithItsFilesInIndexOrder) {
  f.sign_in();
  scenario("tts-synthesis.json");
  put_segments("tts-1", 3);
  EXPECT_EQ(create(), R"({"taskId":"tts-1","status":"pending","characterCount":26,"estimatedCost":3})");
  // The request had no ratios, so the 1 in both fields comes from the defaults in create_task.
  EXPECT_EQ(f.cloud->calls("DesktopTtsService/CreateTtsTask")[0].request_json,
            R"({"text":")" + kText + R"(","voice_id":"longxiaochun","speed_ratio":1,"pitch_ratio":1})");

  // The creation has returned already; the rest happens in the background and has to be waited
  // for.
  ASSERT_TRUE(drive([&] { return events.count("tts_task_completed") == 1; }, false));
  const std::string segments = segments_json("tts-1", {0, 1, 2});
  EXPECT_EQ(events.named("tts_task_completed")[0].payload,
            R"({"taskId":"tts-1","segments":)" + segments + R"(,"format":"mp3"})");
  std::vector<std::string> progress;
  for (const auto& e : events.named("tts_task_progress")) progress.push_back(e.payload);
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[1], R"({"taskId":"tts-1","status":"pending","lifecycle":"queued","progress":null,"message":null})");
  // The body shows that file 01 holds the segment with index 1.
  EXPECT_EQ(test_support::read_file(task_dir("tts-1") / ("01_" + kPrefix + ".mp3")), "audio-1");
  // The 3 is what WatchTaskKind::SpeechSynthesis, chosen in start_polling, looks like in the
  // request.
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks")[0].request_json, R"({"task_type":3,"task_ids":["tts-1"]})");
  // While the stream delivers, the status is not polled as well.
  EXPECT_TRUE(f.cloud->calls("DesktopTtsService/GetTtsTaskStatus").empty());
  ASSERT_TRUE(drive([&] { return logs.count_containing("[TTS:tts-1] stream delivered all events; no fallback needed") == 1; }, false));
  // Signed addresses are credentials: no log line carries their query.
  EXPECT_EQ(logs.count_containing("X-Amz-Signature"), 0u);

  // Listed from disk, and a second download fetches nothing.
  auto local = call("tts_get_local_audio", R"({"taskId":"tts-1"})");
  EXPECT_EQ(local.json, segments);
  // Counted after the first download, so that the comparison below covers the second one alone.
  const auto gets = store.requests().size();
  // No textPreview is given, yet the files named after the first preview are found, because stored
  // segments are matched by index and not by full name.
  auto again = call("tts_download_audio", R"({"taskId":"tts-1"})");
  EXPECT_EQ(again.json, R"({"taskId":"tts-1","format":"mp3","segments":)" + segments + "}");
  EXPECT_EQ(store.requests().size(), gets);
  // One result request came from the follow-up and one from the command. The cloud is asked again
  // even though the files are there; only the audio transfers are saved.
  EXPECT_EQ(f.cloud->calls("DesktopTtsService/GetTtsResult").size(), 2u);
}

// The second road to completion: the stream is refused, so the status queries have to carry the
// task to the same end.
TEST_F(Tts, WithTheStreamRefusedThreeTimesPollingFinishesTheTask) {
  f.sign_in();
  scenario("tts-synthesis.json");
  scenario("tts-stream-refused.json");
  put_segments("tts-1", 3);
  create();
  ASSERT_TRUE(drive([&] { return events.count("tts_task_completed") == 1; }));
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks").size(), 3u);
  // Three queries match the three statuses below. A refused stream delivers no event, so the
  // progress seen here comes from polling alone.
  EXPECT_EQ(f.cloud->calls("DesktopTtsService/GetTtsTaskStatus").size(), 3u);
  std::vector<std::string> statuses;
  for (const auto& e : events.named("tts_task_progress")) statuses.emplace_back(common::json::parse(e.payload)->string_or("status"));
  EXPECT_EQ(statuses, (std::vector<std::string>{"processing", "processing", "completed"}));
  // Polling ends in the same download as the stream, with one file for each of the three segments.
  EXPECT_EQ(names_in(task_dir("tts-1")).size(), 3u);
  EXPECT_EQ(logs.count_containing("[TTS:tts-1] stream exhausted retries (网络错误: open stream: task stream unavailable), falling back to polling"), 1u);
}

// Starts the follow-up directly, without a creation and without a preview, so the stream's own
// events are all there is to see.
TEST_F(Tts, EveryStreamStatusAndABrokenStreamEndingInAFailedPoll) {
  f.sign_in();
  scenario("tts-stream-every-status.json");
  tts::task_manager::start_polling(*f.app, "tts-e", std::nullopt);
  ASSERT_TRUE(drive([&] { return logs.count_containing("[TTS:tts-e] stream delivered all events") == 1; }, false));
  std::vector<std::string> seen;
  for (const auto& e : events.all()) {
    auto v = common::json::parse(e.payload);
    // Joins the event name with status, lifecycle and error into one string, in which fields an
    // event lacks add nothing. A cancelled task gives "tts_task_progress:failedcancelled" and then
    // "tts_task_failed:cancelled by user".
    seen.push_back(e.name + ":" + std::string(v->string_or("status")) + std::string(v->string_or("lifecycle")) +
                   std::string(v->string_or("error")));
  }
  // 0 and 9 are skipped; cancelled, expired and failed each send the cloud's text (possibly empty).
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "tts_task_progress:pendingpending", "tts_task_progress:processingprocessing",
                      "tts_task_progress:pendingqueued", "tts_task_progress:processingrunning",
                      "tts_task_progress:failedcancelled", "tts_task_failed:cancelled by user",
                      "tts_task_progress:failedexpired", "tts_task_failed:", "tts_task_progress:failedfailed",
                      "tts_task_failed:voice not found"}));
  EXPECT_EQ(logs.count_containing("[TaskStream:tts-e] unknown status value 9, skipping"), 1u);

  // A stream that breaks after an event, three times: polling finds the task failed and says only "任务失败".
  scenario("tts-stream-breaks.json");
  // The preview "x" leaves no trace, since a failed task does not reach the download.
  tts::task_manager::start_polling(*f.app, "tts-b", std::string("x"));
  // Events add up over both halves of the test: three failures from tts-e and one from tts-b.
  ASSERT_TRUE(drive([&] { return events.count("tts_task_failed") == 4; }));
  EXPECT_EQ(events.named("tts_task_failed").back().payload, R"({"taskId":"tts-b","error":"任务失败"})");
  // Again a running total: one stream for tts-e and three attempts for tts-b.
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks").size(), 4u);
  EXPECT_EQ(logs.count_containing("[TaskStream:tts-b] attempt 3/3 failed: 网络错误: stream recv: connection reset"), 1u);
}

// Covers the upper bound of polling, without which a task stuck in processing would be followed
// forever.
TEST_F(Tts, ATaskNeverDoneTimesOutAfterTheHundredAndTwentiethQuery) {
  f.sign_in();
  scenario("tts-synthesis.json");
  scenario("tts-stream-refused.json");
  // This single scripted reply answers every one of the 120 queries, so the task stays in
  // processing.
  f.script("DesktopTtsService/GetTtsTaskStatus", {Reply::message(R"({"taskId":"tts-1","status":2})")});
  create();
  ASSERT_TRUE(drive([&] { return events.count("tts_task_failed") == 1; }));
  EXPECT_EQ(events.named("tts_task_failed")[0].payload, R"({"taskId":"tts-1","error":"合成超时（超过 4 分钟）"})");
  // Each query yields one progress event, hence the same number below. The log speaks of 121
  // attempts because the limit is noticed at the start of the next attempt, before another query
  // is sent.
  EXPECT_EQ(f.cloud->calls("DesktopTtsService/GetTtsTaskStatus").size(), 120u);
  EXPECT_EQ(events.count("tts_task_progress"), 120u);
  EXPECT_EQ(events.count("tts_task_completed"), 0u);
  EXPECT_EQ(logs.count_containing("[TaskPoller] Task tts-1 timed out after 121 attempts"), 1u);
}

// One bad segment out of five: the run stops there, what was stored before it stays, and a
// repeated command completes the set.
TEST_F(Tts, AFailedSegmentEndsTheRunAndALaterDownloadFetchesOnlyWhatIsMissing) {
  f.sign_in();
  scenario("tts-synthesis.json");
  std::string segs;
  for (int i = 0; i < 5; ++i)
    segs += std::string(i ? "," : "") + R"({"sequenceIndex":)" + std::to_string(i) + R"(,"audioUrl":")" +
            store.url("/tts/t5/" + std::to_string(i) + ".mp3?X-Amz-Signature=s") + "\"}";
  // The result names no format, and the files below still end in ".mp3".
  f.script("DesktopTtsService/GetTtsResult", {Reply::message(R"({"taskId":"t5","status":3,"audioSegments":[)" + segs + "]}")});
  f.script("TaskStreamService/WatchTasks", {Reply::stream({R"({"taskId":"t5","status":3})"})});
  f.script("DesktopTtsService/CreateTtsTask", {Reply::message(R"({"taskId":"t5","status":1})")});
  put_segments("t5", 5);
  // Has to follow put_segments, which would otherwise overwrite the 404 with a good object.
  store.put_object("/tts/t5/2.mp3", {.status = 404});
  create();
  ASSERT_TRUE(drive([&] { return events.count("tts_task_failed") == 1; }, false));
  EXPECT_EQ(events.named("tts_task_failed")[0].payload,
            R"({"taskId":"t5","error":"音频下载失败: 网络错误: Download HTTP 404 Not Found"})");
  EXPECT_EQ(logs.count_containing("[TTS] Task t5 download failed: 网络错误: Download HTTP 404 Not Found"), 1u);
  // Segments 0 and 1 were stored before the failure at 2, and 3 and 4 were not stored.
  EXPECT_EQ(names_in(task_dir("t5")), (std::vector<std::string>{"00_" + kPrefix + ".mp3", "01_" + kPrefix + ".mp3"}));

  // Restores segment 2, so that the next download can succeed.
  put_segments("t5", 5);
  // A different preview marks the files of the second run, so the names below show which run wrote
  // which file.
  auto done = call("tts_download_audio", R"({"taskId":"t5","textPreview":"第二次"})");
  ASSERT_TRUE(done.ok) << done.json;
  const std::size_t gets[] = {1, 1, 2, 1, 1};  // the 404 was asked twice, the others once
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store.gets("/tts/t5/" + std::to_string(i) + ".mp3"), gets[i]) << i;
  // The two old files keep their names; only 02, 03 and 04 carry the new preview. A task folder
  // can therefore hold files with different previews.
  EXPECT_EQ(names_in(task_dir("t5")),
            (std::vector<std::string>{"00_" + kPrefix + ".mp3", "01_" + kPrefix + ".mp3", "02_第二次.mp3", "03_第二次.mp3",
                                      "04_第二次.mp3"}));
}

// Scripts a result for each case and calls the download command directly, with no creation or
// follow-up involved.
TEST_F(Tts, DownloadFailuresAndOddFormats) {
  f.sign_in();
  // Scripts the next GetTtsResult answer, so each case has to call it before the download.
  auto result = [&](const std::string& task, const std::string& format, const std::string& segments) {
    f.script("DesktopTtsService/GetTtsResult",
             {Reply::message(R"({"taskId":")" + task + R"(","status":3,"format":")" + format + R"(","audioSegments":[)" + segments + "]}")});
  };
  // An empty path gives an empty audioUrl, which one of the failure cases needs.
  auto seg = [&](int i, const std::string& path) {
    return R"({"sequenceIndex":)" + std::to_string(i) + R"(,"audioUrl":")" + (path.empty() ? "" : store.url(path)) + "\"}";
  };
  store.put_object("/ok", {.body = "fine"});
  // The object has 100,000 bytes but the connection ends after 5,000, so the failure comes while
  // the body is being read.
  store.put_object("/cut", {.body = std::string(100000, 'c'), .cut_after = 5000});

  // A format that would name a path outside the task folder: the files are ".mp3" inside it, and the
  // result still reports the cloud's text.
  result("fmt", "mp3/../../x", seg(0, "/ok"));
  auto d = call("tts_download_audio", R"({"taskId":"fmt"})");
  ASSERT_TRUE(d.ok) << d.json;
  // The download reports the extension it really used, and the last check of this case shows the
  // other command returning the raw text.
  EXPECT_EQ(d.value.string_or("format"), "mp3");
  EXPECT_EQ(names_in(task_dir("fmt")), std::vector<std::string>{"00_未命名.mp3"});
  // Looks one level up, because a path that escaped the task folder would leave something beside
  // it.
  EXPECT_EQ(names_in(user_data() / "tts"), std::vector<std::string>{"fmt"});
  EXPECT_EQ(call("tts_get_result", R"({"taskId":"fmt"})").value.string_or("format"), "mp3/../../x");

  const std::pair<std::string, std::string> failures[] = {
      {seg(0, "/cut"), "Read response failed: "},
      {seg(0, ""), "Segment 0 has empty audio_url"},
      {R"({"sequenceIndex":0,"audioUrl":"file:///etc/passwd"})", "Download failed: only http and https addresses are supported"},
      {R"({"sequenceIndex":0,"audioUrl":"http://127.0.0.1:1/x?X-Amz-Signature=secret"})", "Download failed: "},
  };
  for (const auto& [segments, text] : failures) {
    result("bad", "wav", segments);
    auto a = call("tts_download_audio", R"({"taskId":"bad"})");
    EXPECT_EQ(a.kind(), "network") << a.json;
    // Compares the beginning only, as the rest of some messages depends on the network library.
    EXPECT_TRUE(a.message().starts_with(text)) << a.json;
    // An address in an error text must lose its signature; the last case is the one that carries
    // this word.
    EXPECT_EQ(a.message().find("secret"), std::string::npos) << a.json;
    // The four cases share one task id, so a file left by an earlier case would show up in the
    // next.
    EXPECT_TRUE(names_in(task_dir("bad")).empty()) << a.json;  // nothing truncated, no hidden file left
  }

  // A result without segments makes no folder; ids that name no folder are refused before the cloud is asked.
  result("none", "mp3", "");
  EXPECT_EQ(call("tts_download_audio", R"({"taskId":"none"})").message(), "No audio segments returned");
  EXPECT_FALSE(fs::exists(task_dir("none")));
  // Scripts a usable result for "..", so a refusal cannot be put down to an answer without
  // segments.
  result("..", "mp3", seg(0, "/ok"));
  // The doubled backslashes reach JSON as escapes, so the command receives a real NUL and a real
  // newline inside the id.
  for (const char* id : {"..", "a/b", "", "a\\u0000b", "a\\nb"}) {
    auto a = call("tts_download_audio", std::string(R"({"taskId":")") + id + "\"}");
    EXPECT_EQ(a.kind(), "invalidParameters") << id << a.json;
  }
  // The folder "bad" remains, though empty, because its downloads had begun; "none" and the
  // refused ids left nothing.
  EXPECT_EQ(names_in(user_data() / "tts"), (std::vector<std::string>{"bad", "fmt"}));
}

// Pins the exact JSON of the read commands, since the front end depends on field names, on null
// against 0, and on the spelling of the statuses.
TEST_F(Tts, TaskRecordsFromTheCloud) {
  f.sign_in();
  scenario("tts-synthesis.json");
  auto list = call("tts_list_tasks");
  // The offset of 0 is sent too, but a protobuf field at its default is left out of the JSON form.
  EXPECT_EQ(f.cloud->calls("DesktopTtsService/ListTtsTasks")[0].request_json, R"({"limit":50})");
  // The second task shows the absent values: createdAt is 0 while completedAt and expiresAt are
  // null. The total of 31 beside two tasks shows that it is not the length of the list.
  EXPECT_EQ(list.json,
            R"({"tasks":[{"taskId":"tts-1","characterCount":26,"voiceId":"longxiaochun","status":"completed","format":"mp3",)"
            R"("settledBalance":3,"createdAt":1893456000,"completedAt":1893456009,"errorMessage":null,"isVoiceClone":false,)"
            R"("sampleFileName":null,"expiresAt":1893542400},{"taskId":"clone-1","characterCount":0,"voiceId":"clone",)"
            R"("status":"pending","format":"","settledBalance":0,"createdAt":0,"completedAt":null,"errorMessage":"voice rejected",)"
            R"("isVoiceClone":true,"sampleFileName":"me.wav","expiresAt":null}],"total":31})");
  call("tts_list_tasks", R"({"limit":0,"offset":-3})");
  // Now the limit of 0 is the one left out, and the offset of -3 arrives unchanged. The default of
  // 50 did not replace the explicit 0.
  EXPECT_EQ(f.cloud->calls("DesktopTtsService/ListTtsTasks")[1].request_json, R"({"offset":-3})");

  EXPECT_EQ(call("tts_get_task_status", R"({"taskId":"tts-1"})").json,
            R"({"taskId":"tts-1","status":"processing","errorMessage":null})");
  auto result = call("tts_get_result", R"({"taskId":"tts-1"})");
  // Only both ends are compared; the segments between them carry addresses that belong to the
  // running store.
  EXPECT_TRUE(result.json.starts_with(R"({"taskId":"tts-1","status":"completed","audioSegments":[{"sequenceIndex":0,)")) << result.json;
  EXPECT_TRUE(result.json.ends_with(R"("characterCount":26,"format":"mp3","settledBalance":3,"errorMessage":null,"expiresAt":1893542400})"));

  EXPECT_EQ(call("tts_list_models").json,
            R"({"models":[{"model":"TTS_MODEL_QWEN3_TTS_FLASH","displayName":"Qwen3 TTS Flash","description":"fast",)"
            R"("pricePerThousandChars":20,"maxCharsPerRequest":600,"outputFormats":["mp3","wav","mp3"],"isRecommended":true,)"
            R"("group":"qwen","groupDisplayName":"通义"},{"model":"TTS_MODEL_UNSPECIFIED","displayName":"Future","description":"",)"
            R"("pricePerThousandChars":0,"maxCharsPerRequest":0,"outputFormats":[],"isRecommended":false,"group":"",)"
            R"("groupDisplayName":""}],"defaultModel":"TTS_MODEL_QWEN3_TTS_FLASH"})");

  // The cloud's refusal, unchanged, as "network"; a creation refused starts no follow-up.
  f.script("DesktopTtsService/GetTtsTaskStatus", {Reply::status(5, "task not found")});
  EXPECT_EQ(call("tts_get_task_status", R"({"taskId":"nope"})").json, R"({"kind":"network","message":"task not found"})");
  f.script("DesktopTtsService/CreateTtsTask", {Reply::status(9, "余额不足")});
  EXPECT_EQ(call("tts_create_task", R"({"request":{"text":"x","voiceId":"v","speedRatio":0,"pitchRatio":-1.5}})").json,
            R"({"kind":"network","message":"余额不足"})");
  // speed_ratio was given as 0 and so vanishes from the JSON form; had the default replaced it, a
  // 1 would stand here.
  EXPECT_EQ(f.cloud->calls("DesktopTtsService/CreateTtsTask").back().request_json, R"({"text":"x","voice_id":"v","pitch_ratio":-1.5})");
  EXPECT_TRUE(f.cloud->calls("TaskStreamService/WatchTasks").empty());
}

// There is no sign_in in this test, so commands on an authenticated channel have to fail before
// they reach the cloud.
TEST_F(Tts, SignedOutOnlyTheModelsAndPreviewsWork) {
  scenario("tts-synthesis.json");
  for (const char* name : {"tts_list_tasks", "tts_get_result", "tts_create_task", "tts_clone_list_models"}) {
    // One set of arguments serves the four commands; each takes the ones it knows.
    auto a = call(name, R"({"taskId":"t","request":{"text":"x","voiceId":"v"}})");
    EXPECT_EQ(a.kind(), "network") << name;
    // The clone commands build their own client and word the failure differently.
    const std::string prefix = std::string(name) == "tts_clone_list_models" ? "clone list_models client: " : "Failed to create gRPC client: ";
    EXPECT_TRUE(a.message().starts_with(prefix)) << a.json;
  }
  EXPECT_TRUE(call("tts_list_models").ok);
  // Two Chinese characters, a comma, a space and five letters make 9. The case below shows that a
  // carriage return is not counted either.
  EXPECT_EQ(call("tts_count_chars", R"({"text":"你好, world"})").json, "9");
  EXPECT_EQ(call("tts_count_chars", R"({"text":"\r\n"})").json, "0");
  // A number where a text is expected is refused and not converted.
  EXPECT_FALSE(call("tts_count_chars", R"({"text":3})").ok);
}

// ---------------------------------------------------------------- cloning

TEST_F(Tts, CloneModelsTokenUploadAndTask) {
  // Goes through cloning in the order a user would: models, upload address, upload, task.
  f.sign_in();
  scenario("tts-synthesis.json");
  EXPECT_EQ(call("tts_clone_list_models").json,
            R"({"models":[{"model":"cosyvoice-clone-v1","displayName":"CosyVoice 克隆","description":"",)"
            R"("pricePerThousandChars":50,"maxCharsPerRequest":0,"outputFormats":["mp3"],"isRecommended":false,)"
            R"("group":"","groupDisplayName":""}],"sampleRequirements":{"allowedFormats":["wav","mp3","m4a"],)"
            R"("maxSizeBytes":10485760,"minDurationMs":3000,"maxDurationMs":60000,"recommendedMinDurationMs":10000,)"
            R"("recommendedMaxDurationMs":20000,"minSampleRateHz":16000,"maxChannels":2}})");
  // An empty reply must give an empty list and null requirements, not requirements full of zeros.
  f.script("DesktopTtsService/ListVoiceCloneModels", {Reply::message("{}")});
  EXPECT_EQ(call("tts_clone_list_models").json, R"({"models":[],"sampleRequirements":null})");

  auto token = call("tts_clone_get_upload_token", R"({"fileName":"我的声音.wav"})");
  EXPECT_EQ(token.json, R"({"uploadUrl":")" + store.url("/clone/sample.wav?X-Amz-Signature=up") +
                            R"(","key":"clone/acct-1/sample.wav","expiresAt":0})");

  test_support::TempDir dir;
  // Larger than a small buffer and filled with a pattern that runs through all 256 byte values,
  // NUL included, so a transfer that treated the sample as text would be noticed.
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  test_support::write_file(dir / "me.wav", body);
  auto up = call("tts_clone_upload_sample", R"({"localPath":")" + (dir / "me.wav").string() + R"(","uploadUrl":")" +
                                                store.url("/clone/sample.wav?X-Amz-Signature=up") +
                                                R"(","key":"clone/acct-1/sample.wav","onProgress":1})");
  EXPECT_EQ(up.json, "null");
  EXPECT_EQ(store.stored("/clone/sample.wav"), body);
  // Started, completed and at least one progress message between them; how many there are depends
  // on the size of the pieces sent.
  ASSERT_GE(channel.size(), 3u);
  EXPECT_EQ(channel.front(), R"({"event":"started","data":{"total_bytes":300000}})");
  EXPECT_EQ(channel.back(), R"({"event":"completed","data":{"file_key":"clone/acct-1/sample.wav"}})");
  const auto seen = store.requests();
  for (const auto& [k, v] : seen.back().headers)
    if (k == "Content-Type") {
      // The type fits the ".wav" name of the local file.
      EXPECT_EQ(v, "audio/wav");
    }

  // Cleared so that the last message checked below belongs to the refused upload.
  channel.clear();
  store.answer_puts(403, "SignatureDoesNotMatch");
  auto refused = call("tts_clone_upload_sample", R"({"localPath":")" + (dir / "me.wav").string() + R"(","uploadUrl":")" +
                                                     store.url("/clone/x.wav") + R"(","key":"k","onProgress":1})");
  // A refused upload is reported twice, as the command's error and as a "failed" message on the
  // channel. Its kind is "other", unlike the "network" of the calls to the cloud.
  EXPECT_EQ(refused.json, R"({"kind":"other","message":"Upload failed with status 403 Forbidden: SignatureDoesNotMatch"})");
  EXPECT_TRUE(channel.back().starts_with(R"({"event":"failed")"));

  auto created = call("tts_clone_create_task", R"({"request":{"cloneModel":"cosyvoice-clone-v1","sampleAudioKey":"clone/acct-1/sample.wav",)"
                                               R"("sampleFileName":"我的声音.wav","texts":["第一句","第二句"]}})");
  EXPECT_EQ(created.json, R"({"taskId":"clone-1","status":"pending","characterCount":12,"estimatedCost":1})");
  // Absent ratios default to 1 here as well, and the texts travel as a list and are not joined.
  EXPECT_EQ(f.cloud->calls("DesktopTtsService/CreateVoiceCloneTask")[0].request_json,
            R"({"clone_model":"cosyvoice-clone-v1","sample_audio_key":"clone/acct-1/sample.wav","sample_file_name":"我的声音.wav",)"
            R"("texts":["第一句","第二句"],"speed_ratio":1,"pitch_ratio":1})");
  // The clone task takes the synthesis road: its stream is watched.
  ASSERT_TRUE(drive([&] { return !f.cloud->calls("TaskStreamService/WatchTasks").empty(); }, false));
}

// ---------------------------------------------------------------- previews

TEST_F(Tts, ABurstOfPreviewMissesMakesOneSigningCall) {
  // Twenty voices with one object each; the avatar addresses are left empty on purpose for the
  // last check of this test.
  std::string urls, ids;
  for (int i = 0; i < 20; ++i) {
    const std::string v = "v" + std::to_string(i);
    store.put_object("/p/" + v + ".opus", {.body = "opus-" + v});
    urls += std::string(i ? "," : "") + "\"" + v + R"(":{"audioUrl":")" + store.url("/p/" + v + ".opus?sig=x") + R"(","avatarUrl":""})";
    ids += std::string(i ? "," : "") + "\"" + v + "\"";
  }
  // The lambda is called on the spot, only so that the delay can be set on the reply before it is
  // scripted.
  f.script("DesktopTtsService/GetTtsPreviewUrls",
           {[&] {
             auto r = Reply::message(R"({"expiresAt":"2099-01-01T00:00:00Z","urls":{)" + urls + "}}");
             r.delay = std::chrono::milliseconds(100);  // the others queue behind the lock meanwhile
             return r;
           }()});
  std::vector<std::thread> callers;
  // Sized before the threads start: each writes its own element, and the vector does not
  // reallocate under them.
  std::vector<Answer> answers(20);
  for (int i = 0; i < 20; ++i)
    callers.emplace_back([&, i] {
      // Every caller sends the full list of voices but asks for its own, so whichever signs first
      // fetches the addresses for the rest.
      answers[i] = call("tts_fetch_preview_asset", R"({"voiceIds":[)" + ids + R"(],"voiceId":"v)" + std::to_string(i) + R"(","kind":"audio"})");
    });
  for (auto& t : callers) t.join();
  // This holds because of the second lookup under the exclusive lock; without it, each waiting
  // caller would sign again in turn.
  EXPECT_EQ(f.cloud->calls("DesktopTtsService/GetTtsPreviewUrls").size(), 1u);
  const fs::path audio = f.dir / "cache" / "tts-preview-cache" / "audio";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(answers[i].json, "\"" + (audio / ("v" + std::to_string(i) + ".opus")).string() + "\"");
    EXPECT_EQ(test_support::read_file(audio / ("v" + std::to_string(i) + ".opus")), "opus-v" + std::to_string(i));
  }
  // Exactly the 20 assets, so no temporary download file is left in the folder.
  EXPECT_EQ(names_in(audio).size(), 20u);

  // On disk: answered with the cloud gone; the avatar's empty address fails the download only.
  f.cloud.reset();
  EXPECT_TRUE(call("tts_fetch_preview_asset", R"({"voiceIds":[],"voiceId":"v3","kind":"audio"})").ok);
  // The avatar is not on disk, but the map still knows v3 with an empty address. No signing call
  // is tried, and the message comes from the download.
  auto avatar = call("tts_fetch_preview_asset", R"({"voiceIds":[],"voiceId":"v3","kind":"avatar"})");
  EXPECT_TRUE(avatar.message().starts_with("Download failed: ")) << avatar.json;
}

// Does not sign in, as previews use the public channel.
TEST_F(Tts, PreviewRefusalsExpiryAndFailedDownloads) {
  for (const char* id : {"a/b", "..", ".", "", "a\\u0000b"}) {
    auto a = call("tts_fetch_preview_asset", std::string(R"({"voiceIds":["x"],"voiceId":")") + id + R"(","kind":"audio"})");
    EXPECT_EQ(a.kind(), "invalidParameters") << id;
  }
  // The id is checked before the cache path is built, so a refused id does not even create the
  // folder.
  EXPECT_FALSE(fs::exists(f.dir / "cache" / "tts-preview-cache"));
  EXPECT_FALSE(call("tts_fetch_preview_asset", R"({"voiceIds":[],"voiceId":"x","kind":"video"})").ok);

  // An answer that lacks the voice: "notFound", nothing kept.
  f.script("DesktopTtsService/GetTtsPreviewUrls", {Reply::message(R"({"urls":{}})")});
  auto missing = call("tts_fetch_preview_asset", R"({"voiceIds":[],"voiceId":"x","kind":"audio"})");
  EXPECT_EQ(missing.json, R"({"kind":"notFound","message":"voiceId not in BFF response: x"})");

  // 299 s of validity left: the next miss signs again; 301 s: the map serves it.
  auto expiring = [&](int seconds) {
    // Cuts the time to whole seconds, which can take almost a second off the validity. That is why
    // the fresh case uses 301 and not 300, which could fall just under the limit.
    const auto at = std::chrono::system_clock::to_time_t(f.clock->system_now() + std::chrono::seconds(seconds));
    char iso[32];
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    return Reply::message(std::string(R"({"expiresAt":")") + iso + R"(","urls":{"a":{"audioUrl":")" + store.url("/a.opus") +
                          R"(","avatarUrl":")" + store.url("/a.webp?X-Amz-Signature=secret") + R"("}}})");
  };
  store.put_object("/a.opus", {.body = "a"});
  // The avatar is always refused, so it is not cached and its request has to look up an address in
  // both rounds.
  store.put_object("/a.webp", {.status = 403});
  // The order matters, because the app keeps its address map between rounds. The map left by 299
  // is stale, so the second round signs afresh; after 301 it would still be valid, and the next
  // round would make no call at all.
  for (const auto& [seconds, calls] : {std::pair{299, 2u}, std::pair{301, 1u}}) {
    f.cloud->reset();
    std::error_code ec;
    // Without this the second round would find a.opus on disk and skip the signing that it counts.
    fs::remove_all(f.dir / "cache", ec);
    f.script("DesktopTtsService/GetTtsPreviewUrls", {expiring(seconds)});
    // Signs once in both rounds. Even with 299 s left, the new address serves the call that
    // fetched it.
    ASSERT_TRUE(call("tts_fetch_preview_asset", R"({"voiceIds":["a"],"voiceId":"a","kind":"audio"})").ok);
    auto refused = call("tts_fetch_preview_asset", R"({"voiceIds":["a"],"voiceId":"a","kind":"avatar"})");
    // The address appears without its query. The first raw string ends right after "url (", which
    // is why its closing looks like a pair of brackets.
    EXPECT_EQ(refused.json, R"({"kind":"network","message":"HTTP error: 403 Forbidden for url ()" + store.url("/a.webp") + ")\"}");
    EXPECT_EQ(f.cloud->calls("DesktopTtsService/GetTtsPreviewUrls").size(), calls) << seconds;
    // The folder exists, since the path is prepared before the download, but the refused body was
    // not stored in it.
    EXPECT_EQ(names_in(f.dir / "cache" / "tts-preview-cache" / "avatars"), std::vector<std::string>{}) << seconds;
  }
}

}  // namespace
