// Image generation against the fake cloud and the loopback object store: creation and follow-up by
// stream or polling, the downloads with their extension choice and failures, the cache lookups, the
// history, the redownload and the reference upload.
#include <gtest/gtest.h>

#include "gen_fixture.hpp"
#include "tavrin/events.hpp"
#include "tavrin/image/output_cache.hpp"
#include "tavrin/image/task_manager.hpp"
#include "common/utf8.hpp"
#include "tavrin/storage/user_data_dir.hpp"

namespace {

using namespace tavrin_app_lib;
using gen_test::Answer;
using gen_test::names_in;
namespace fs = std::filesystem;
namespace tm = image::task_manager;

// The element id 3000000000 is above 2147483647, the largest signed 32-bit value, so a narrowing
// anywhere on the way to the cloud and back would show. The empty negativePrompt and extraParams
// are there to be dropped from the request.
const std::string kCreate =
    R"({"request":{"modelId":"kling-v2","source":"STUDIO","command":{"prompt":"猫","images":[{"case":"kodoKey","value":"tmp/ref.png"}],)"
    R"("aspectRatio":"16:9","resolution":"2k","count":3,"negativePrompt":"","extraParams":{},"klingExtras":{"elementIds":[3000000000]}}}})";

// The recorder needs *f.app, which exists by then because base classes are constructed before
// members.
struct Image : ::testing::Test, gen_test::GenFixture {
  cloud_test::EventRecorder events{*f.app};
  cloud_test::LogRecorder logs;

  fs::path task_dir(const std::string& id) { return user_data() / "image" / id; }
  // The set yields 0.png and 2.jpg: the leading bytes overrule both the false type of the first
  // and the false address of the third.
  void serve_first_outputs() {
    // A PNG served as JPEG under a .webp address, a 404, a JPEG under a .png address.
    store.put_object("/gen/img-1/a.webp", {.body = gen_test::media("png"), .content_type = "image/jpeg"});
    // The gap in the middle shows that a failure neither stops the later downloads nor shifts
    // their numbers.
    store.put_object("/gen/img-1/b", {.status = 404});
    store.put_object("/gen/img-1/c.png", {.body = gen_test::media("jpg"), .content_type = "application/octet-stream"});
  }
};

// Runs one task through its whole life: creation, completion, a repair of the missing image and
// the history. Later steps rely on the files and request counts left by earlier ones.
TEST_F(Image, ATaskCompletedOnTheStreamLandsItsImagesAndTheRedownloadFetchesOnlyTheMissingOne) {
  f.sign_in();
  scenario("image-generation.json");
  serve_first_outputs();
  auto created = call("image_create_task", kCreate);
  ASSERT_TRUE(created.ok) << created.json;
  EXPECT_EQ(created.json, R"({"taskId":"img-1","status":"pending","estimatedCost":30})");
  // The source name becomes the enum number 1, empty fields vanish, and the 64-bit element id is
  // written as a string, as protobuf's JSON form does.
  EXPECT_EQ(f.cloud->calls("DesktopImageService/CreateImageTask")[0].request_json,
            R"({"model_id":"kling-v2","source":1,"command":{"prompt":"猫","images":[{"kodo_key":"tmp/ref.png"}],)"
            R"("aspect_ratio":"16:9","resolution":"2k","count":3,"kling_extras":{"element_ids":["3000000000"]}}})");

  // The false keeps the manual clock still, so the completion has to arrive by the stream and not
  // by a timed poll.
  ASSERT_TRUE(drive([&] { return events.count("image_task_completed") == 1; }, false));
  const fs::path dir = task_dir("img-1");
  // The failed image is left out of localPaths without a placeholder; the file names 0 and 2 alone
  // tell which one is missing.
  EXPECT_EQ(events.named("image_task_completed")[0].payload,
            R"({"taskId":"img-1","localPaths":[")" + (dir / "0.png").string() + R"(",")" + (dir / "2.jpg").string() +
                R"("],"resolution":"2k","aspectRatio":"16:9","settledBalance":30})");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"0.png", "2.jpg"}));
  EXPECT_EQ(test_support::read_file(dir / "0.png"), gen_test::media("png"));
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks")[0].request_json, R"({"task_type":2,"task_ids":["img-1"]})");
  // The failure message counts images from 0 and the success message from 1, so index 1 is "image
  // 1" here while index 2 is "image 3/3" below.
  EXPECT_EQ(logs.count_containing("[Image] Download failed (image 1): 网络错误: HTTP status client error (404 Not Found)"), 1u);
  EXPECT_EQ(logs.count_containing("[Image] Saved image 3/3 → "), 1u);
  // Signed addresses are credentials: no log line carries their query.
  EXPECT_EQ(logs.count_containing("X-Amz-Signature"), 0u);
  // Nothing is left in the kind's folder besides the task folder.
  EXPECT_EQ(names_in(user_data() / "image"), (std::vector<std::string>{"img-1"}));

  // The payload reads back as its record.
  auto back = common::from_json_string<tm::ImageTaskCompletedEvent>(events.named("image_task_completed")[0].payload);
  // An assertion, not an expectation, because the next lines dereference the record.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->local_paths.size(), 2u);
  EXPECT_EQ(back->aspect_ratio, "16:9");

  // The address that answered 404 now gives a GIF, so the second fetch can fill the gap as 1.gif.
  store.put_object("/gen/img-1/b", {.body = gen_test::media("gif"), .content_type = "image/gif"});
  auto again = call("image_redownload", R"({"taskId":"img-1"})");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.json, R"([")" + (dir / "0.png").string() + R"(",")" + (dir / "1.gif").string() + R"(",")" +
                            (dir / "2.jpg").string() + R"("])");
  // One GET each for the first and third shows that files on disk were reused. The second has two:
  // the 404 and the repair.
  EXPECT_EQ(store.gets("/gen/img-1/a.webp"), 1u);
  EXPECT_EQ(store.gets("/gen/img-1/b"), 2u);
  EXPECT_EQ(store.gets("/gen/img-1/c.png"), 1u);

  // The history: rows with the cloud's settings and the files on disk; an id that may not name a
  // folder gets none.
  test_support::write_file(dir / ".DS_Store", "x");
  // A limit of 0 is the protobuf default and so drops out of the request, leaving {"source":2};
  // compare the missing limit below.
  auto listed = call("image_list_tasks", R"({"source":"WORKFLOW","limit":0})");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(f.cloud->calls("DesktopImageService/ListImageTasks")[0].request_json, R"({"source":2})");
  // Local paths come in text order, and "." sorts before the digits, so .DS_Store leads. The row
  // "../x" gets an empty list, as does img-2, which has no folder. The total of 12 is the cloud's
  // own figure, not the three rows given.
  EXPECT_EQ(listed.json,
            R"({"tasks":[{"taskId":"img-1","modelId":"kling-v2","status":"completed","settledBalance":30,"createdAt":1893456000,)"
            R"("completedAt":1893456009,"errorMessage":null,"expiresAt":1893542400,"item":{"prompt":"猫","aspectRatio":"16:9",)"
            R"("resolution":"2k","count":3,"negativePrompt":"","referenceImageUrls":["https://cdn/ref.png"],)"
            R"("klingExtras":{"elementIds":[3000000000]}},"localPaths":[")" +
                (dir / ".DS_Store").string() + R"(",")" + (dir / "0.png").string() + R"(",")" + (dir / "1.gif").string() +
                R"(",")" + (dir / "2.jpg").string() +
                R"("]},{"taskId":"../x","modelId":"m","status":"failed","settledBalance":0,"createdAt":0,"completedAt":null,)"
                R"("errorMessage":"bad","expiresAt":null,"item":null,"localPaths":[]},)"
                R"({"taskId":"img-2","modelId":"m","status":"pending","settledBalance":0,"createdAt":0,"completedAt":null,)"
                R"("errorMessage":null,"expiresAt":null,"item":null,"localPaths":[]}],"total":12})");
  // With no limit given, 50 is sent, unlike the explicit 0 above; with no source given, none is
  // sent.
  auto defaults = call("image_list_tasks", "{}");
  EXPECT_EQ(f.cloud->calls("DesktopImageService/ListImageTasks")[1].request_json, R"({"limit":50})");
}

// In a data folder whose name is not UTF-8, the downloaded images and the history's paths are the text
// that leads back to the files (common::path_text), not a lossy one that names no file.
TEST_F(Image, InADataFolderWhoseNameIsNotUtf8EveryAnsweredPathLeadsToItsFile) {
  // The byte E9 opens a three-byte UTF-8 sequence that never continues, so the name is legal on
  // disk but is not valid text.
  const fs::path data = f.dir / "data\xE9";
  // Comes before the downloads, so that they land under this folder; the expected paths are
  // therefore built from data.
  ASSERT_TRUE(storage_paths::write_stored_path(*f.app, data));
  f.sign_in();
  scenario("image-generation.json");
  serve_first_outputs();
  // Turns each answered text back into raw bytes with path_bytes, so the comparison is with the
  // real file name and not with its encoded form.
  const auto paths_of = [](const common::json::Value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.push_back(common::path_bytes(v.as_string()));
    return out;
  };
  // No task was created here: the redownload works from the cloud's result alone, and succeeds
  // with two paths although the second image answers 404.
  auto got = call("image_redownload", R"({"taskId":"img-1"})");
  ASSERT_TRUE(got.ok) << got.json;
  const fs::path dir = data / "image/img-1";
  EXPECT_EQ(paths_of(*common::json::parse(got.json)), (std::vector<std::string>{dir / "0.png", dir / "2.jpg"})) << got.json;
  // The history builds its paths from a folder listing and not from a download, so it is checked
  // separately.
  auto listed = call("image_list_tasks", "{}");
  ASSERT_TRUE(listed.ok) << listed.json;
  const auto tasks = common::json::parse(listed.json);
  ASSERT_TRUE(tasks) << listed.json;
  EXPECT_EQ(paths_of(*(*tasks->find("tasks")).as_array()[0].find("localPaths")),
            (std::vector<std::string>{dir / "0.png", dir / "2.jpg"}))
      << listed.json;
}

// Two kinds of refusal: an unfinished task is known only from the cloud's answer, a bad id before
// any call.
TEST_F(Image, TheRedownloadRefusesUnfinishedTasksAndIdsThatMayNotNameAFolder) {
  f.sign_in();
  scenario("image-generation.json");
  auto running = call("image_redownload", R"({"taskId":"img-run"})");
  EXPECT_FALSE(running.ok);
  EXPECT_EQ(running.json, R"({"kind":"other","message":"任务未完成，无法下载"})");
  for (const char* id : {"../x", "..", ".", "", "a/b", "a\u0001b"}) {
    // Built by the JSON writer so that the control character is escaped; call() expects arguments
    // that parse.
    auto bad = call("image_redownload", common::to_json_string(std::map<std::string, std::string>{{"taskId", id}}));
    EXPECT_EQ(bad.kind(), "invalidParameters") << id;
  }
  // Joined to the image folder, "../x" would resolve to this path, one level up. Neither it nor
  // the image folder itself may appear.
  EXPECT_FALSE(fs::exists(user_data() / "x"));
  EXPECT_FALSE(fs::exists(user_data() / "image"));
  // The single call is the one for img-run; the refused ids never reached the cloud.
  EXPECT_EQ(f.cloud->calls("DesktopImageService/GetImageResult").size(), 1u);
}

// Calls the completion step directly, past the command's own id check, so the refusal has to come
// from the step itself. The balance of 30 still arrives, while resolution and aspect ratio are
// empty because no snapshot was stored.
TEST_F(Image, ACompletionWithAnIdThatMayNotNameAFolderSendsItsEventWithoutPaths) {
  f.sign_in();
  scenario("image-generation.json");
  serve_first_outputs();
  tm::download_completed_outputs(*f.app, "../x");
  ASSERT_EQ(events.count("image_task_completed"), 1u);
  EXPECT_EQ(events.named("image_task_completed")[0].payload,
            R"({"taskId":"../x","localPaths":[],"resolution":"","aspectRatio":"","settledBalance":30})");
  EXPECT_FALSE(fs::exists(user_data() / "x"));
  // Without a folder to save into, nothing is requested from the store.
  EXPECT_EQ(store.requests().size(), 0u);
}

TEST_F(Image, WithTheStreamRefusedThreeTimesPollingFinishesTheTask) {
  f.sign_in();
  scenario("image-generation.json");
  scenario("generation-stream-refused.json");
  serve_first_outputs();
  ASSERT_TRUE(call("image_create_task", kCreate).ok);
  // Here the clock does advance, which the waits between stream attempts and polls need.
  ASSERT_TRUE(drive([&] { return events.count("image_task_completed") == 1; }));
  // Three refused attempts, then two status queries, each matched by one progress event. The files
  // end up the same as by the stream.
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks").size(), 3u);
  EXPECT_EQ(f.cloud->calls("DesktopImageService/GetImageTaskStatus").size(), 2u);
  EXPECT_EQ(events.count("image_task_progress"), 2u);
  EXPECT_EQ(names_in(task_dir("img-1")), (std::vector<std::string>{"0.png", "2.jpg"}));
}

TEST_F(Image, AFailedResultStillSendsTheEventWithTheSnapshot) {
  f.sign_in();
  f.script("DesktopImageService/GetImageResult", {fake_cloud::Reply::status(5, "task not found")});
  // Called for its snapshot: the completion step below runs at once, without waiting for the
  // follow-up to finish the task.
  tm::start_polling(*f.app, "img-9", {"1k", "1:1"});
  tm::download_completed_outputs(*f.app, "img-9");
  // Resolution and aspect ratio come from the snapshot, so they survive the failed call; the
  // balance comes from the cloud and stays 0.
  EXPECT_EQ(events.named("image_task_completed")[0].payload,
            R"({"taskId":"img-9","localPaths":[],"resolution":"1k","aspectRatio":"1:1","settledBalance":0})");
  EXPECT_EQ(logs.count_containing("[Image] Failed to fetch result for img-9: 网络错误: task not found"), 1u);
}

TEST_F(Image, UploadBytesPutsThemAsPngAndReportsOnTheChannel) {
  // The key differs from the upload path on purpose, so the answer shows which of the two is
  // returned.
  auto creds = [&](const std::string& path) {
    return R"({"uploadUrl":")" + store.url(path + "?X-Amz-Signature=secret") + R"(","key":"tmp/k.png","expiresAt":0})";
  };
  auto ok = call("image_upload_bytes", R"({"credentials":)" + creds("/up/a.png") + R"(,"data":[1,2,255],"onProgress":{"id":1}})");
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(ok.json, R"("tmp/k.png")");
  // The byte FF can't occur in UTF-8, so a match shows that the data went out as raw bytes and not
  // as text.
  EXPECT_EQ(store.stored("/up/a.png"), std::string("\x01\x02\xFF", 3));
  const auto puts = store.requests();
  ASSERT_EQ(puts.size(), 1u);
  bool png = false;
  for (const auto& [k, v] : puts[0].headers) png = png || (k == "Content-Type" && v == "image/png");
  EXPECT_TRUE(png);
  EXPECT_EQ(channel, (std::vector<std::string>{R"({"event":"started","data":{"total_bytes":3}})",
                                               R"({"event":"completed","data":{"file_key":"tmp/k.png"}})"}));

  // Emptied so that the size and index below count only the second upload's messages.
  channel.clear();
  store.answer_puts(403, "AccessDenied");
  auto refused = call("image_upload_bytes", R"({"credentials":)" + creds("/up/b.png") + R"(,"data":[1,2,3],"onProgress":{"id":1}})");
  // The error joins the status with the store's answer body, and the channel's failed message
  // carries the same text.
  EXPECT_EQ(refused.json, R"({"kind":"other","message":"Upload failed with status 403 Forbidden: AccessDenied"})");
  ASSERT_EQ(channel.size(), 2u);
  EXPECT_EQ(channel[1], R"({"event":"failed","data":{"error":"Upload failed with status 403 Forbidden: AccessDenied"}})");

  // 256 is one more than a byte can hold.
  auto bad = call("image_upload_bytes", R"({"credentials":)" + creds("/up/c.png") + R"(,"data":[256],"onProgress":{"id":1}})");
  EXPECT_FALSE(bad.ok);
}

TEST_F(Image, QueriesAndTheUploadTokenConvertTheCloudsAnswers) {
  f.sign_in();
  scenario("image-generation.json");
  // The answer names another task and has a blank error message; both pass through unchanged, and
  // status 4 becomes "failed".
  f.script("DesktopImageService/GetImageTaskStatus", {fake_cloud::Reply::message(R"({"taskId":"other","status":4,"errorMessage":" "})")});
  EXPECT_EQ(call("image_get_task_status", R"({"taskId":"img-1"})").json,
            R"({"taskId":"other","status":"failed","errorMessage":" "})");
  // The caller gets the addresses with their signatures, since they would not work without them.
  EXPECT_EQ(call("image_get_result", R"({"taskId":"img-1"})").json,
            R"({"taskId":"img-1","status":"completed","imageUrls":[")" + store.url("/gen/img-1/a.webp?X-Amz-Signature=s0") +
                R"(",")" + store.url("/gen/img-1/b?X-Amz-Signature=s1") + R"(",")" +
                store.url("/gen/img-1/c.png?X-Amz-Signature=s2") +
                R"("],"settledBalance":30,"errorMessage":null,"expiresAt":1893542400})");
  EXPECT_EQ(call("image_get_upload_token", R"({"filename":"ref.png"})").json,
            R"({"uploadUrl":")" + store.url("/upload/ref.png?X-Amz-Signature=secret") + R"(","key":"tmp/ref.png","expiresAt":0})");
  EXPECT_EQ(logs.count_containing("[Image] Got upload token: key=tmp/ref.png, upload_url=" + store.url("/upload/ref.png") + "\n") +
                logs.count_containing("[Image] Got upload token: key=tmp/ref.png, upload_url=" + store.url("/upload/ref.png")),
            1u);
  // "secret" is the signature in the upload address: the caller's answer above keeps it, the log
  // must not.
  EXPECT_EQ(logs.count_containing("secret"), 0u);
}

// There is no sign_in here, so no channel can be made. The prefix depends on the command: the
// redownload has the shorter "gRPC client: ", the others the longer one.
TEST_F(Image, NotSignedInEveryCloudCommandFailsBeforeCalling) {
  for (const char* name : {"image_get_task_status", "image_get_result", "image_list_tasks"}) {
    auto a = call(name, R"({"taskId":"t"})");
    EXPECT_EQ(a.kind(), "network") << name;
    EXPECT_TRUE(a.message().starts_with("Failed to create gRPC client: ")) << a.json;
  }
  EXPECT_TRUE(call("image_redownload", R"({"taskId":"t"})").message().starts_with("gRPC client: "));
  EXPECT_TRUE(call("image_create_task", kCreate).message().starts_with("Failed to create gRPC client: "));
  EXPECT_TRUE(f.cloud->calls().empty());
}

// Needs no app or cloud, since the choice depends only on the three inputs.
TEST(ImageExtension, LeadingBytesThenContentTypeThenAddressElsePng) {
  struct Case {
    std::string head;
    std::optional<std::string> type;
    std::string url;
    std::string ext;
  };
  const std::string png = gen_test::media("png"), jpg = gen_test::media("jpg"), gif = gen_test::media("gif"),
                    webp = gen_test::media("webp");
  // The first four rows show the bytes winning over a false type or address. "abc" matches no
  // signature and passes the choice on: types are trimmed, lower-cased and cut at ";", then the
  // address counts without its query, so "x.webp?a=b.jpg" gives webp. A dot in the host, as in
  // h.gif, is no extension.
  const std::vector<Case> cases = {
      {png, "image/jpeg", "http://h/x.webp", "png"},
      {jpg, "image/png", "http://h/x.png", "jpg"},
      {gif, std::nullopt, "http://h/x", "gif"},
      {webp, std::nullopt, "http://h/x.png", "webp"},
      {"abc", " Image/JPEG; name=x", "http://h/x", "jpg"},
      {"abc", "  image/png  ", "http://h/x", "png"},
      {"abc", "image/jpg", "http://h/x", "jpg"},
      {"abc", "application/octet-stream", "http://h/a.JPEG?X-Expires=600", "jpg"},
      {"abc", std::nullopt, "http://h/img.png#x", "png"},  // "png#x" decides nothing; the default
      {"abc", std::nullopt, "http://h.gif/x", "png"},
      {"", std::nullopt, "http://h/x.webp?a=b.jpg", "webp"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt, "http://h/x", "png"},  // 7 bytes: no signature
  };
  for (const auto& c : cases) EXPECT_EQ(tm::choose_ext(c.head, c.type, c.url), c.ext) << c.url;
  // The choice by leading bytes agrees with file(1) on the fixtures.
  const fs::path dir = fs::temp_directory_path() / ("tavrin-ext-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& [body, ext] : std::vector<std::pair<std::string, std::string>>{{png, "png"}, {jpg, "jpg"}, {gif, "gif"}, {webp, "webp"}}) {
    test_support::write_file(dir / "f", body);
    const std::string out = gen_test::capture("file -b --mime-type " + test_support::shell_quote(dir / "f"));
    // The output ends in a newline, which is cut off. Only jpg needs its own case, because its
    // media type is spelled image/jpeg.
    EXPECT_EQ(out.substr(0, out.find('\n')), ext == "jpg" ? "image/jpeg" : "image/" + ext);
    EXPECT_EQ(tm::ext_from_bytes(body), ext);
  }
  fs::remove_all(dir);
}

TEST(ImageCache, StemLookupsAndListings) {
  const fs::path dir = fs::temp_directory_path() / ("tavrin-cache-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, which would upset the exact
  // listing below.
  fs::remove_all(dir);
  fs::create_directories(dir / "3.png");  // a folder never counts
  // The names probe near misses: "1" has no extension, "10" and "12" merely begin with 1, and
  // "2.png.part" has the stem "2.png", not "2".
  for (const char* n : {"0.webp", "1", "2.png.part", "12.png", "10.png", ".DS_Store"}) test_support::write_file(dir / n, "x");
  EXPECT_EQ(tm::cached_output_with_stem(dir, "0"), dir / "0.webp");
  EXPECT_EQ(tm::cached_output_with_stem(dir, "1"), dir / "1");
  EXPECT_EQ(tm::cached_output_with_stem(dir, "2"), std::nullopt);
  EXPECT_EQ(tm::cached_output_with_stem(dir, "3"), std::nullopt);
  // A missing folder is an ordinary miss, not an error.
  EXPECT_EQ(tm::cached_output_with_stem(dir / "missing", "0"), std::nullopt);
  std::vector<std::string> names;
  for (const auto& p : image::output_cache::list_output_files(dir)) names.push_back(p.filename().string());
  // The order is that of text, not numbers, so 10.png comes before 2.png.part. The listing keeps
  // files that the stem lookup passes over, but not the folder 3.png.
  EXPECT_EQ(names, (std::vector<std::string>{".DS_Store", "0.webp", "1", "10.png", "12.png", "2.png.part"}));
  // Dots inside a name and letters beyond ASCII are allowed; a name made only of dots, a slash or
  // a control character, DEL included, is not.
  for (const char* id : {"img-1", "a.b", "任务"}) EXPECT_TRUE(image::output_cache::is_safe_task_id(id)) << id;
  for (const char* id : {"", ".", "..", "../x", "a/b", "a\nb", "a\x7f"}) EXPECT_FALSE(image::output_cache::is_safe_task_id(id)) << id;
  // The length is given because a plain literal would end at the null byte and test just "a",
  // which is allowed.
  EXPECT_FALSE(image::output_cache::is_safe_task_id(std::string("a\0b", 3)));
  fs::remove_all(dir);
}

}  // namespace
