// Synthesis audio into Resolve's media pool through the real Bridge plugin under Node.js over the
// in-memory Resolve: the nine calls in order, the "Speech Synthesis" folder made once, and the errors
// of each step as the user reads them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_bridge/fake_bridge.hpp"
#include "resolve_client/rpc/handle.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "test_support/app_harness.hpp"

namespace {

using namespace tavrin_app_lib;
namespace fs = std::filesystem;

struct Import : ::testing::Test {
  test_support::AppHarness h{"tts-import"};
  Import() { tts::cloud_commands::register_tts_commands(h.commands()); }
  ~Import() override {
    h.app().wait_idle();
    resolve_client::rpc::handle::wait_for_pending_releases();
  }
  fs::path task_dir(const std::string& id) { return h.root() / "Documents" / "Tavrin" / "tts" / id; }
  void segments(const std::string& id, std::initializer_list<const char*> names) {
    fs::create_directories(task_dir(id));
    for (const char* n : names) test_support::write_file(task_dir(id) / n, "audio");
  }
};

TEST_F(Import, WithoutTheBridgeNothingElseIsLookedAt) {
  ::setenv("TAVRIN_BRIDGE_SOCKET", (h.root() / "none.sock").c_str(), 1);
  auto a = h.call("tts_import_to_davinci", R"({"taskId":"never-downloaded"})");
  ::unsetenv("TAVRIN_BRIDGE_SOCKET");
  EXPECT_EQ(a.json, R"({"kind":"resolve","message":"DaVinci Resolve Bridge 未连接，请确保 DaVinci Resolve 正在运行"})");
  // The listing needs no Bridge: an unknown or refused task lists nothing.
  EXPECT_EQ(h.call("tts_get_local_audio", R"({"taskId":"never-downloaded"})").json, "[]");
  EXPECT_EQ(h.call("tts_get_local_audio", R"({"taskId":"../.."})").json, "[]");
}

TEST_F(Import, TheFolderIsMadeOnceAndTheFilesGoInIndexOrder) {
  fake_bridge::FakeBridge bridge;
  segments("t1", {"10_c.mp3", "2_b.mp3", "00_a.mp3", "notes.txt"});
  auto first = h.call("tts_import_to_davinci", R"({"taskId":"t1"})");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json, "3");
  auto imported = bridge.requests("ImportMedia");
  ASSERT_EQ(imported.size(), 1u);
  const std::string dir = task_dir("t1").string();
  EXPECT_EQ(imported[0].back(), (fake_bridge::Json::array({dir + "/00_a.mp3", dir + "/2_b.mp3", dir + "/10_c.mp3"})));
  EXPECT_EQ(bridge.count("AddSubFolder"), 1);

  // A folder whose name differs in case is not the one; the second import reuses the first's.
  segments("t2", {"0_x.wav"});
  EXPECT_EQ(h.call("tts_import_to_davinci", R"({"taskId":"t2"})").json, "1");
  EXPECT_EQ(bridge.count("AddSubFolder"), 1);
  EXPECT_EQ(bridge.count("SetCurrentFolder"), 2);

  // Before any Bridge call: a task never downloaded, a folder without segments.
  EXPECT_EQ(h.call("tts_import_to_davinci", R"({"taskId":"t3"})").json,
            R"({"kind":"notFound","message":"TTS 任务目录不存在: t3，请先下载音频"})");
  segments("t4", {"readme.txt"});
  EXPECT_EQ(h.call("tts_import_to_davinci", R"({"taskId":"t4"})").json,
            R"({"kind":"notFound","message":"本地未找到 TTS 音频文件，请先下载"})");

  bridge.close_project();
  EXPECT_EQ(h.call("tts_import_to_davinci", R"({"taskId":"t1"})").json,
            R"({"kind":"resolve","message":"无法获取当前项目: Invalid RPC response"})");
}

TEST_F(Import, EachFailingStepNamesItself) {
  fake_bridge::FakeBridge bridge;
  segments("t", {"0_a.mp3"});
  const std::pair<const char*, const char*> steps[] = {
      {"GetMediaPool", "无法获取媒体池: "},          {"GetRootFolder", "无法获取媒体池根目录: "},
      {"GetSubFolderList", "无法列出子目录: "},      {"AddSubFolder", "无法创建媒体池文件夹: "},
      {"SetCurrentFolder", "无法设置当前文件夹: "}, {"ImportMedia", "导入媒体失败: "},
  };
  for (const auto& [method, text] : steps) {
    bridge.method_fault(method, "error");
    auto a = h.call("tts_import_to_davinci", R"({"taskId":"t"})");
    bridge.method_fault(method, "");
    EXPECT_EQ(a.value.string_or("kind"), "resolve") << method;
    EXPECT_TRUE(std::string(a.value.string_or("message")).starts_with(text)) << method << ": " << a.json;
  }
}

}  // namespace
