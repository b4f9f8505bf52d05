// The scenario files shipped with the fake stay loadable, and a loaded scenario drives a client.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_cloud/fake_cloud.hpp"
#include "tavrin/grpc_client/channel.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/codes.hpp"

namespace {

using namespace tavrin_app_lib::grpc_client;

// Each test starts its own fake server, so scripts and reply positions never carry over between
// tests. A script comes from a shipped file, from inline JSON or is absent; the tests that make
// calls then open a channel to the server's URL and check what the typed clients hand back. ASSERT
// guards the values dereferenced afterwards, because it leaves the test at once, while EXPECT lets
// the remaining checks run.
TEST(Scenarios, EveryShippedScenarioLoads) {
  auto cloud = fake_cloud::FakeCloud::start();
  ASSERT_TRUE(cloud) << cloud.error();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FAKE_CLOUD_SCENARIO_DIR)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    auto ok = (*cloud)->load_json_file(entry.path().string());
    // A file that fails to load does not stop the loop, so one run reports every broken scenario.
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  }
  // Without this count, an empty or wrong folder would pass with nothing loaded.
  EXPECT_GT(files, 0);
}

TEST(Scenarios, VideoTaskRunsToCompletion) {
  auto cloud = fake_cloud::FakeCloud::start();
  ASSERT_TRUE(cloud);
  ASSERT_TRUE((*cloud)->load_json_file(std::string(FAKE_CLOUD_SCENARIO_DIR) + "/video-task-completes.json"));
  auto channel = make_channel({(*cloud)->url()});
  ASSERT_TRUE(channel);

  ::desktop::interface::v1::WatchTasksRequest req;
  req.set_task_type(static_cast<int>(WatchTaskKind::Video));
  req.add_task_ids("vt-1");
  auto stream = TaskStreamServiceClient(*channel).watch_tasks(req);
  ASSERT_TRUE(stream);
  std::vector<std::string> states;
  // Two layers are unwrapped here: an empty `ev` ends the stream, while a present `ev` may still
  // hold an error, which the next line turns into a test failure.
  while (auto ev = stream->next()) {
    ASSERT_TRUE(*ev) << ev->error().message;
    // A status without a text is kept as "?", so it breaks the comparison below instead of
    // disappearing.
    states.emplace_back(task_status_text((*ev)->status()).value_or("?"));
  }
  // The whole list is compared, so a missing, repeated or reordered state fails.
  EXPECT_EQ(states, (std::vector<std::string>{"pending", "running", "completed"}));

  auto result = DesktopVideoServiceClient(*channel).get_video_result({});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message.settled_balance(), 350);
  EXPECT_EQ(result->message.result_expires_at().seconds(), 1893456000);
}

// What the README promises: a method without a script answers its default message, not a failure.
TEST(Scenarios, AnUnscriptedUnaryMethodAnswersItsDefaultMessage) {
  auto cloud = fake_cloud::FakeCloud::start();
  ASSERT_TRUE(cloud);
  auto channel = make_channel({(*cloud)->url()});
  ASSERT_TRUE(channel);
  auto me = DesktopAuthServiceClient(*channel).get_me({});
  ASSERT_TRUE(me) << me.error().message;
  // A protobuf message with no field set serializes to zero bytes, so this covers all its fields
  // at once.
  EXPECT_EQ(me->message.ByteSizeLong(), 0u);
}

// Replies chosen by request fields (each task its own answer, in sequence) and failures that carry the
// standard error details.
TEST(Scenarios, RepliesMatchRequestFieldsAndFailuresCarryDetails) {
  auto cloud = fake_cloud::FakeCloud::start();
  ASSERT_TRUE(cloud);
  // The entry without "match" takes the requests that no condition fits. The conditions spell the
  // field both as taskId and task_id, so both forms have to be accepted.
  auto loaded = (*cloud)->load_json(R"({
    "DesktopVideoService/GetVideoTaskStatus": [
      {"match": {"taskId": "B"}, "message": {"taskId": "B", "status": 2}},
      {"match": {"taskId": "B"}, "message": {"taskId": "B", "status": 3}},
      {"match": {"task_id": "C"}, "status": {"code": 9, "message": "quota",
        "details": [{"errorInfo": {"reason": "QUOTA_EXCEEDED", "domain": "tavrin", "metadata": {"limit": "5"}}}]}},
      {"message": {"taskId": "other", "status": 5}}
    ]})");
  ASSERT_TRUE(loaded) << loaded.error();
  auto channel = make_channel({(*cloud)->url()});
  ASSERT_TRUE(channel);
  DesktopVideoServiceClient client(*channel);
  // Flattens success and failure into one string, so a failed comparison shows the code and
  // message too.
  auto status_of = [&](const std::string& id) -> std::string {
    ::desktop::interface::v1::GetVideoTaskStatusRequest req;
    req.set_task_id(id);
    auto r = client.get_video_task_status(req);
    if (!r) return "failed " + std::to_string(static_cast<int>(r.error().code)) + " " + r.error().message;
    return r->message.task_id() + ":" + std::to_string(r->message.status());
  };
  EXPECT_EQ(status_of("A"), "other:5");
  EXPECT_EQ(status_of("B"), "B:2");
  EXPECT_EQ(status_of("B"), "B:3");
  EXPECT_EQ(status_of("B"), "B:3");  // the last reply of a condition keeps answering
  // Asking for B in between has not moved the replies of the entry without a condition.
  EXPECT_EQ(status_of("A"), "other:5");

  ::desktop::interface::v1::GetVideoTaskStatusRequest req;
  req.set_task_id("C");
  auto failed = client.get_video_task_status(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, StatusCode::FailedPrecondition);
  EXPECT_EQ(failed.error().message, "quota");
  const auto& d = failed.error().details;
  for (const char* part : {"type.googleapis.com/google.rpc.ErrorInfo", "QUOTA_EXCEEDED", "tavrin", "limit"})
    EXPECT_NE(d.find(part), std::string::npos) << part;
  // google.rpc.Status {code 9, "quota", [Any {ErrorInfo {reason, domain, metadata {"limit": "5"}}}]}
  auto field = [](int n, const std::string& v) { return std::string(1, static_cast<char>(n << 3 | 2)) + static_cast<char>(v.size()) + v; };
  // `field` writes a tag byte, a one-byte length and the content, which holds for field numbers
  // below 16 and contents below 128 bytes: field(2, "quota") is 0x12 0x05 "quota". The metadata
  // map is encoded as a nested message with the key in field 1 and the value in field 2. `info`
  // comes to 36 bytes and `any` to 80, so both lengths still fit one byte.
  std::string info = field(1, "QUOTA_EXCEEDED") + field(2, "tavrin") + field(3, field(1, "limit") + field(2, "5"));
  std::string any = field(1, "type.googleapis.com/google.rpc.ErrorInfo") + field(2, info);
  // 0x08 is the tag of field 1 as a varint, and 0x09 is its value, code 9.
  EXPECT_EQ(d, std::string("\x08\x09") + field(2, "quota") + field(3, any));
}

}  // namespace
