// The scenario files shipped with the fake stay loadable, and a loaded scenario drives a client.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_cloud/fake_cloud.hpp"
#include "tavrin/grpc_client/channel.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/codes.hpp"

namespace {

using namespace tavrin_app_lib::grpc_client;

TEST(Scenarios, EveryShippedScenarioLoads) {
  auto cloud = fake_cloud::FakeCloud::start();
  ASSERT_TRUE(cloud) << cloud.error();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FAKE_CLOUD_SCENARIO_DIR)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    auto ok = (*cloud)->load_json_file(entry.path().string());
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  }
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
  while (auto ev = stream->next()) {
    ASSERT_TRUE(*ev) << ev->error().message;
    states.emplace_back(task_status_text((*ev)->status()).value_or("?"));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"pending", "running", "completed"}));

  auto result = DesktopVideoServiceClient(*channel).get_video_result({});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message.settled_balance(), 350);
  EXPECT_EQ(result->message.result_expires_at().seconds(), 1893456000);
}

}  // namespace
