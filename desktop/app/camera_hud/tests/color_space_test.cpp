// Colour-space matching: the table, and the command over a media pool of ffmpeg-made clips in the
// in-memory Resolve.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_bridge/fake_bridge.hpp"
#include "tavrin/camera_hud/color_space.hpp"
#include "tavrin/camera_hud/commands.hpp"
#include "test_support/app_harness.hpp"

using namespace tavrin_app_lib::resolve;
using fake_bridge::Json;

TEST(ColorSpace, Table) {
  struct Case {
    std::optional<std::string> gamma, gamut, want;
  };
  // The rows pin the rules: names match in any letter case, S-Log3 with an unknown gamut falls
  // back to S-Gamut3, HLG needs no gamut, Canon Log2 with bt.709 has no match, and a gamut without
  // a gamma gives nothing.
  for (const auto& c : std::vector<Case>{
           {"HLG", "BT.2020", "Rec.2100 HLG"},
           {"S-Log3", "S-Gamut3.Cine", "S-Gamut3.Cine/S-Log3"},
           {"S-Log3", "S-Gamut3", "S-Gamut3/S-Log3"},
           {"S-Log3", "Something", "S-Gamut3/S-Log3"},
           {"clog2", "cinema", "Canon Cinema Gamut/Canon Log2"},
           {"clog2", "bt.709", std::nullopt},
           {std::nullopt, "BT.2020", std::nullopt},
           {"hlg", std::nullopt, "Rec.2100 HLG"},
           {"V-Log", "V-Gamut", "Panasonic V-Gamut/V-Log"},
       }) {
    EXPECT_EQ(color_space::find_input_color_space(c.gamma, c.gamut), c.want)
        << c.gamma.value_or("-") << " / " << c.gamut.value_or("-");
  }
}

// Calls the command repeatedly on one pool that grows in between. Results are compared by index,
// so the order in which clips are added matters.
TEST(ColorSpace, MatchesTheMediaPool) {
  fake_bridge::FakeBridge bridge;
  test_support::AppHarness h;
  camera_hud::register_camera_hud_commands(h.commands());
  auto dir = h.root();
  // The name is shell-quoted but args goes in raw. The assertion leaves only this lambda, so after
  // a failed ffmpeg run the test body still continues.
  auto make = [&](const std::string& name, const std::string& args) {
    auto r = test_support::run_shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x36:rate=25 -frames:v 2 " + args +
                                     " -y " + test_support::shell_quote((dir / name).string()) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  };
  // HLG as a recorder notes it for the gamma reader (Atomos keys), besides the stream's own colour tags.
  make("hlg.mp4", "-c:v libx264 -pix_fmt yuv420p10le -color_trc arib-std-b67 -color_primaries bt2020 -colorspace bt2020nc "
                  "-movflags use_metadata_tags -metadata com.atomos.hdr.gamma=HLG -metadata com.atomos.hdr.gamut=BT.2020");
  // No transfer or gamut is given here, which is what leads to noColorSpaceInfo below.
  make("plain.mp4", "-c:v libx264 -pix_fmt yuv420p");
  make("clip.mxf", "-c:v mpeg2video");
  auto add = [&](const std::string& name, const std::string& path, const std::string& codec) {
    bridge.control({{"cmd", "addClip"}, {"name", name}, {"path", Json::array({"Day 1"})},
                    {"props", {{"Clip Name", name}, {"File Path", path}, {"Video Codec", codec}}}});
  };
  add("hlg", (dir / "hlg.mp4").string(), "H.264 High 10");
  add("plain", (dir / "plain.mp4").string(), "H.264");
  add("mxf", (dir / "clip.mxf").string(), "MPEG2");
  // The test never creates this file, yet the clip is reported as noProcessingNeeded and not as a
  // read error: it is settled without its contents.
  add("red", "/media/A001.R3D", "RED");
  // An item with neither path nor codec is left out of the count, which is why five clips give a
  // total of 4.
  add("audio only", "", "");
  // The command works only under colour management, so the mode has to be set before the first
  // call.
  bridge.setting("colorScienceMode", "davinciYRGBColorManagedv2");

  auto first = h.call("rcm_color_space_match");
  ASSERT_TRUE(first.ok) << first.json;
  auto s = Json::parse(first.json);
  EXPECT_EQ(s["total"], 4);
  EXPECT_EQ(s["matched"], 1);
  EXPECT_EQ(s["skipped"], 3);
  EXPECT_EQ(s["failed"], 0) << s.dump();
  EXPECT_EQ(s["skippedItems"], Json::parse(R"([{"clipName":"plain","reason":"noColorSpaceInfo"},
      {"clipName":"mxf","reason":"noProcessingNeeded"},{"clipName":"red","reason":"noProcessingNeeded"}])"));
  // Reads the property back from the pool, to show that the match was written and not just
  // counted; index 0 is the clip added first.
  auto props = bridge.control({{"cmd", "clipProps"}});
  EXPECT_EQ(props[0]["Input Color Space"], "Rec.2100 HLG");

  // The property written by the first run now makes the same clip a skipped one, and it takes the
  // first place in the list.
  auto second = h.call("rcm_color_space_match");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(Json::parse(second.json)["skippedItems"][0], Json::parse(R"({"clipName":"hlg","reason":"alreadySet"})"));

  // Neither file exists. The first has an extension and fails on reading, while the second is
  // refused for lacking one; both are listed as failed items without stopping the run.
  add("offline", (dir / "gone.mp4").string(), "H.264");
  add("no extension", (dir / "noext").string(), "H.264");
  auto third = Json::parse(h.call("rcm_color_space_match").json);
  ASSERT_EQ(third["failedItems"].size(), 2u) << third.dump();
  EXPECT_TRUE(third["failedItems"][0]["reason"].get<std::string>().starts_with("Read error: ")) << third.dump();
  EXPECT_EQ(third["failedItems"][1]["reason"], "Read error: No file extension");

  // Another colour science mode refuses the command as a whole, with a message and no per-clip
  // lists.
  bridge.setting("colorScienceMode", "acescct");
  auto aces = h.call("rcm_color_space_match");
  ASSERT_FALSE(aces.ok);
  EXPECT_EQ(aces.value.string_or("message"), "请先在「项目设置 → 色彩管理」中启用 RCM");
}
