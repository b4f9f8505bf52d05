// The camera HUD commands against the real Bridge plugin over the in-memory Resolve, with the fuscript
// stand-in running the generated scripts in it; and the per-frame view.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "fake_bridge/fake_bridge.hpp"
#include "media_test/r3d_writer.hpp"
#include "tavrin/camera_hud/commands.hpp"
#include "tavrin/shell/settings.hpp"
#include "test_support/app_harness.hpp"

using namespace tavrin_app_lib;
using fake_bridge::Json;
namespace w = mm_test::r3d;
using Phase = std::pair<std::string, std::string>;

namespace {

// The phases reported by the app, kept under a lock so that the listener may run on a thread other
// than the test's.
struct Progress {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> seen;
};

struct Scene {
  fake_bridge::FakeBridge bridge;
  test_support::AppHarness h{"tavrin-hud"};
  Progress progress;
  std::filesystem::path clip;
  std::filesystem::path recorded;

  Scene() {
    std::filesystem::create_directories(h.root() / "tmp");  // the harness's temporary root
    ::setenv("TAVRIN_FUSCRIPT", HUD_FUSCRIPT, 1);
    ::unsetenv("TAVRIN_FUSCRIPT_MODE");
    recorded = h.root() / "last-script.lua";
    ::setenv("TAVRIN_FUSCRIPT_RECORD", recorded.c_str(), 1);
    resolve::camera_hud::register_camera_hud_commands(h.commands());
    h.app().listen([this](std::string_view event, const std::string& payload) {
      if (event != "camera-hud-progress") return;
      auto j = Json::parse(payload);
      std::lock_guard l(progress.m);
      progress.seen.emplace_back(j["phase"], j["message"]);
    });
    // A RED clip whose ISO changes at frames 8 and 16, over the playhead on track 2.
    w::ClipSpec spec;
    spec.frames = 24;
    // Holds the characters that could end a Lua string early, in quoted or in long-bracket form,
    // so a slip in escaping shows up in the tests that read the model back.
    spec.camera_model = "V-RAPTOR \"X\" ]] \\ \n 8K";
    auto f = w::native_file(spec);
    // Frames 0 to 7 keep the writer's own ISO, read as 800 by the tests; 8 to 15 get 1600 and 16
    // to 23 get 3200. That makes three keyframes.
    for (std::size_t i = 8; i < 24; ++i) f.frames[i].entries[0] = w::i32(0x3B, i < 16 ? 1600 : 3200);
    clip = h.root() / "A001_C002_0101AB_001.R3D";
    w::write_file(clip, f);
    place(clip.string(), 2, "A001_C002");
  }
  ~Scene() {
    ::unsetenv("TAVRIN_FUSCRIPT");
    ::unsetenv("TAVRIN_FUSCRIPT_MODE");
    ::unsetenv("TAVRIN_FUSCRIPT_RECORD");
  }
  // Puts an item on the timeline from frame 86400, one hour at 24 fps, for 24 frames. Without a
  // path the props are null, which stands for an item with no media such as a title. A higher
  // track covers the clip on track 2.
  void place(const std::optional<std::string>& path, int track, const std::string& name) {
    Json props = path ? Json{{"File Path", *path}} : Json(nullptr);
    bridge.control({{"cmd", "placeItem"}, {"type", "video"}, {"track", track}, {"start", 86400}, {"end", 86424},
                    {"name", name}, {"props", props}, {"srcStart", 0}});
  }
  Json fusion() { return bridge.control({{"cmd", "fusion"}}); }
  // Lists the command's leftovers by name prefix. The error code form of the iterator keeps a
  // missing directory from throwing, so it counts as no files.
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    auto dir = h.app().paths().private_temp();
    std::error_code ec;
    if (dir)
      for (const auto& e : std::filesystem::directory_iterator(*dir, ec))
        if (e.path().filename().string().starts_with("tavrin-camera-hud-")) out.push_back(e.path().string());
    return out;
  }
  // Returns a copy made under the lock, so the caller can index it freely.
  std::vector<std::pair<std::string, std::string>> phases() {
    std::lock_guard l(progress.m);
    return progress.seen;
  }
};

std::string message_of(const test_support::Answer& a) { return a.value.string_or("message").data(); }

}  // namespace

TEST(CameraHud, ApplyTextViewWritesTheHudIntoResolve) {
  Scene s;
  // The unknown name and the number among the keys are dropped; they do not make the call fail.
  auto a = s.h.call("apply_camera_hud", R"({"view":{"kind":"text"},"enabledKeys":["iso","timecode","nope",3,"model"]})");
  ASSERT_TRUE(a.ok) << a.json;
  auto r = Json::parse(a.json);
  EXPECT_EQ(r["clipName"], "A001_C002");
  EXPECT_EQ(r["applied"], true);
  // Only iso counts as a field: the model is a static text and the timecode has its own tool. The
  // three keyframes are 800, 1600 and 3200.
  EXPECT_EQ(r["fieldCount"], 1);
  EXPECT_EQ(r["keyframeCount"], 3);
  auto dump = s.fusion();
  ASSERT_EQ(dump.size(), 1u);
  const auto& tools = dump[0]["comps"][0]["tools"];
  ASSERT_TRUE(tools.contains("TavrinCameraHud"));
  EXPECT_EQ(tools["TavrinCameraHud"]["passThrough"], false);
  // The group must sit between the clip and the output; if either connection were missing, the HUD
  // would exist but not be seen.
  EXPECT_EQ(tools["TavrinCameraHud"]["inputs"]["Background"]["source"], "MediaIn1.Output");
  EXPECT_EQ(tools["MediaOut1"]["inputs"]["Input"]["source"], "TavrinCameraHud.Output");
  EXPECT_EQ(tools["TvHud_ISO"]["inputs"]["StyledText"]["keyframes"].size(), 3u);
  EXPECT_EQ(tools["TvHud_ISO"]["inputs"]["StyledText"]["keyframes"][1][1], "1600");
  // One hour at 24 fps, which is 86400 frames: the clip's timecode starts at 01:00:00:00.
  EXPECT_EQ(tools["TvHud_TCNode"]["inputs"]["StartOffset"]["value"], 3600 * 24);
  // The model name with quotes, brackets, a backslash and a line break reached the setting intact.
  EXPECT_EQ(tools["TvHud_Model"]["inputs"]["StyledText"]["value"], "V-RAPTOR \"X\" ]] \\ \n 8K");
  auto phases = s.phases();
  ASSERT_EQ(phases.size(), 4u);
  EXPECT_EQ(phases[0], Phase("querying", "读取当前片段…"));
  EXPECT_EQ(phases[1].first, "parsing");
  EXPECT_EQ(phases[2].first, "writing");
  EXPECT_EQ(phases[3], Phase("done", "完成"));
  EXPECT_TRUE(s.temp_files().empty());

  // A second apply replaces the first HUD.
  auto again = s.h.call("apply_camera_hud", R"({"view":{"kind":"text"},"enabledKeys":[]})");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(Json::parse(again.json)["keyframeCount"], 0);
  // An empty key list still succeeds, and the ISO tool of the first run must be gone rather than
  // left beside the new group.
  EXPECT_FALSE(s.fusion()[0]["comps"][0]["tools"].contains("TvHud_ISO"));
}

// Resolve installed in a folder whose name is not UTF-8: fuscript is started by its path's bytes.
TEST(CameraHud, FuscriptInAFolderWhoseNameIsNotUtf8) {
  Scene s;
  const auto program = s.h.root() / "Resolve \xE9" / "fuscript";
  test_support::write_forwarding_script(program, HUD_FUSCRIPT);
  ::setenv("TAVRIN_FUSCRIPT", program.c_str(), 1);
  auto a = s.h.call("apply_camera_hud", R"({"view":{"kind":"text"},"enabledKeys":["iso"]})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(Json::parse(a.json)["applied"], true);
  EXPECT_TRUE(s.fusion()[0]["comps"][0]["tools"].contains("TvHud_ISO"));
}

TEST(CameraHud, IconPresetLoadsTheTemplate) {
  Scene s;
  auto a = s.h.call("apply_camera_hud", R"({"view":{"kind":"preset","preset":"iconOsd"},"enabledKeys":["iso","model","timecode"]})");
  ASSERT_TRUE(a.ok) << a.json;
  auto dump = s.fusion();
  const auto& tools = dump[0]["comps"][0]["tools"];
  ASSERT_TRUE(tools.contains("TavrinCameraHud")) << dump.dump().substr(0, 2000);
  // The template's text carries the ISO prefix inside the value, unlike the text view, where the
  // keyframe is the bare number.
  EXPECT_EQ(tools["Sensitivity"]["inputs"]["StyledText"]["keyframes"][0][1], "ISO800");
  EXPECT_EQ(tools["ModelName"]["inputs"]["StyledText"]["value"], "V-RAPTOR \"X\" ]] \\ \n 8K");
  EXPECT_EQ(tools["Timecode"]["inputs"]["RecFrameRate"]["value"], 24);
  // Layers of the template are switched by these flags and not removed, so a disabled one is still
  // present with the value 0.
  EXPECT_EQ(tools["MultiMerge1"]["inputs"]["LayerEnabled3"]["value"], 1);
  EXPECT_EQ(tools["MultiMerge1"]["inputs"]["LayerEnabled1"]["value"], 0);
  EXPECT_TRUE(s.temp_files().empty());

  // A FIFO where the template's copy lives is replaced, not waited on.
  const auto copy = s.h.app().paths().cache / "resources" / "camera-hud" / "sony-icon-osd.setting";
  std::filesystem::remove(copy);
  ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer comes, and none ever does here, so code that
  // simply opened the copy would hang the test.
  auto again = s.h.call("apply_camera_hud", R"({"view":{"kind":"preset","preset":"iconOsd"},"enabledKeys":["iso"]})");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_TRUE(std::filesystem::is_regular_file(copy));
}

TEST(CameraHud, FuscriptOutcomes) {
  Scene s;
  // Cuts the wait for the hang case to one second; the same number appears in its expected
  // message.
  ASSERT_TRUE(s.h.app().settings().set(resolve::camera_hud::kFuscriptTimeoutKey, common::json::Value(std::int64_t{1})));
  struct Case {
    const char* mode;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"error", "fuscript 退出码 0。stdout=ERROR: AddSetting failed\n stderr="},
           {"exit", "fuscript 退出码 3。stdout=partial output\n stderr=boom\n"},
           {"kill", "fuscript 被信号 9 SIGKILL（被强杀，多为内存不足 OOM） 杀死。stdout= stderr="},
           {"usr1", "fuscript 被信号 10 SIGUSR1 杀死。stdout= stderr="},
           {"hang", "fuscript 超时（1 秒）。stdout= stderr="}}) {
    SCOPED_TRACE(c.mode);
    ::setenv("TAVRIN_FUSCRIPT_MODE", c.mode, 1);
    auto a = s.h.call("apply_camera_hud", R"({"view":{"kind":"text"},"enabledKeys":["iso"]})");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(message_of(a), c.message);
    // The script file must be removed on failure too, including when the process was killed or
    // timed out.
    EXPECT_TRUE(s.temp_files().empty());
  }
  ::unsetenv("TAVRIN_FUSCRIPT_MODE");
  ::unsetenv("TAVRIN_FUSCRIPT");
  // With the variable gone the command picks the program itself, so this expects that none can be
  // started where the test runs.
  auto spawn = s.h.call("apply_camera_hud", R"({"view":{"kind":"text"},"enabledKeys":["iso"]})");
  ASSERT_FALSE(spawn.ok);
  EXPECT_TRUE(message_of(spawn).starts_with("Failed to spawn fuscript: ")) << spawn.json;
  EXPECT_TRUE(s.temp_files().empty());
}

TEST(CameraHud, ClipsThatCannotCarryAHud) {
  Scene s;
  // Track 3 lies above the scene's RED clip, so the title becomes the current item even though a
  // usable clip is below it.
  s.place(std::nullopt, 3, "Title");
  auto title = s.h.call("probe_camera_hud");
  ASSERT_FALSE(title.ok);
  EXPECT_EQ(message_of(title),
            "当前片段不是相机素材（可能是标题、生成器、调整片段或转场）。请把播放头移到要加 HUD 的视频素材上再试。");

  // A clip without per-frame records: nothing is run.
  Scene u;
  auto f = w::native_file(w::ClipSpec{});
  f.rii_type = 0;
  w::write_file(u.h.root() / "NOINDEX.R3D", f);
  u.place((u.h.root() / "NOINDEX.R3D").string(), 3, "plain");
  auto a = u.h.call("apply_camera_hud", R"({"view":{"kind":"text"},"enabledKeys":["iso"]})");
  ASSERT_TRUE(a.ok) << a.json;
  // A clip that cannot carry a HUD is an ordinary answer with applied false, not an error.
  EXPECT_EQ(Json::parse(a.json), Json::parse(R"({"clipName":"plain","keyframeCount":0,"fieldCount":0,"applied":false})"));
  EXPECT_FALSE(std::filesystem::exists(u.recorded));
  EXPECT_EQ(u.phases().back(), Phase("done", "该片段不支持"));
}

TEST(CameraHud, AFilePathCutByANulIsNotReadAsTheFileBeforeIt) {
  Scene s;
  // The text before the NUL is the path of a valid clip, so a call that stops at the NUL would
  // read it and succeed. The one-character string is needed because appending a "\0" literal would
  // add nothing.
  s.place(s.clip.string() + std::string(1, '\0') + "/x.R3D", 3, "cut");
  auto a = s.h.call("apply_camera_hud", R"({"view":{"kind":"text"},"enabledKeys":["iso"]})");
  ASSERT_FALSE(a.ok) << a.json;
  EXPECT_EQ(message_of(a), "元数据解析错误: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(s.recorded));
}

TEST(CameraHud, ProbeOffersElementsWithSamples) {
  Scene s;
  auto a = s.h.call("probe_camera_hud");
  ASSERT_TRUE(a.ok) << a.json;
  auto p = Json::parse(a.json);
  EXPECT_EQ(p["supported"], true);
  EXPECT_EQ(p["presets"], Json::array());
  // Elements come in a fixed order with the model first and the timecode last, while iso is
  // searched for by key. Its sample of 800 is the value in the clip's first frames.
  EXPECT_EQ(p["elements"][0]["key"], "model");
  bool iso = false;
  for (const auto& e : p["elements"]) iso = iso || (e["key"] == "iso" && e["sampleValue"] == "800");
  EXPECT_TRUE(iso);
  EXPECT_EQ(p["elements"].back()["key"], "timecode");
  EXPECT_EQ(p["elements"].back()["sampleValue"], "01:00:00:00");
}

TEST(CameraHud, BridgeDown) {
  ::setenv("TAVRIN_BRIDGE_SOCKET", "/nonexistent/tavrin-bridge.sock", 1);
  // Built after the socket variable is set and without a fake bridge, so nothing can answer. Each
  // command reports the lost connection in its own words.
  test_support::AppHarness h;
  resolve::camera_hud::register_camera_hud_commands(h.commands());
  auto a = h.call("probe_camera_hud");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(message_of(a), "达芬奇 Resolve Bridge 未连接。");
  auto m = h.call("rcm_color_space_match");
  ASSERT_FALSE(m.ok);
  EXPECT_EQ(message_of(m), "DaVinci Resolve 未运行");
  ::unsetenv("TAVRIN_BRIDGE_SOCKET");
}

TEST(FrameView, SectionsAndSampling) {
  test_support::AppHarness h;
  resolve::camera_hud::register_camera_hud_commands(h.commands());
  w::ClipSpec spec;
  spec.frames = 5;
  w::write_file(h.root() / "A.R3D", w::native_file(spec));
  // Frames count from zero, so 4 is the last of the five.
  auto a = h.call("get_media_metadata_frame_view", "{\"filePath\":\"" + (h.root() / "A.R3D").string() + "\",\"frame\":4}");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = Json::parse(a.json);
  EXPECT_FALSE(v["sections"].empty());
  EXPECT_EQ(v["sampling"]["source"], "r3d");
  test_support::write_file(h.root() / "plain.txt", "x");
  // A file with no timed metadata gives an empty view with source "none" rather than an error.
  auto none = h.call("get_media_metadata_frame_view", "{\"filePath\":\"" + (h.root() / "plain.txt").string() + "\",\"frame\":0}");
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(Json::parse(none.json), Json::parse(R"({"sections":[],"sampling":{"source":"none","frameCount":null,"frameRate":null}})"));
  // A NUL inside the path would have the system open the R3D file in front of it.
  auto cut = h.call("get_media_metadata_frame_view",
                    "{\"filePath\":\"" + (h.root() / "A.R3D").string() + "\\u0000/x.r3d\",\"frame\":4}");
  // The doubled backslash leaves a JSON escape in the request, which becomes a real NUL only when
  // the command parses it. The call must fail and name the NUL, not show frames of A.R3D.
  ASSERT_FALSE(cut.ok) << cut.json;
  EXPECT_NE(cut.json.find("NUL"), std::string::npos) << cut.json;
}
