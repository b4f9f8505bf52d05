// Video generation against the fake cloud and the loopback object store: the request records as the
// reader takes them, each mode's message byte for byte, the follow-up by stream or polling with its
// end states, the output file, the history and the redownload.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gen_fixture.hpp"
#include "tavrin/events.hpp"
#include "tavrin/video/task_manager.hpp"

namespace {

using namespace tavrin_app_lib;
using gen_test::Answer;
using gen_test::names_in;
namespace fs = std::filesystem;
namespace vm = video::task_manager;

// Returns the file's text untouched. It is spliced into the call's arguments without being parsed,
// so the reader under test meets the file's own spelling of numbers, spaces and members.
std::string request_file(const std::string& name) {
  return test_support::read_file(fs::path(GEN_REQUESTS) / name);
}

// The golden bytes: `protoc --encode` of the text form.
std::string encoded(const std::string& name) {
  // This needs protoc on the PATH. The text form goes in through standard input and the encoded
  // bytes come back on standard output; the paths are quoted because they pass through a shell.
  const std::string cmd = "protoc --encode=desktop.interface.v1.CreateVideoTaskRequest -I " +
                          test_support::shell_quote(GEN_PROTO_DIR) + " desktop/interface/v1/generation.proto < " +
                          test_support::shell_quote((fs::path(GEN_REQUESTS) / name).string());
  return gen_test::capture(cmd);
}

struct Video : ::testing::Test, gen_test::GenFixture {
  cloud_test::EventRecorder events{*f.app};
  cloud_test::LogRecorder logs;
  fs::path task_dir(const std::string& id) { return user_data() / "video" / id; }
  // Wraps a request file as the command's argument and returns the answer's JSON. A refusal is
  // recorded as a failure but does not stop the test.
  std::string create(const std::string& file) {
    auto a = call("video_create_task", R"({"request":)" + request_file(file) + "}");
    EXPECT_TRUE(a.ok) << a.json;
    return a.json;
  }
};

TEST_F(Video, EachModeReachesTheCloudByteEqualToItsGolden) {
  f.sign_in();
  scenario("video-generation.json");
  // The object must be in the store before a task is created, because completing the task
  // downloads it.
  store.put_object("/gen/vid-1/out", {.body = gen_test::media("mp4"), .content_type = "video/mp4"});
  const std::vector<std::string> modes = {"t2v", "i2v", "r2v", "v2v"};
  // The scenario gives all four tasks the same id, so they share one folder and one object.
  for (const auto& m : modes) EXPECT_EQ(create(m + ".json"), R"({"taskId":"vid-1","status":"queued","estimatedCost":350,"duration":5})");
  const auto calls = f.cloud->calls("DesktopVideoService/CreateVideoTask");
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // An empty golden means protoc produced nothing, and the assertion stops there before a
    // meaningless comparison. The calls are in the order of the modes, so index i fits both lists;
    // the JSON is printed only to make a mismatch readable.
    const std::string golden = encoded(modes[i] + ".txtpb");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(calls[i].request_bytes, golden) << modes[i] << ": " << calls[i].request_json;
  }
  // Since the four tasks share an id, the test waits for at least one completion and does not
  // count them.
  ASSERT_TRUE(drive([&] { return events.count("video_task_completed") >= 1; }, false));
  EXPECT_EQ(logs.count_containing("[Video] Creating task: model=wan2.6-i2v, mode=I2v"), 1u);
}

TEST_F(Video, AWebmAnsweredAsWebmIsStoredAsOutputWebmAndListedInTheHistory) {
  f.sign_in();
  scenario("video-generation.json");
  store.put_object("/gen/vid-1/out", {.body = gen_test::media("webm"), .content_type = "video/webm"});
  create("t2v.json");
  ASSERT_TRUE(drive([&] { return events.count("video_task_completed") == 1; }, false));
  // The object's address ends in "out" and has no extension, so "webm" can only have come from the
  // content type.
  const fs::path out = task_dir("vid-1") / "output.webm";
  EXPECT_EQ(events.named("video_task_completed")[0].payload,
            R"({"taskId":"vid-1","localPath":")" + out.string() +
                R"(","videoDuration":5,"resolution":"1080p","aspectRatio":"16:9","audio":true,"settledBalance":350})");
  EXPECT_EQ(test_support::read_file(out), gen_test::media("webm"));
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks")[0].request_json, R"({"task_type":1,"task_ids":["vid-1"]})");
  // Only the last progress status is pinned; how many events came before it is left open.
  std::vector<std::string> statuses;
  for (const auto& e : events.named("video_task_progress")) statuses.emplace_back(common::json::parse(e.payload)->string_or("status"));
  EXPECT_EQ(statuses.back(), "completed");
  // The download address carries its signature in the query, and that part must never reach the
  // log.
  EXPECT_EQ(logs.count_containing("X-Amz-Signature"), 0u);
  // After the download the video folder holds the task's own folder and nothing else.
  EXPECT_EQ(names_in(user_data() / "video"), (std::vector<std::string>{"vid-1"}));

  auto listed = call("video_list_tasks", "{}");
  ASSERT_TRUE(listed.ok) << listed.json;
  // With no limit given, 50 is sent.
  EXPECT_EQ(f.cloud->calls("DesktopVideoService/ListVideoTasks")[0].request_json, R"({"limit":50})");
  // localPath is not part of the cloud's answer: it is filled in from the file on disk, so only
  // vid-1 has one. The id "../x" is listed as received but gets null. An error message of a single
  // space is kept and is not turned into null.
  EXPECT_EQ(listed.json,
            R"({"tasks":[{"taskId":"vid-1","modelId":"wan2.6","status":"completed","settledBalance":350,"createdAt":1893456000,)"
            R"("completedAt":1893456060,"errorMessage":null,"expiresAt":null,"videoDuration":5,"mode":"r2v","item":{"case":"r2v",)"
            R"("value":{"prompt":"p","aspectRatio":"16:9","resolution":"720p","duration":5,"audio":true,"negativePrompt":"",)"
            R"("referenceImageUrls":["https://cdn/a.png"],"referenceVideoUrls":["https://cdn/b.mp4"]}},"localPath":")" +
                out.string() +
                R"("},{"taskId":"../x","modelId":"m","status":"cancelled","settledBalance":0,"createdAt":0,"completedAt":null,)"
                R"("errorMessage":null,"expiresAt":null,"videoDuration":0,"mode":"t2v","item":null,"localPath":null},)"
                R"({"taskId":"vid-2","modelId":"m","status":"expired","settledBalance":0,"createdAt":0,"completedAt":null,)"
                R"("errorMessage":" ","expiresAt":null,"videoDuration":0,"mode":"t2v","item":null,"localPath":null}],"total":3})");

  // The redownload answers the cached file without a request; a bare JSON string.
  const auto gets = store.gets("/gen/vid-1/out");
  auto again = call("video_redownload", R"({"taskId":"vid-1"})");
  EXPECT_EQ(again.json, "\"" + out.string() + "\"");
  EXPECT_EQ(store.gets("/gen/vid-1/out"), gets);
}

TEST_F(Video, WithTheStreamRefusedPollingTakesOverAndACancelledTaskFails) {
  f.sign_in();
  scenario("video-generation.json");
  scenario("generation-stream-refused.json");
  // The replies are used in order: 6 reads as running, so polling goes on, and 7 reads as
  // cancelled, which ends it.
  f.script("DesktopVideoService/GetVideoTaskStatus",
           {fake_cloud::Reply::message(R"({"taskId":"vid-1","status":6})"),
            fake_cloud::Reply::message(R"({"taskId":"vid-1","status":7,"errorMessage":"用户取消"})")});
  create("v2v.json");
  ASSERT_TRUE(drive([&] { return events.count("video_task_failed") == 1; }));
  // Three attempts at the stream are made before polling takes over, and then one query is made
  // for each scripted reply.
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks").size(), 3u);
  EXPECT_EQ(f.cloud->calls("DesktopVideoService/GetVideoTaskStatus").size(), 2u);
  // A cancelled task has no event of its own; it ends as a failure carrying the cloud's message.
  EXPECT_EQ(events.named("video_task_failed")[0].payload, R"({"taskId":"vid-1","error":"用户取消"})");
  EXPECT_EQ(events.count("video_task_completed"), 0u);
  EXPECT_EQ(logs.count_containing("[Video:vid-1] stream exhausted retries"), 1u);
}

TEST_F(Video, ATaskNeverDoneEndsAfter120Queries) {
  f.sign_in();
  scenario("video-generation.json");
  scenario("generation-stream-refused.json");
  // This single reply answers every query, so the task stays running for as long as it is asked
  // about.
  f.script("DesktopVideoService/GetVideoTaskStatus", {fake_cloud::Reply::message(R"({"taskId":"vid-1","status":6})")});
  create("t2v.json");
  ASSERT_TRUE(drive([&] { return events.count("video_task_failed") == 1; }));
  // The limit is pinned as a number of queries; reaching it produces the timeout message below.
  EXPECT_EQ(f.cloud->calls("DesktopVideoService/GetVideoTaskStatus").size(), 120u);
  EXPECT_EQ(events.named("video_task_failed")[0].payload, R"({"taskId":"vid-1","error":"生成超时（超过 10 分钟）"})");
}

TEST_F(Video, DownloadFailuresLeaveNoOutputAndTheRedownloadFetchesItLater) {
  f.sign_in();
  scenario("video-generation.json");
  // Pairs what the store answers with the start of the log line it must cause. The two log texts
  // differ, so each can be expected exactly once although the recorder keeps both.
  struct Case {
    object_store::Object object;
    std::string log;
  };
  const std::string mov = gen_test::media("mov");
  // The first case fails on the status. The second begins as a good answer and breaks off after
  // 100 bytes, so it fails while the body is being read.
  const std::vector<Case> cases = {
      {{.status = 404}, "[Video] Download HTTP error: HTTP status client error (404 Not Found)"},
      {{.body = mov, .content_type = "video/quicktime", .cut_after = 100}, "[Video] Read bytes failed: "},
  };
  (void)vm::snapshot_for("vid-1");  // an earlier test's task of the same id never completed
  for (const auto& c : cases) {
    store.put_object("/gen/vid-1/out", c.object);
    // The download step is run directly, without creating a task first.
    vm::download_completed_output(*f.app, "vid-1");
    EXPECT_EQ(logs.count_containing(c.log), 1u) << c.log;
    // The task's folder may exist after a failure, but it must be empty, or a later lookup could
    // take a partial file for the finished one.
    EXPECT_TRUE(names_in(task_dir("vid-1")).empty());
    EXPECT_EQ(names_in(user_data() / "video"), (std::vector<std::string>{"vid-1"}));
  }
  const auto completed = events.named("video_task_completed");
  // A failed download still reports the task as completed, once for each case, because the
  // generation itself succeeded; only localPath is null.
  ASSERT_EQ(completed.size(), 2u);
  // The duration and balance come from the cloud's result. Resolution, aspect ratio and audio
  // would come from the snapshot taken at creation, and without one they are "", "" and false.
  EXPECT_EQ(completed[0].payload, R"({"taskId":"vid-1","localPath":null,"videoDuration":5,"resolution":"","aspectRatio":"","audio":false,"settledBalance":350})");

  // The store still holds the object that breaks off, so this attempt fails as well and the
  // command reports it.
  auto failed = call("video_redownload", R"({"taskId":"vid-1"})");
  EXPECT_EQ(failed.json, R"({"kind":"other","message":"下载失败，请稍后重试"})");
  store.put_object("/gen/vid-1/out", {.body = mov, .content_type = "application/octet-stream"});
  auto ok = call("video_redownload", R"({"taskId":"vid-1"})");
  // Neither the content type nor the address gives a known extension, so the name falls back to
  // mp4, even though the bytes are those of a mov file.
  EXPECT_EQ(ok.json, "\"" + (task_dir("vid-1") / "output.mp4").string() + "\"");
  EXPECT_EQ(call("video_redownload", R"({"taskId":"vid-run"})").json, R"({"kind":"other","message":"任务未完成，无法下载"})");
  // The id is refused before it can become part of a path; joined to the video folder, "../x"
  // would name the "x" checked below.
  EXPECT_EQ(call("video_redownload", R"({"taskId":"../x"})").kind(), "invalidParameters");
  EXPECT_FALSE(fs::exists(user_data() / "x"));
}

TEST_F(Video, TheReaderRefusesBeforeAnyCloudCall) {
  f.sign_in();
  scenario("video-generation.json");
  // Each case replaces one piece of the valid request and names a text the error must contain.
  struct Case {
    std::string from, to, message;
  };
  const std::string t2v = request_file("t2v.json");
  // The first piece of each case must match the file exactly, spaces included. The two durations
  // fail for different reasons: 5.0 is not written as an integer, and 2147483648 is 2^31, one more
  // than 32 signed bits hold.
  const std::vector<Case> cases = {
      {R"("case": "t2v")", R"("case": "T2V")", "unknown variant `T2V`, expected one of `t2v`, `i2v`, `r2v`, `v2v`"},
      {R"("case": "t2v")", R"("case": "kf2v")", "unknown variant `kf2v`"},
      {R"("duration": 10,)", R"("duration": 5.0,)", "invalid type"},
      {R"("duration": 10,)", R"("duration": 2147483648,)", "invalid"},
      {R"("negativePrompt": "",)", "", "missing field `negativePrompt`"},
      {R"("extraParams": {"seed": {"kind": "int", "value": 42}},)", "", "missing field `extraParams`"},
      {R"("source": "STUDIO")", R"("source": "studio")", "unknown variant `studio`"},
      {R"("audio": true,)", R"("audio": true, "audio": true,)", "duplicate field `audio`"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so the changes do not add up.
    std::string body = t2v;
    const auto at = body.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    body.replace(at, c.from.size(), c.to);
    auto a = call("video_create_task", R"({"request":)" + body + "}");
    EXPECT_FALSE(a.ok) << c.to;
    // The error must name both the argument and the command.
    EXPECT_TRUE(a.json.find("invalid args `request` for command `video_create_task`: ") != std::string::npos) << a.json;
    EXPECT_TRUE(a.json.find(c.message) != std::string::npos) << a.json;
  }
  // Argument names are camelCase; the snake_case spelling does not count as taskId.
  auto wrong_key = call("video_get_result", R"({"task_id":"a"})");
  EXPECT_FALSE(wrong_key.ok);
  // This covers every service and must stay ahead of the accepted requests below, which do reach
  // the cloud.
  EXPECT_TRUE(f.cloud->calls().empty());

  // What does read: a duration at the top of the range, an element id beyond 32 bits, the array form.
  std::string top = t2v;
  // 15 is the length of the text being replaced. The new value, 2147483647, is 2^31 - 1, the
  // largest that fits.
  top.replace(top.find(R"("duration": 10,)"), 15, R"("duration": 2147483647,)");
  EXPECT_TRUE(call("video_create_task", R"({"request":)" + top + "}").ok);
  auto arr = call("video_create_task",
                  R"({"request":["m",["t2v",["p","1:1","720p",5,false,"",{}]],"STUDIO",null]})");
  EXPECT_TRUE(arr.ok) << arr.json;
  // Index 1 is the array request, as the one with the longest duration came first. The false
  // audio, empty negative prompt and empty parameters are protobuf defaults or empty, so they do
  // not appear.
  EXPECT_EQ(f.cloud->calls("DesktopVideoService/CreateVideoTask")[1].request_json,
            R"({"model_id":"m","source":1,"t2v":{"prompt":"p","aspect_ratio":"1:1","resolution":"720p","duration":5}})");
}

TEST_F(Video, QueriesAndUploadTokensConvertTheCloudsAnswers) {
  f.sign_in();
  scenario("video-generation.json");
  EXPECT_EQ(call("video_get_result", R"({"taskId":"vid-1"})").json,
            R"({"taskId":"vid-1","status":"completed","videoUrl":")" + store.url("/gen/vid-1/out?X-Amz-Signature=sv") +
                R"(","videoDuration":5,"settledBalance":350,"errorMessage":null,"expiresAt":1893456000})");
  EXPECT_EQ(call("video_get_task_status", R"({"taskId":"vid-1"})").json,
            R"({"taskId":"vid-1","status":"running","errorMessage":null})");
  // The interface gets the whole address, signature included, since it needs it for the upload.
  EXPECT_EQ(call("video_get_image_upload_token", R"({"filename":"i.png"})").json,
            R"({"uploadUrl":")" + store.url("/upload/i.png?X-Amz-Signature=secret") + R"(","key":"tmp/i.png","expiresAt":1893456000})");
  EXPECT_EQ(call("video_get_video_upload_token", R"({"filename":"v.mp4"})").value.string_or("key"), "tmp/v.mp4");
  EXPECT_EQ(call("video_get_audio_upload_token", R"({"filename":"a.mp3"})").value.string_or("key"), "tmp/a.mp3");
  // The logged address stops before the query. The check for "secret" below proves it, as this one
  // would also match a longer line.
  EXPECT_EQ(logs.count_containing("[Video] Got audio upload token: key=tmp/a.mp3, upload_url=" + store.url("/upload/a.mp3")), 1u);
  EXPECT_EQ(logs.count_containing("secret"), 0u);
}

TEST(VideoStatus, EveryNumberHasItsState) {
  // Numbers outside the known range, such as 9, 100 and -1, read as pending and not as an error,
  // so a state the app does not know keeps the task open.
  const std::vector<std::pair<int, std::string>> cases = {{0, "pending"},   {1, "pending"},   {2, "processing"},
                                                          {3, "completed"}, {4, "failed"},    {5, "queued"},
                                                          {6, "running"},   {7, "cancelled"}, {8, "expired"},
                                                          {9, "pending"},   {100, "pending"}, {-1, "pending"}};
  for (const auto& [n, name] : cases)
    EXPECT_EQ(common::to_json_string(video::commands::task_state_from_proto(n)), "\"" + name + "\"") << n;
  // Image tasks have their own, shorter table: 5 is queued for a video but pending for an image.
  const std::vector<std::pair<int, std::string>> image = {{0, "pending"}, {1, "pending"}, {2, "processing"}, {3, "completed"},
                                                          {4, "failed"},  {5, "pending"}, {100, "pending"}, {-1, "pending"}};
  for (const auto& [n, name] : image)
    EXPECT_EQ(common::to_json_string(image::types::image_state_from_wire(n)), "\"" + name + "\"") << n;
}

TEST(VideoExtension, ContentTypeThenAddressElseMp4) {
  // Letter case does not matter, and parameters after the semicolon are dropped.
  EXPECT_EQ(vm::ext_from_content_type("Video/MP4; charset=x"), "mp4");
  EXPECT_EQ(vm::ext_from_content_type("  video/webm  "), "webm");
  EXPECT_EQ(vm::ext_from_content_type("video/quicktime"), "mov");
  // No value means the type says nothing useful, which leaves the choice to the address.
  EXPECT_EQ(vm::ext_from_content_type("application/octet-stream"), std::nullopt);
  EXPECT_EQ(vm::ext_from_url("http://h/a.MOV?x=1"), "mov");
  // A query is cut off before the extension is read, but a fragment is not, so "mp4#t=1" matches
  // no known extension.
  EXPECT_EQ(vm::ext_from_url("http://h/a.mp4#t=1"), std::nullopt);
  // The types file(1) sees in the fixtures are the ones the table maps.
  const fs::path dir = fs::temp_directory_path() / ("tavrin-vext-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& [ext, type] : std::vector<std::pair<std::string, std::string>>{{"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mov", "video/quicktime"}}) {
    // The file is named without an extension, so the reported type rests on the content alone.
    test_support::write_file(dir / "f", gen_test::media(ext));
    const std::string out = gen_test::capture("file -b --mime-type " + test_support::shell_quote(dir / "f"));
    EXPECT_EQ(out.substr(0, out.find('\n')), type);
    EXPECT_EQ(vm::ext_from_content_type(type), ext);
  }
  fs::remove_all(dir);
  const fs::path cache = fs::temp_directory_path() / ("tavrin-vcache-" + std::to_string(::getpid()));
  fs::create_directories(cache);
  test_support::write_file(cache / "output.mp4.part", "x");
  // A file that still ends in ".part" is not a finished output. The bare name "output" below does
  // count, even with the partial file still next to it.
  EXPECT_EQ(vm::cached_output(cache), std::nullopt);
  test_support::write_file(cache / "output", "x");
  EXPECT_EQ(vm::cached_output(cache), cache / "output");
  fs::remove_all(cache);
}

TEST(VideoDownload, ADownloadKilledMidwayLeavesNoOutputAndTheNextOneStoresIt) {
  object_store::ObjectStore store;
  const std::string body(4u << 20, 'v');
  // The pause after each chunk of the 4 MiB body stretches the download, so the parent has time to
  // catch it midway.
  store.put_object("/slow.mp4", {.body = body, .content_type = "video/mp4", .pause_per_chunk = std::chrono::milliseconds(20)});
  const fs::path root = fs::temp_directory_path() / ("tavrin-kill-" + std::to_string(::getpid()));
  const fs::path dir = root / "video" / "vid-k";
  fs::remove_all(root);
  fs::create_directories(dir);
  // A separate process is used because SIGKILL gives it no chance to clean up. The child only
  // downloads and leaves through _exit, which skips the destructors and exit handlers it shares
  // with the parent; the store goes on serving from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)vm::store_output(dir, store.url("/slow.mp4?X-Amz-Signature=s"));
    ::_exit(0);
  }
  // Wait until the hidden file beside the task folders holds part of the body, then kill the writer.
  bool midway = false;
  // The wait is bounded at 20000 rounds of about a millisecond. If nothing is seen by then, the
  // child is still killed and reaped, and the check of midway below reports it.
  for (int i = 0; i < 20000 && !midway; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "video", ec)) {
      std::error_code sec;
      // The file may vanish between the listing and this call. file_size then returns the largest
      // possible value, which would pass as greater than 0, so the error code must be checked too.
      if (e.path().filename().string().front() == '.' && fs::file_size(e.path(), sec) > 0 && !sec) midway = true;
    }
    if (!midway) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  // Waiting for the child's end ensures that nothing is written any more when the folder is
  // checked.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(midway);
  // This shows that the signal ended the child; had the download finished first, it would have
  // exited normally.
  EXPECT_TRUE(WIFSIGNALED(status));
  // The partial bytes were written beside the task's folder, so the folder itself stays empty and
  // the lookup finds no output.
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_EQ(vm::cached_output(dir), std::nullopt);

  // The same body, now without the pause. Nothing is tidied up after the killed writer, so the new
  // download must succeed despite whatever it left.
  store.put_object("/slow.mp4", {.body = body, .content_type = "video/mp4"});
  auto stored = vm::store_output(dir, store.url("/slow.mp4?X-Amz-Signature=s"));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"output.mp4"}));
  // The size must be the full 4194304 bytes, so a truncated file would not pass.
  EXPECT_EQ(fs::file_size(dir / "output.mp4"), body.size());
  fs::remove_all(root);
}

}  // namespace
