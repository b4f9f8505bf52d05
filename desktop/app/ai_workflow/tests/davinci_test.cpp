// Imports into Resolve's media pool through the real Bridge plugin under Node.js over the in-memory
// Resolve.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_bridge/fake_bridge.hpp"
#include "resolve_client/rpc/handle.hpp"
#include "tavrin/ai_workflow/commands.hpp"
#include "test_support/app_harness.hpp"

namespace {

using namespace tavrin_app_lib;
using fake_bridge::Json;

// Sends one small file through the import command under three spellings of the folder name, then
// reads the bridge's media pool back to see which folder took the clips. The failing calls come
// last, since the final one needs the bridge stopped.
TEST(WorkflowDavinci, ImportsIntoTheNamedOrDefaultFolder) {
  fake_bridge::FakeBridge bridge;
  test_support::AppHarness h("tavrin-workflow-davinci");
  ai_workflow::register_ai_workflow_commands(h.commands());
  auto media = h.root() / "a.png";
  test_support::write_file(media, "png");
  const std::string file = common::to_json_string(media.string());

  // A folder name of blanks counts as no name, and the answer 1 matches the one path given.
  auto blank = h.call("ai_workflow_import_to_davinci", R"({"filePaths":[)" + file + R"(],"folderName":"  "})");
  ASSERT_TRUE(blank.ok) << blank.json;
  EXPECT_EQ(blank.json, "1");
  auto named = h.call("ai_workflow_import_to_davinci", R"({"filePaths":[)" + file + "," + file + R"(],"folderName":" Shots "})");
  ASSERT_TRUE(named.ok) << named.json;
  auto absent = h.call("ai_workflow_import_to_davinci", R"({"filePaths":[)" + file + "]}");
  ASSERT_TRUE(absent.ok) << absent.json;

  auto pool = bridge.control({{"cmd", "mediaPool"}});
  std::map<std::string, std::size_t> clips;
  for (const auto& f : pool["children"]) clips[f["name"].get<std::string>()] = f["clips"].size();
  // "Workflow Imports" holds one clip from the blank name and one from the absent name. " Shots "
  // is trimmed and holds two, as a path listed twice is imported twice.
  EXPECT_EQ(clips, (std::map<std::string, std::size_t>{{"Shots", 2}, {"Workflow Imports", 2}}));
  // Three imports make two folders, so the third call found the default folder of the first.
  EXPECT_EQ(bridge.count("AddSubFolder"), 2);

  auto empty = h.call("ai_workflow_import_to_davinci", R"({"filePaths":[],"folderName":null})");
  EXPECT_EQ(empty.json, R"({"kind":"invalidParameters","message":"没有可导入的素材"})");
  // Drains pending work and handle releases while the bridge still runs, so that none of it meets
  // a stopped bridge.
  h.app().wait_idle();
  resolve_client::rpc::handle::wait_for_pending_releases();
  bridge.stop();
  auto down = h.call("ai_workflow_import_to_davinci", R"({"filePaths":[)" + file + "]}");
  EXPECT_EQ(down.json, R"({"kind":"resolve","message":"DaVinci Resolve Bridge 未连接，请确保 DaVinci Resolve 正在运行"})");
  h.app().wait_idle();
  resolve_client::rpc::handle::wait_for_pending_releases();
}

}  // namespace
