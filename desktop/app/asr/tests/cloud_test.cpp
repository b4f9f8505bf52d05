// The cloud road of recognition against the fake cloud.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "support/cloud_test_support.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "tavrin/asr/cloud_commands.hpp"
#include "tavrin/asr/commands.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/task_poller/runtime.hpp"
#include "test_support/app_harness.hpp"

namespace cloud_test {

using namespace tavrin_app_lib;
using namespace tavrin_app_lib::asr;

namespace {
// Calls a command through the real dispatcher on the fixture's application.
struct Cloud : cloud_test::CloudFixture {
  // Each test owns its table, filled with the recognition commands alone.
  shell::CommandTable table;
  Cloud() { register_asr_commands(table); }
  // Returns whether the command succeeded and its JSON. A failure puts its error object in the
  // same string, so tests read `second` in both cases.
  std::pair<bool, std::string> call(const std::string& name, std::string_view args = "{}") {
    auto a = test_support::call_command(*app, table, name, args);
    return {a.ok, std::move(a.json)};
  }
};
}  // namespace

// Listing models works before sign_in, while the quota call fails until it has run; the order of
// the steps here is the point of the test.
TEST(AsrCloud, ModelsNeedNoSignInWhileTheQuotaDoes) {
  Cloud f;
  f.script("DesktopAsrService/ListAsrModels",
           {fake_cloud::Reply::message(R"({"models":[{"model":3,"displayName":"豆包","hintableLanguages":[{"code":"zh","name":"中文"}],"maxHotwords":0},
                                                    {"model":7,"displayName":"x"},{"model":7,"displayName":"x"}],"defaultModel":0})")});
  auto models = f.call("asr_list_models");
  ASSERT_TRUE(models.first) << models.second;
  auto v = common::json::parse(models.second);
  ASSERT_TRUE(v);
  // The service sent 0 as the default and 7 for two of the models; both values come out as
  // qwenAudioAsr, so an unknown number still gives a usable name.
  EXPECT_EQ(v->string_or("defaultModel"), "qwenAudioAsr");
  const auto& list = v->find("models")->as_array();
  // The two identical entries both survive: the list is passed on without removing duplicates.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].string_or("model"), "doubao2");
  EXPECT_EQ(list[1].string_or("model"), "qwenAudioAsr");
  EXPECT_EQ(common::json::dump(*list[0].find("hintableLanguages")), R"([{"code":"zh","name":"中文"}])");
  // The record reads back (the model catalogue keeps it), and a name in other capitals is refused.
  EXPECT_TRUE(common::from_json_string<cloud_types::AsrModelsResponse>(models.second));
  EXPECT_FALSE(common::from_json_string<cloud_types::AsrModel>(R"("QwenAudioAsr")"));

  auto quota = f.call("asr_get_quota");
  EXPECT_FALSE(quota.first);
  auto q = common::json::parse(quota.second);
  // Being signed out surfaces as a network error while the client is being made, before any quota
  // reply is scripted.
  EXPECT_EQ(q->string_or("kind"), "network");
  EXPECT_TRUE(q->string_or("message").starts_with("Failed to create gRPC client: ")) << quota.second;

  f.sign_in();
  f.script("DesktopAsrService/GetAsrQuota", {fake_cloud::Reply::message(R"({"remainingSeconds":"60","quotaType":"free"})")});
  quota = f.call("asr_get_quota");
  ASSERT_TRUE(quota.first) << quota.second;
  // The service writes 64-bit numbers as strings, and the command answers with plain numbers.
  // Fields left out of the reply become 0, or null for the expiry.
  EXPECT_EQ(quota.second, R"({"remainingSeconds":60,"usedSeconds":0,"totalSeconds":0,"quotaType":"free","expiresAt":null})");
  // Status 7 is gRPC's permission denied; its message reaches the caller unchanged, without the
  // prefix seen when signed out.
  f.script("DesktopAsrService/GetAsrQuota", {fake_cloud::Reply::status(7, "no quota for you")});
  EXPECT_EQ(f.call("asr_get_quota").second, R"({"kind":"network","message":"no quota for you"})");
}

namespace {
// Serves results: a Bailian result in GBK, and 404 for anything else.
struct ResultServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  ResultServer() {
    const std::string gbk_text = "\xb4\xf3\xbc\xd2\xba\xc3";  // 大家好 in GBK
    // The text is captured by value because the handler runs long after this constructor's locals
    // are gone. The charset in the content type is what tells the reader how to decode the bytes.
    server.Get("/gbk.json", [gbk_text](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"transcripts":[{"sentences":[{"begin_time":0,"end_time":1000,"text":")" + gbk_text +
                          R"("}]}]})",
                      "application/json; charset=GBK");
    });
    server.Get("/bailian.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"transcripts":[{"sentences":[{"begin_time":100,"end_time":1500,"text":"地址上的结果","speaker_id":0}]}]})",
                      "application/json");
    });
    // Binding comes before the thread starts, so the port is known to url() and connections can
    // already queue up.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ResultServer() {
    // The listening thread returns once the server is stopped; joining first would wait forever,
    // and destroying an unjoined thread would end the process.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Waits (bounded by rounds, not by time) for `done`; whenever nothing runs but a timer waits, moves the
// fixture's clock to it.
bool drive(Cloud& f, const std::function<bool()>& done) {
  // The runtime belongs to the fixture's application, so its timers run on the clock that is moved
  // below.
  auto rt = task_poller::TaskRuntime::of(*f.app);
  // At most 40000 rounds with a 1 ms sleep in each; the sleep lets the background threads run
  // between two looks.
  for (int i = 0; i < 40000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Jumps exactly to the next timer and no further, so timers fire in turn. A timer already due
    // is left alone, because it just needs real time to be picked up, and the clock is not moved
    // backwards.
    if (auto due = rt->next_due(); due && rt->pending() > 0 && *due > f.clock->now()) f.clock->advance(*due - f.clock->now());
  }
  // One last look, in case the final round brought the result.
  return done();
}

// A creation with empty options, used where the interest lies in how the task is followed. The
// file stem is also the name under which the result is stored.
const char* kCreate = R"({"file":{"file":{"case":"kodoKey","value":"k/1735123456789.opus"},"filename":"1735123456789.opus","durationMs":900},
                          "options":{},"idempotencyKey":"key-1"})";

// Waits up to 500 * 10 ms, about 5 s of real time, and leaves the fixture's clock alone. It suits
// work that depends on threads and sockets; where a retry or polling timer must fire, drive is
// needed.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}
}  // namespace

TEST(AsrCloud, CreationSendsTheOptionsGivenAndFollowsTheTask) {
  Cloud f;
  f.sign_in();
  cloud_test::EventRecorder events(*f.app);
  // Replies are scripted before the command runs, as following the task starts in the background
  // as soon as it is created.
  f.script("DesktopAsrService/CreateAsrTask", {fake_cloud::Reply::message(R"({"taskId":"t1","estimatedSeconds":"5"})")});
  f.script("TaskStreamService/WatchTasks", {fake_cloud::Reply::stream({R"({"taskId":"t1","eventType":1,"status":3})"})});
  // The address points at port 1, where a download would be expected to fail, so the text can come
  // from the inline sentences alone.
  f.script("DesktopAsrService/GetAsrResult",
           {fake_cloud::Reply::message(R"({"taskId":"t1","model":3,"results":[{"fileIndex":0,"filename":"1735123456789.opus","status":"completed",
               "transcriptionUrl":"http://127.0.0.1:1/never","transcriptionData":{"sentences":[{"beginTime":"0","endTime":"900","text":" 你好 ","speakerId":"1"}]}}]})")});
  auto r = f.call("asr_create_task", R"({"file":{"file":{"case":"kodoKey","value":"k/1735123456789.opus"},"filename":"1735123456789.opus","durationMs":900},
                                          "options":{"speakerCount":0,"enableDiarization":false,"language":""},"idempotencyKey":""})");
  ASSERT_TRUE(r.first) << r.second;
  EXPECT_EQ(r.second, R"({"taskId":"t1","estimatedSeconds":5})");
  auto calls = f.cloud->calls("DesktopAsrService/CreateAsrTask");
  ASSERT_EQ(calls.size(), 1u);
  auto req = common::json::parse(calls[0].request_json);
  ASSERT_TRUE(req) << calls[0].request_json;
  // The options name no model, and 1 is sent in its place.
  EXPECT_EQ(req->find("model")->as_int(), 1);
  // The three options were given with empty, false and zero values. They must be present in the
  // request all the same, because leaving them out would look like options never given.
  EXPECT_TRUE(req->find("language") && req->find("language")->as_string().empty()) << calls[0].request_json;
  EXPECT_TRUE(req->find("enable_diarization")) << calls[0].request_json;
  EXPECT_TRUE(req->find("speaker_count")) << calls[0].request_json;
  // An empty idempotency key is the opposite case: it is dropped from the request instead of being
  // sent as an empty string.
  EXPECT_FALSE(req->find("idempotency_key")) << calls[0].request_json;
  // The stream says completed: the Doubao result never downloads, its inline transcript is stored.
  ASSERT_TRUE(wait_for([&] { return events.count("asr_task_completed") == 1; }));
  auto done = common::json::parse(events.named("asr_task_completed")[0].payload);
  EXPECT_EQ(done->string_or("filename"), "1735123456789.opus");
  // The sentence arrived with spaces around it and is stored trimmed.
  EXPECT_EQ(done->find("subtitles")->find("segments")->as_array()[0].string_or("text"), "你好");
  auto dir = tavrin_app_lib::storage_paths::user_data_dir(*f.app);
  ASSERT_TRUE(dir);
  // The stored name is the audio file's stem with .json in place of .opus.
  EXPECT_TRUE(std::filesystem::exists(*dir / "asr_results" / "1735123456789.json"));
  // Refused arguments send nothing.
  EXPECT_FALSE(f.call("asr_create_task", R"({"file":{"file":{"case":"kodoKey","value":"k"},"filename":"a","durationMs":1}})").first);
  // This one has all its parts but spells the model with a capital Q, which is not an accepted
  // name.
  EXPECT_FALSE(f.call("asr_create_task", R"({"file":{"file":{"case":"kodoKey","value":"k"},"filename":"a","durationMs":1},"options":{"model":"QwenAudioAsr"},"idempotencyKey":"x"})").first);
  // Still the single call from the start of the test, so both refusals happened before anything
  // went out.
  EXPECT_EQ(f.cloud->calls("DesktopAsrService/CreateAsrTask").size(), 1u);
}

// Two files share one task id and the third failed without an id, so exactly one stream should be
// opened for the batch.
TEST(AsrCloud, ABatchFollowsEachDistinctIdOnce) {
  Cloud f;
  f.sign_in();
  f.script("DesktopAsrService/CreateAsrBatchTask",
           {fake_cloud::Reply::message(R"({"files":[{"fileIndex":0,"filename":"a","success":true,"taskId":"same"},
                                                   {"fileIndex":1,"filename":"b","success":true,"taskId":"same"},
                                                   {"fileIndex":2,"filename":"c","success":false,"error":"bad"}],"successCount":2,"failedCount":1})")});
  f.script("TaskStreamService/WatchTasks", {fake_cloud::Reply::stream({R"({"taskId":"same","eventType":1,"status":2})"})});
  auto r = f.call("asr_create_batch_task", R"({"files":[],"idempotencyKey":"k1"})");
  ASSERT_TRUE(r.first) << r.second;
  // A file that succeeded still carries the error field, as null, so readers can rely on it being
  // there.
  EXPECT_NE(r.second.find(R"("error":null,"taskId":"same")"), std::string::npos) << r.second;
  ASSERT_TRUE(wait_for([&] { return !f.cloud->calls("TaskStreamService/WatchTasks").empty(); }));
  // The wait above ends at the first stream. This pause gives a second one time to appear, without
  // which the count would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks").size(), 1u);
}

// Three tasks share one method but need different replies: A and B are picked by the id in the
// request, and C falls to the reply with no condition.
TEST(AsrCloud, FetchedResultsDecodeTheirCharsetAndStoreTheRecut) {
  Cloud f;
  f.sign_in();
  ResultServer results;
  // The query string is part of the address under test: the server must still be reached with it
  // attached.
  fake_cloud::Reply gbk = fake_cloud::Reply::message(R"({"model":1,"results":[{"transcriptionUrl":")" + results.url("/gbk.json?sig=secret") + R"("}]})");
  gbk.match_json = R"({"taskId":"A"})";
  fake_cloud::Reply missing = fake_cloud::Reply::message(R"({"model":2,"results":[{"transcriptionUrl":")" + results.url("/nothing") + R"("}]})");
  missing.match_json = R"({"taskId":"B"})";
  f.script("DesktopAsrService/GetAsrResult", {gbk, missing, fake_cloud::Reply::message(R"({"model":1})")});
  auto a = f.call("asr_fetch_and_parse_result", R"({"taskId":"A","filename":"x/1735123456789.opus","maxCharsPerLine":15})");
  ASSERT_TRUE(a.first) << a.second;
  // The page was served in GBK, so finding the UTF-8 text proves that it was converted on the way.
  EXPECT_NE(a.second.find("大家好"), std::string::npos);
  auto b = f.call("asr_fetch_and_parse_result", R"({"taskId":"B","filename":"b.opus"})");
  // The address exists in the result but the server answers 404, which is reported as a network
  // error and not as an empty transcript.
  EXPECT_EQ(b.second, R"({"kind":"network","message":"Download failed: 404 Not Found"})");
  auto c = f.call("asr_fetch_and_parse_result", R"({"taskId":"C","filename":"c.opus"})");
  // A reply without any file results is a recognition error, since no download was attempted.
  EXPECT_EQ(c.second, R"({"kind":"asr","message":"No file results in ASR response"})");
  auto d = f.call("asr_download_transcription_json", "{\"url\":\"" + results.url("/nothing") + "\",\"filename\":\"d.opus\"}");
  // Downloading on its own words the same 404 differently from fetching and parsing; both texts
  // are pinned here.
  EXPECT_EQ(d.second, R"({"kind":"network","message":"Download failed with status: 404 Not Found"})");
}

// Uploads a missing, an empty and a 20 MiB file together. The large one takes the longest, so
// answers in input order cannot come from the order of finishing alone.
TEST(AsrUpload, ABatchAnswersInInputOrderWithItsProgress) {
  Cloud f;
  httplib::Server server;
  std::mutex m;
  std::vector<std::pair<std::string, std::size_t>> puts;
  server.Put("/ok/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    // The server answers on several threads and up to eight uploads may run at once, so the shared
    // list needs the lock.
    std::lock_guard lock(m);
    puts.emplace_back(req.path, req.body.size());
    res.status = 200;
  });
  server.Put("/denied", [](const httplib::Request&, httplib::Response& res) { res.status = 403; res.set_content("AccessDenied", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto dir = f.dir / "audio";
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "empty.opus"); }
  { std::ofstream big(dir / "big.opus", std::ios::binary); std::string mb(1 << 20, 'a'); for (int i = 0; i < 20; ++i) big << mb; }
  std::vector<std::string> messages;
  std::mutex mm;
  // The first path is never created on disk; its upload address is valid, so the failure can come
  // from the file alone.
  auto files = "[{\"filePath\":\"" + (dir / "missing.opus").string() + "\",\"key\":\"k0\",\"uploadUrl\":\"" + base + "/ok/0\",\"filename\":\"missing\"}," +
               "{\"filePath\":\"" + (dir / "empty.opus").string() + "\",\"key\":\"k1\",\"uploadUrl\":\"" + base + "/ok/1\",\"filename\":\"empty\"}," +
               "{\"filePath\":\"" + (dir / "big.opus").string() + "\",\"key\":\"k2\",\"uploadUrl\":\"" + base + "/ok/2\",\"filename\":\"big\"}]";
  const std::string args =
      R"({"credentials":{"files":[],"expiresAt":0,"totalEstimatedCost":0},"maxConcurrent":8,"onProgress":1,"files":)" + files + "}";
  ASSERT_TRUE(common::json::parse(args));
  // Progress messages reach this callback from outside the test's own flow, hence the second lock
  // around the list.
  auto out = test_support::try_call(*f.app, f.table, "asr_batch_upload_files", args, [&](const std::string& msg) {
    std::lock_guard lock(mm);
    messages.push_back(msg);
  });
  ASSERT_TRUE(out);
  // A file that fails does not fail the batch: the command succeeds and the error sits in that
  // file's entry.
  ASSERT_TRUE(out->ok) << out->json;
  auto v = common::json::parse(out->json);
  const auto& results = v->find("files")->as_array();
  ASSERT_EQ(results.size(), 3u);
  // The key is null even though the request named k0, so a caller cannot mistake the missing file
  // for one that was stored.
  EXPECT_TRUE(results[0].find("fileKey")->is_null());
  EXPECT_EQ(results[0].string_or("error"), "File not found: " + (dir / "missing.opus").string());
  EXPECT_EQ(results[1].string_or("fileKey"), "k1");
  EXPECT_EQ(results[2].string_or("fileKey"), "k2");
  std::vector<std::int64_t> overall;
  bool empty_progress = false;
  for (const auto& msg : messages) {
    auto j = common::json::parse(msg);
    // The two event kinds share one channel and are told apart by name; the count is what each
    // finished file adds to.
    if (j->string_or("event") == "overallProgress") overall.push_back(j->find("data")->find("completed")->as_int());
    if (j->string_or("event") == "fileProgress" && j->find("data")->find("file_index")->as_int() == 1) empty_progress = true;
  }
  // The missing file counts as completed too, so the total reaches 3 and the numbers rise by one
  // without gaps or repeats.
  EXPECT_EQ(overall, (std::vector<std::int64_t>{1, 2, 3}));
  // A file with no bytes sends no progress of its own, which spares a division by a zero size, yet
  // it still counts in the overall number.
  EXPECT_FALSE(empty_progress);
  // A refused PUT: the storage's status with its reason phrase and body.
  auto single = f.call("asr_upload_file", R"({"credentials":{"uploadUrl":")" + base + R"(/denied","key":"k","expiresAt":0},"filePath":")" +
                                              (dir / "empty.opus").string() + R"(","onProgress":1})");
  EXPECT_EQ(single.second, R"({"kind":"other","message":"Upload failed with status 403 Forbidden: AccessDenied"})");
  // The address here is not a usable one, but the error is about the file, so the file is looked
  // for first.
  EXPECT_EQ(f.call("asr_upload_file", R"({"credentials":{"uploadUrl":"x","key":"k","expiresAt":0},"filePath":"/no/such","onProgress":1})").second,
            R"({"kind":"notFound","message":"File not found: /no/such"})");
  // The handlers refer to locals of this test, so the server has to be stopped and its thread
  // joined before they go away.
  server.stop();
  t.join();
}

TEST(AsrFollow, AStreamToItsEndStoresTheServedResult) {
  Cloud f;
  f.sign_in();
  ResultServer results;
  cloud_test::EventRecorder events(*f.app);
  f.load_scenario("asr-stream-completes.json");
  // Scripted here and not in the scenario file, because the result server's port is chosen at run
  // time. The first sentence of the served page is what the completion event must carry.
  f.script("DesktopAsrService/GetAsrResult",
           {fake_cloud::Reply::message(R"({"taskId":"asr-s","model":1,"results":[{"fileIndex":0,"filename":"1735123456789.opus",
               "transcriptionUrl":")" + results.url("/bailian.json?Signature=secret") + R"("}]})")});
  auto r = f.call("asr_create_task", kCreate);
  ASSERT_TRUE(r.first) << r.second;
  // The stream runs to its end without a retry, so real time is enough and the clock need not be
  // moved.
  ASSERT_TRUE(wait_for([&] { return events.count("asr_task_completed") == 1; }));
  auto done = common::json::parse(events.named("asr_task_completed")[0].payload);
  EXPECT_EQ(done->find("subtitles")->find("segments")->as_array()[0].string_or("text"), "地址上的结果");
  auto dir = tavrin_app_lib::storage_paths::user_data_dir(*f.app);
  std::ifstream in(*dir / "asr_results" / "1735123456789.json");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // The text sent in the event must also be in the file on disk, since the two are separate
  // outputs of one result.
  EXPECT_NE(stored.find("地址上的结果"), std::string::npos) << stored;
  // No status request was made: polling is the fallback and must not start while the stream
  // delivers the outcome.
  EXPECT_TRUE(f.cloud->calls("DesktopAsrService/GetAsrTaskStatus").empty());
  EXPECT_TRUE(events.named("asr_task_failed").empty());
}

// Two ways of losing the stream must lead to the same ending: polling finds the result, announces
// it once and stores it.
TEST(AsrFollow, PollingTakesOverWhenTheStreamGivesUpOrEndsEarly) {
  struct Case {
    const char* scenario;
    const char* text;
  };
  for (const Case& c : {Case{"asr-stream-gives-up.json", "轮询拿到的结果"}, Case{"asr-stream-ends-early.json", "提前结束的流"}}) {
    SCOPED_TRACE(c.scenario);
    // A new fixture for each scenario, so calls and events counted below belong to that scenario
    // alone.
    Cloud f;
    f.sign_in();
    cloud_test::EventRecorder events(*f.app);
    f.load_scenario(c.scenario);
    auto r = f.call("asr_create_task", kCreate);
    ASSERT_TRUE(r.first) << r.second;
    // Retries and polling wait on the fixture's clock, so drive has to move it; wait_for would run
    // out first.
    ASSERT_TRUE(drive(f, [&] { return events.count("asr_task_completed") == 1; }));
    auto done = common::json::parse(events.named("asr_task_completed")[0].payload);
    EXPECT_EQ(done->find("subtitles")->find("segments")->as_array()[0].string_or("text"), c.text);
    EXPECT_FALSE(f.cloud->calls("DesktopAsrService/GetAsrTaskStatus").empty());
    // The stream is tried three times in both cases before polling takes over, whether it fails
    // outright or merely stops early.
    EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks").size(), 3u);
    auto dir = tavrin_app_lib::storage_paths::user_data_dir(*f.app);
    EXPECT_TRUE(std::filesystem::exists(*dir / "asr_results" / "1735123456789.json"));
  }
}

// Polls a task that stays in progress until the limit is reached, with the waiting done on the
// fixture's clock and not in real time.
TEST(AsrFollow, TheThreeHundredAndFirstTickTimesOut) {
  Cloud f;
  f.sign_in();
  cloud_test::EventRecorder events(*f.app);
  f.load_scenario("asr-never-ends.json");
  ASSERT_TRUE(f.call("asr_create_task", kCreate).first);
  ASSERT_TRUE(drive(f, [&] { return events.count("asr_task_failed") == 1; }));
  EXPECT_EQ(events.named("asr_task_failed")[0].payload, R"({"taskId":"asr-t","error":"转写超时（超过10分钟）"})");
  // The limit is met on the tick after the 300th request, and that tick fails the task without
  // asking the service again.
  EXPECT_EQ(f.cloud->calls("DesktopAsrService/GetAsrTaskStatus").size(), 300u);
  EXPECT_EQ(events.count("asr_task_completed"), 0u);
  // The last progress before the timeout still says processing, so the failure came from the limit
  // and not from a status the service sent.
  auto progress = common::json::parse(events.named("asr_task_progress").back().payload);
  EXPECT_EQ(progress->string_or("status"), "processing");
  EXPECT_EQ(progress->find("progress")->as_int(), 10);
}

TEST(AsrUpload, AConnectionResetMidBodyIsAFailureNotAKey) {
  Cloud f;
  // A storage that reads 64 KiB of the body and then resets the connection.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The zeroed address leaves the port at 0, which lets the system pick a free one. The real
  // number is read back after listening and turned to host order for the upload address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Listening has already begun, so the upload can connect even if this thread has not reached
  // accept yet.
  std::thread storage([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[8192];
    std::size_t got = 0;
    // The count includes the request's header bytes. A closed or failed read also ends the loop,
    // so the thread cannot hang on a client that gave up.
    while (got < 65536) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Lingering switched on with a time of 0 makes close drop the connection with a reset instead
    // of the ordinary orderly end.
    linger l{1, 0};  // close with a reset
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c);
  });
  // 8 MiB is far more than the 64 KiB read at the other end, so the client is still sending when
  // the reset arrives.
  const auto file = f.dir / "big.opus";
  { std::ofstream out(file, std::ios::binary); std::string mb(1 << 20, 'a'); for (int i = 0; i < 8; ++i) out << mb; }
  auto r = f.call("asr_upload_file", R"({"credentials":{"uploadUrl":"http://127.0.0.1:)" + std::to_string(ntohs(addr.sin_port)) +
                                          R"(/k","key":"k","expiresAt":0},"filePath":")" + file.string() + R"(","onProgress":1})");
  // Joined before the listener is closed, so the thread is not left using a descriptor that has
  // gone.
  storage.join();
  ::close(listener);
  EXPECT_FALSE(r.first) << r.second;
  // A successful answer would name the key, so its absence shows that a half-sent file is not
  // passed off as stored.
  EXPECT_EQ(r.second.find("\"k\""), std::string::npos) << r.second;
}

}  // namespace cloud_test
