// The texts the HUD is written with: the Fusion setting and the two scripts, against golden copies
// (UPDATE_GOLDEN=1 rewrites them), their layout numbers, the quoting of hostile texts, and that LuaJIT
// reads them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "media_metadata/present/model.hpp"
#include "tavrin/camera_hud/data.hpp"
#include "tavrin/camera_hud/generate.hpp"
#include "test_support/support.hpp"

using namespace tavrin_app_lib::resolve::camera_hud;
using namespace tavrin_app_lib::resolve::camera_hud::data;
namespace model = media_metadata::present::model;

namespace {

std::filesystem::path golden(const std::string& name) { return std::filesystem::path(HUD_GOLDEN_DIR) / name; }

// When UPDATE_GOLDEN is set in the environment, whatever its value, the copy is rewritten and the
// function returns before comparing, so such a run proves nothing about the text. Binary mode
// writes the bytes unchanged, which the exact comparison in a normal run depends on.
void check_golden(const std::string& name, const std::string& text) {
  if (std::getenv("UPDATE_GOLDEN")) {
    std::ofstream(golden(name), std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(test_support::read_file(golden(name)), text) << name << " differs from its golden copy";
}

// Takes the frame before the optional value, unlike the struct's own order, so that most keyframes
// can be written with a text and a frame alone.
HudKeyframe kf(std::string text, std::uint32_t frame, std::optional<model::FieldValue> v = std::nullopt) {
  return {std::move(text), std::move(v), frame};
}

// The shared input of the golden and script tests. Changing a value here changes the golden copies
// and the literal fragments that the tests search for. The fields cover plain texts as well as
// values that carry a semantic name, sometimes with an empty text.
CameraHudData sample() {
  CameraHudData d;
  d.fields = {
      {{kf("1/50", 0), kf("1/100", 12)}, HudFieldKey::Shutter},
      {{kf("800", 0), kf("1600", 30)}, HudFieldKey::Iso},
      {{kf("", 0, model::FieldValue::semantic("shutterPriority")), kf("", 5, model::FieldValue::semantic("manual")),
        kf("", 9, model::FieldValue::semantic("program"))},
       HudFieldKey::ExposureMode},
      {{kf("afSpot", 0, model::FieldValue::semantic("afSpot"))}, HudFieldKey::FocusArea},
      {{kf("daylight", 0), kf("sunLight", 3)}, HudFieldKey::WbPreset},
      {{kf("2024-03-05 10:00:00", 0)}, HudFieldKey::RecordingTime},
      {{kf("S-Log3/S-Gamut3.Cine", 0)}, HudFieldKey::Gamma},
  };
  // Copies the keyframes of the last field, so Gamma has to stay at the end of the list above.
  d.gamma_keyframes = d.fields.back().keyframes;
  d.static_texts = {{"ILME-FX6", 0}, {"4K 25p", 1}, {"S-Log3/S-Gamut3.Cine", 2}};
  d.recording_time = RecordingTimeSource(RecordingClock{1700000000.25, 25});
  // At 25 fps this is 3600 * 25 + 22, one hour and 22 frames, which gives the icon script both a
  // seconds part and a frame part to write.
  d.timecode_start_frame = 90022;
  d.fps = 25;
  d.record_mode = "S&Q";
  d.capture_fps = "120p";
  d.bitrate = "200 Mbps";
  d.format_and_frame_rate = "XAVC S-I 4K 25p";
  d.profile = "4:2:2 10";
  d.focus_area = "afSpot";
  d.supported = true;
  d.show_timecode = true;
  return d;
}

// The sequence decides the row of each element. It leaves out ExposureMode, FocusArea and WbPreset
// although sample() has them; those are checked through the icon script, which takes no order.
std::vector<HudElementKey> order() {
  return {HudElementKey::Timecode, HudElementKey::Model, HudElementKey::Format, HudElementKey::Shutter,
          HudElementKey::Iso,      HudElementKey::Gamma, HudElementKey::RecordingTime, HudElementKey::ColorSpace};
}

// LuaJIT reads `text` (a script, or with `as_table` a setting file).
bool luajit_reads(const std::string& text, bool as_table) {
  test_support::TempDir dir;
  auto path = dir / "t.lua";
  test_support::write_file(path, text);
  // loadstring and loadfile compile the text without running it, so Resolve objects such as comp
  // need not exist. A setting file is a bare table expression and not a chunk, hence the "return "
  // put in front of it. assert turns a syntax error into a non-zero exit status.
  std::string code = as_table ? "assert(loadstring('return '..io.open(arg[1]):read('*a')))" : "assert(loadfile(arg[1]))";
  // The path is handed over by assigning the arg table inside the -e code. Standard error is
  // folded into the output, so a failed expectation shows LuaJIT's own message.
  auto r = test_support::run_shell("luajit -e " + test_support::shell_quote("arg={[1]=" + std::string("'") + path.string() +
                                                                             "'} " + code) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0;
}

}  // namespace

TEST(HudSetting, SixteenByNineGolden) {
  auto text = setting::generate_setting(sample(), order(), 1920.0 / 1080.0);
  check_golden("text-16x9.setting", text);
  // The second row: 0.92 for the first, less one row height of 0.052 * 16 / 9 = 0.09244.
  EXPECT_NE(text.find("Center = Input { Value = { 0.03, 0.8275555555555556 }, },"), std::string::npos);
  EXPECT_NE(text.find("Name = \"Rec Time\","), std::string::npos);
  EXPECT_TRUE(luajit_reads(text, true));
}

// Lays out one element for each field key plus three static ones, 25 in all, enough to overflow
// both columns of a 16:9 picture but not the left column of a portrait one.
TEST(HudSetting, LayoutColumnsAndEmptyCases) {
  CameraHudData d;
  std::vector<HudElementKey> keys;
  // The same number is cast to both enums, so this relies on the element keys starting with the
  // field keys in the same sequence.
  for (std::size_t k = 0; k < kFieldCount; ++k) {
    d.fields.push_back({{kf("v", 0)}, static_cast<HudFieldKey>(k)});
    keys.push_back(static_cast<HudElementKey>(k));
  }
  d.static_texts = {{"M", 0}, {"F", 1}, {"C", 2}};
  for (auto k : {HudElementKey::Model, HudElementKey::Format, HudElementKey::ColorSpace}) keys.push_back(k);
  auto text = setting::generate_setting(d, keys, 16.0 / 9.0);
  // Ten rows a column: the tenth element is the last of the left column, the eleventh starts the right one.
  EXPECT_NE(text.find("Center = Input { Value = { 0.03, 0.08799999999999997 }, },"), std::string::npos);
  EXPECT_NE(text.find("Center = Input { Value = { 0.97, 0.92 }, },"), std::string::npos);
  // Elements beyond the two full columns return to the left edge with y below 0. These two
  // positions are one 16:9 row height apart: -0.05 - 0.09244 = -0.14244.
  EXPECT_NE(text.find("Center = Input { Value = { 0.03, -0.05 }, },"), std::string::npos);
  EXPECT_NE(text.find("Center = Input { Value = { 0.03, -0.14244444444444446 }, },"), std::string::npos);
  // A portrait timeline: h = 0.02925, 30 rows.
  auto portrait = setting::generate_setting(d, keys, 0.5625);
  std::size_t left = 0;
  // Counts elements by the x part of their position. Each search resumes one character after the
  // previous hit, so no hit is counted twice.
  for (std::size_t at = 0; (at = portrait.find("Value = { 0.03, ", at)) != std::string::npos; ++at) ++left;
  EXPECT_EQ(left, keys.size());  // 25 elements fit the 30 rows of the left column
  EXPECT_EQ(portrait.find("Value = { 0.97, "), std::string::npos);

  // Without data or keys, neither the layer list nor the timecode offset may be written at all,
  // not even as an empty entry.
  CameraHudData none;
  auto empty = setting::generate_setting(none, {}, 16.0 / 9.0);
  EXPECT_EQ(empty.find("LayerOrder"), std::string::npos);
  EXPECT_EQ(empty.find("TCStartOffset"), std::string::npos);
  none.show_timecode = true;
  // Model is asked for but has no static text, so it gets no tool and the layer list names the
  // timecode alone.
  auto tc = setting::generate_setting(none, {HudElementKey::Timecode, HudElementKey::Model}, 16.0 / 9.0);
  EXPECT_NE(tc.find("LayerOrder = Input { Value = ScriptVal { { [0] = 1 } }, },"), std::string::npos);
  EXPECT_EQ(tc.find("TvHud_Model"), std::string::npos);
  EXPECT_TRUE(luajit_reads(tc, true));
}

TEST(HudScripts, TextAndIconGolden) {
  auto d = sample();
  auto text = lua::generate_hud_lua("/tmp/tavrin-1000/hud.setting", d);
  check_golden("text.lua", text);
  EXPECT_TRUE(text.ends_with("print(\"SUCCESS: \"..count)"));
  // The clock counts from the start of the recording: at frame rs + 50 the expression adds 50 / 25
  // = 2 seconds to 1700000000.25. The "!" makes os.date format the time as UTC, independent of the
  // machine's time zone.
  EXPECT_NE(text.find("SetExpression(\"os.date('!%Y-%m-%d %H:%M:%S', 1700000000.25 + (time - \"..rs..\")/25)\") end; "),
            std::string::npos);
  EXPECT_TRUE(luajit_reads(text, false));
  auto icon = lua::generate_icon_hud_lua("/tmp/tavrin-1000/icon.setting", d);
  check_golden("icon.lua", icon);
  // The start frame 90022 is split at 25 fps into 3600 whole seconds and the remaining 22 frames.
  EXPECT_NE(icon.find("comp.Timecode.FirstFrameTimeInSec = 3600; comp.Timecode.FirstFrameFrameNum = 22; comp.Timecode.RecFrameRate = 25; "),
            std::string::npos);
  // These keyframes have empty texts, so the letters come from their semantic values:
  // shutterPriority gives "S" at frame 0, manual "M" at 5, and program an empty text at 9.
  EXPECT_NE(icon.find("comp.ExposureMode.StyledText[rs+0] = \"S\"; count=count+1; comp.ExposureMode.StyledText[rs+5] = \"M\"; "
                      "count=count+1; comp.ExposureMode.StyledText[rs+9] = \"\";"),
            std::string::npos);
  // The white balance texts become selector numbers, written as strings: daylight is "7" and
  // sunLight is "1".
  EXPECT_NE(icon.find("comp.WBTransform.WBSelector[rs+0] = \"7\"; count=count+1; comp.WBTransform.WBSelector[rs+3] = \"1\";"),
            std::string::npos);
  EXPECT_NE(icon.find("FocusAreaSelector\", \"3\"); end; if comp.MultiMerge1 then comp.MultiMerge1:SetInput(\"LayerEnabled20\", 1)"),
            std::string::npos);
  EXPECT_TRUE(luajit_reads(icon, false));

  // A focus area of "mf" writes no selector and switches layer 20 off; no fields still closes the script.
  d.focus_area = "mf";
  d.fields.clear();
  // sample() made this a separate copy, so clearing the fields does not empty it.
  d.gamma_keyframes.clear();
  d.static_texts.clear();
  d.recording_time.reset();
  icon = lua::generate_icon_hud_lua("/x", d);
  EXPECT_EQ(icon.find("FocusAreaSelector\", "), std::string::npos);
  EXPECT_NE(icon.find("SetInput(\"LayerEnabled20\", 0)"), std::string::npos);
  text = lua::generate_hud_lua("/x", d);
  // show_timecode is still set, so the timecode offset is written even with every field gone.
  EXPECT_NE(text.find("SetInput(\"StartOffset\", 90022 - rs)"), std::string::npos);
  EXPECT_EQ(text.find("BezierSpline"), std::string::npos);
  EXPECT_EQ(lua::number(25), "25");
  // A double is written with enough digits to read back as the same value, while a whole number
  // gets no decimal point.
  EXPECT_EQ(lua::number(0.1 + 0.2), "0.30000000000000004");
}

TEST(HudScripts, HostileTextsAreQuoted) {
  // Each part could end or break a Lua string in its own way: the quote closes a quoted string,
  // "]]" closes a long bracket, the backslash starts an escape, and a raw newline is not allowed
  // inside quotes.
  const std::string nasty = "A\"B]]C\\D\nE";
  auto d = sample();
  d.static_texts[0].text = nasty;
  d.fields[0].keyframes[0].text = nasty;
  auto setting = setting::generate_setting(d, order(), 16.0 / 9.0);
  auto text = lua::generate_hud_lua(nasty, d);
  auto icon = lua::generate_icon_hud_lua(nasty, d);
  // The raw text must not survive in any output. That LuaJIT can still read the results, checked
  // below, shows that the quoting is also well formed.
  for (const auto* t : {&setting, &text, &icon}) EXPECT_EQ(t->find(nasty), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // a script is one line
  EXPECT_EQ(icon.find('\n'), std::string::npos);
  EXPECT_TRUE(luajit_reads(setting, true));
  EXPECT_TRUE(luajit_reads(text, false));
  EXPECT_TRUE(luajit_reads(icon, false));
}
