// The Lua scripts that fuscript runs inside Resolve to put the HUD over the clip under the playhead.
#include <cmath>

#include "media_metadata/present/present.hpp"
#include "resolve_client/textplus.hpp"
#include "tavrin/camera_hud/generate.hpp"

namespace tavrin_app_lib::resolve::camera_hud::lua {

using namespace data;
using resolve_client::lua::lua_string_literal;
namespace model = media_metadata::present::model;

std::string number(double v) { return media_metadata::present::format::shortest(v); }

namespace {

// Collects the statements into one string with spaces between them and adds no line breaks, so a
// Lua `--` comment in a statement would swallow what follows it.
class Script {
 public:
  // One statement and the blank that follows it.
  void add(std::string_view s) {
    out_ += s;
    out_ += ' ';
  }
  // Moves the text out, so it is the last call on a script. It relies on the `hud`, `_origPage`
  // and `count` locals that `prelude` declares.
  std::string finish() {
    // Ends the pass-through that `prelude` switched on, now that the inputs are written.
    add("hud:SetAttrs({TOOLB_PassThrough=false});");
    add("resolve:OpenPage(_origPage or \"edit\");");
    out_ += "print(\"SUCCESS: \"..count)";
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Opens the Fusion page, finds or creates the clip's composition, and loads the setting at `path`
// in place of an earlier HUD. Must come first: the later blocks use its locals `comp`, `rs` and
// `count`. Each failed lookup prints an ERROR line and returns, so the SUCCESS line from `finish`
// is not reached.
void prelude(Script& s, const std::string& path) {
  // The page switch is polled up to 50 times with 0.1 s waits, about five seconds, then given
  // another 0.8 s. The old HUD is deleted before loading; otherwise the `FindTool` check after
  // loading could find it and take it for the new one.
  for (const char* line : {
           "local resolve=Resolve();",
           "local _origPage=resolve:GetCurrentPage();",
           "resolve:OpenPage(\"fusion\");",
           "local function _nap(sec) local e=os.clock()+sec; repeat until os.clock()>=e end;",
           "for _i=1,50 do if resolve:GetCurrentPage()==\"fusion\" then break end _nap(0.1) end;",
           "_nap(0.8);",
           "local pm=resolve:GetProjectManager();",
           "local project=pm:GetCurrentProject();",
           "local timeline=project:GetCurrentTimeline();",
           "if not timeline then print(\"ERROR: no timeline\"); return end;",
           "local item=timeline:GetCurrentVideoItem();",
           "if not item then print(\"ERROR: no current video item\"); return end;",
           "local comp;",
           "if item:GetFusionCompCount()==0 then comp=item:AddFusionComp() else comp=item:GetFusionCompByIndex(1) end;",
           "if not comp then print(\"ERROR: no comp\"); return end;",
           "local old=comp:FindTool(\"TavrinCameraHud\");",
           "if old then old:Delete() end;",
           "local mediaIn=comp:FindToolByID(\"MediaIn\");",
           "if not mediaIn then print(\"ERROR: no MediaIn\"); return end;",
           "comp:SetActiveTool(mediaIn);",
           "local hud=nil;",
       })
    s.add(line);
  // Success is judged by whether the tool can be found, not by what `DoAction` returns. Up to six
  // tries are made, 0.3 s apart, ending at the first that finds it.
  s.add("for _i=1,6 do comp:DoAction(\"AddSetting\", {filename = " + lua_string_literal(path) +
        "}); hud=comp:FindTool(\"TavrinCameraHud\"); if hud then break end _nap(0.3) end;");
  // The HUD is wired between MediaIn and MediaOut under `pcall`, so an error there is printed as a
  // diagnostic and the script goes on. `rs` holds the composition's render start, the origin for
  // keyframe frames, and `count` begins at zero here.
  for (const char* line : {
           "if not hud then print(\"ERROR: AddSetting failed\"); return end;",
           "local function _reconnect() local mediaOut=comp:FindToolByID(\"MediaOut\"); local miOut=mediaIn:FindMainOutput(1); "
           "local gin=hud:FindMainInput(1); local gout=hud:FindMainOutput(1); local moIn=mediaOut and "
           "mediaOut:FindMainInput(1) or nil; local a,b=false,false; if gin and miOut then gin:ConnectTo(miOut); a=true end; "
           "if moIn and gout then moIn:ConnectTo(gout); b=true end; return \"mediaOut=\"..tostring(mediaOut~=nil)..\" "
           "gin=\"..tostring(gin~=nil)..\" gout=\"..tostring(gout~=nil)..\" moIn=\"..tostring(moIn~=nil)..\" "
           "connIn=\"..tostring(a)..\" connOut=\"..tostring(b) end;",
           "local _rok,_rmsg=pcall(_reconnect);",
           "print(\"HUDDIAG reconnect ok=\"..tostring(_rok)..\" \"..tostring(_rmsg));",
           "hud:SetAttrs({TOOLB_PassThrough=true});",
           "local rs=comp:GetAttrs(\"COMPN_RenderStart\");",
           "comp.CurrentTime = rs;",
           "local count=0;",
       })
    s.add(line);
}

// Keyframes of a text tool; `text_of` gives the value written for each keyframe.
template <class TextOf>
void keyframe_block(Script& s, const std::string& tool, const std::vector<HudKeyframe>& kfs, TextOf text_of) {
  // The input needs a spline before values can be stored by frame. The surrounding `if` lets a
  // template without this tool pass, adding nothing to `count`.
  s.add("if comp." + tool + " then comp." + tool + ".StyledText = comp:BezierSpline();");
  // Frames are relative to the clip, so a keyframe at 12 is written to `rs+12`. The text goes
  // through `lua_string_literal` because it may hold characters that would end the Lua string.
  for (const auto& k : kfs)
    s.add("comp." + tool + ".StyledText[rs+" + std::to_string(k.frame) + "] = " + lua_string_literal(text_of(k)) +
          "; count=count+1;");
  s.add("end;");
}
void keyframe_block(Script& s, const std::string& tool, const std::vector<HudKeyframe>& kfs) {
  keyframe_block(s, tool, kfs, [](const HudKeyframe& k) { return k.text; });
}

// Keyframes of a selector input; the values are digits written as they are.
template <class ValueOf>
void selector_block(Script& s, const std::string& path, const std::vector<HudKeyframe>& kfs, ValueOf value_of) {
  // The guard tests the tool alone, the part before the dot: for "WBTransform.WBSelector" it
  // checks `comp.WBTransform`.
  s.add("if comp." + path.substr(0, path.find('.')) + " then comp." + path + " = comp:BezierSpline();");
  // No escaping is done here, so `value_of` must return text without quotes or backslashes, as the
  // glyph functions do.
  for (const auto& k : kfs)
    s.add("comp." + path + "[rs+" + std::to_string(k.frame) + "] = \"" + value_of(k) + "\"; count=count+1;");
  s.add("end;");
}

// The recording time is either a clock, written as one expression that Fusion evaluates at each
// frame, or a list of keyframes. Without one, nothing is written. `with_timestamp` also sets the
// tool's `Timestamp` input, which the icon template's caller asks for.
void recording_time_block(Script& s, const std::string& tool, const CameraHudData& data, bool with_timestamp) {
  if (!data.recording_time) return;
  if (with_timestamp) s.add("if comp." + tool + " then comp." + tool + ".Timestamp = \"1\"; end;");
  if (const auto* clock = std::get_if<RecordingClock>(&*data.recording_time)) {
    // The quotes around `rs` close and reopen the Lua string, so the render start is put in as a
    // number when the script runs, while `time` is left for Fusion. The '!' makes `os.date` use
    // UTC, keeping the machine's time zone out. With base 1000 and 25 frames per second, 50 frames
    // after the start gives 1002, shown as 1970-01-01 00:16:42.
    s.add("if comp." + tool + " then comp." + tool +
          ".StyledText:SetExpression(\"os.date('!%Y-%m-%d %H:%M:%S', " + number(clock->base) + " + (time - \"..rs..\")/" +
          number(clock->frames_per_second) + ")\") end;");
  } else {
    keyframe_block(s, tool, std::get<std::vector<HudKeyframe>>(*data.recording_time));
  }
}

// Gamma keyframes take precedence over the static text. Failing those, the first static text of
// kind 2 is used, and with neither the tool is left as the template has it.
void color_space_block(Script& s, const std::string& tool, const CameraHudData& data) {
  if (!data.gamma_keyframes.empty()) {
    keyframe_block(s, tool, data.gamma_keyframes);
    return;
  }
  for (const auto& t : data.static_texts)
    if (t.kind == 2) {
      s.add("if comp." + tool + " then comp." + tool + ".StyledText = " + lua_string_literal(t.text) + "; end;");
      return;
    }
}

// Returns an empty string when the keyframe has no value or one that is not an enumeration; the
// callers turn that into their fallback.
std::string enum_code(const HudKeyframe& k) {
  if (k.value)
    if (const auto* e = std::get_if<model::FieldValue::kSemanticEnum>(&*k.value)) return e->id.id;
  return {};
}

// Other modes give an empty text, which still gets its keyframe, so the letter of an earlier mode
// does not stay on.
std::string exposure_mode_letter(const HudKeyframe& k) {
  std::string code = enum_code(k);
  if (code == "manual") return "M";
  if (code == "shutterPriority") return "S";
  if (code == "aperturePriority") return "A";
  return "";
}

// "5" stands for anything unknown, the empty code included. The digits are selector values, and
// `generate_icon_hud_lua` also tests them, so the two must change together.
std::string focus_area_glyph(const std::string& code) {
  if (code == "afWhole") return "0";
  if (code == "afMulti") return "1";
  if (code == "afCenter") return "2";
  if (code == "afSpot") return "3";
  if (code == "mf") return "4";
  return "5";
}

// Names must match exactly, case included; anything else gives "7".
std::string wb_preset_glyph(const std::string& text) {
  static const std::pair<const char*, const char*> kGlyphs[] = {{"auto", "0"},         {"sunLight", "1"},
                                                               {"cloudy", "2"},       {"incandescent", "3"},
                                                               {"fluorescent", "4"},  {"other", "5"},
                                                               {"custom", "6"}};
  for (const auto& [name, glyph] : kGlyphs)
    if (text == name) return glyph;
  return "7";
}

// Compares against the ASCII whitespace characters directly, so the result does not depend on the
// locale and bytes of UTF-8 text are left alone.
std::string trim(std::string s) {
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && ws(s[b])) ++b;
  return s.substr(b);
}

// `what` must not be empty: an empty string is found at every pass and nothing is erased, so the
// loop would not end.
void erase_all(std::string& s, std::string_view what) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

}  // namespace

// Writes the text HUD, whose node names come straight from `hud_node_name`. Fields without a
// matching node in the template are skipped by the guards in the script.
std::string generate_hud_lua(const std::string& setting_path, const CameraHudData& data) {
  Script s;
  prelude(s, setting_path);
  // The offset subtracts `rs` because composition time starts at the render start, not at zero.
  s.add("if comp.TvHud_TCNode then comp.TvHud_TCNode:SetInput(\"StartOffset\", " +
        std::to_string(data.timecode_start_frame) + " - rs); comp.TvHud_TCNode:SetInput(\"FramesPerSecond\", " +
        std::to_string(data.fps) + "); end;");
  for (const auto& f : data.fields) {
    // `recording_time_block` below writes this node from `data.recording_time`, which may be a
    // clock and not keyframes.
    if (f.key == HudFieldKey::RecordingTime) continue;
    keyframe_block(s, hud_node_name(f.key), f.keyframes);
  }
  recording_time_block(s, "TvHud_RecTime", data, false);
  color_space_block(s, "TvHud_ColorSpace", data);
  return s.finish();
}

// Writes the icon HUD, where the template has its own tool names and pictures are shown by
// switching numbered layers of `MultiMerge1`. Single values come first, then the keyframes, then
// the layers that depend on which elements are present.
std::string generate_icon_hud_lua(const std::string& template_path, const CameraHudData& data) {
  Script s;
  prelude(s, template_path);
  // A clip under half a frame per second has no whole rate; 1 keeps the division defined.
  const std::int64_t fps = data.fps == 0 ? 1 : data.fps;
  // Splits the start into whole seconds and leftover frames: frame 3723 at 25 gives 148 seconds
  // and frame 23. The `if` opened here is closed by the next statement, so the two must stay
  // together.
  s.add("if comp.Timecode then comp.Timecode.FirstFrameTimeInSec = " + std::to_string(data.timecode_start_frame / fps) +
        "; comp.Timecode.FirstFrameFrameNum = " + std::to_string(data.timecode_start_frame % fps) +
        "; comp.Timecode.RecFrameRate = " + std::to_string(fps) + ";");
  // Continuing that example, three frames after the start the seconds are 148 + 26 / 25 = 149.04
  // and the frame is 26 % 25 = 1, shown as 00:02:29:01.
  s.add("comp.Timecode.StyledText:SetExpression(\"os.date('!%X', FirstFrameTimeInSec + (FirstFrameFrameNum + time - "
        "\"..rs..\") / RecFrameRate)..':'..string.format('%02d', (FirstFrameFrameNum + time - \"..rs..\") % "
        "RecFrameRate)\"); end;");
  for (const auto& t : data.static_texts)
    if (t.kind == 0) {
      s.add("if comp.ModelName then comp.ModelName.StyledText = " + lua_string_literal(t.text) + "; end;");
      break;
    }
  if (data.format_and_frame_rate)
    s.add("if comp.FileFormatAndFrameRate then comp.FileFormatAndFrameRate.StyledText = " +
          lua_string_literal(*data.format_and_frame_rate) + "; end;");
  if (data.profile)
    s.add("if comp.Profile then comp.Profile.StyledText = " + lua_string_literal(*data.profile) + "; end;");
  // Tested on the optional first, so a missing record mode counts as not S&Q. The result picks the
  // mode, the capture rate text and layers 18 and 19.
  const bool sq = data.record_mode && *data.record_mode == "S&Q";
  if (data.record_mode)
    s.add(std::string("if comp.RecordModeTransform then comp.RecordModeTransform.RecordMode = ") + (sq ? "1" : "0") +
          "; end;");
  s.add(std::string("if comp.ProxyIconTx then comp.ProxyIconTx.ProxyOn = ") + (data.proxy_on ? "1" : "0") + "; end;");
  if (data.bitrate) {
    // The unit is taken out and the leftover blanks trimmed: "100 Mbps" becomes "100". This works
    // on a copy, as `data` is const.
    std::string b = *data.bitrate;
    erase_all(b, "Mbps");
    erase_all(b, "mbps");
    s.add("if comp.BitrateText then comp.BitrateText.StyledText = " + lua_string_literal(trim(b)) + "; end;");
  }
  if (sq && data.capture_fps) {
    std::string c;
    // Each 'p' is replaced, so "120p" is shown as "120fps".
    for (char ch : *data.capture_fps) c += ch == 'p' ? std::string("fps") : std::string(1, ch);
    s.add("if comp.CaptureFramerate then comp.CaptureFramerate.StyledText = " + lua_string_literal(c) + "; end;");
  }
  // Layers 18 and 19 are alternatives: exactly one is switched on.
  s.add(std::string("if comp.MultiMerge1 then comp.MultiMerge1:SetInput(\"LayerEnabled18\", ") + (sq ? "1" : "0") +
        "); comp.MultiMerge1:SetInput(\"LayerEnabled19\", " + (sq ? "0" : "1") + "); end;");
  bool area = false;
  if (data.focus_area) {
    std::string glyph = focus_area_glyph(*data.focus_area);
    // Only the first four glyphs switch layer 20 on; for manual focus or an unknown area it is
    // turned off and the selector is not set here.
    if (glyph == "0" || glyph == "1" || glyph == "2" || glyph == "3") {
      s.add("if comp.FocusAreaTransform then comp.FocusAreaTransform:SetInput(\"FocusAreaSelector\", \"" + glyph +
            "\"); end;");
      area = true;
    }
  }
  s.add(std::string("if comp.MultiMerge1 then comp.MultiMerge1:SetInput(\"LayerEnabled20\", ") + (area ? "1" : "0") +
        "); end;");
  // Follows the same optional that `recording_time_block` tests, so the layer is on only when
  // there is a time to write.
  s.add(std::string("if comp.MultiMerge1 then comp.MultiMerge1:SetInput(\"LayerEnabled9\", ") +
        (data.recording_time ? "1" : "0") + "); end;");
  recording_time_block(s, "DateTime", data, true);
  color_space_block(s, "GammaEquation", data);

  // Gathers the elements this clip really has; the layer table at the end reads it, so it must be
  // filled completely before then.
  std::set<HudElementKey> present;
  for (const auto& f : data.fields) {
    present.insert(element_of(f.key));
    const auto& kf = f.keyframes;
    switch (f.key) {
      case HudFieldKey::Shutter: keyframe_block(s, "ShutterSpeed", kf); break;
      case HudFieldKey::Aperture: keyframe_block(s, "Aperture", kf); break;
      // ISO and exposure index share the `Sensitivity` tool, and the text tells them apart: 800
      // becomes "ISO800" or "800EI". If both are present, the later one in `data.fields` assigns
      // its spline over the earlier.
      case HudFieldKey::Iso:
        keyframe_block(s, "Sensitivity", kf, [](const HudKeyframe& k) { return "ISO" + k.text; });
        break;
      case HudFieldKey::ExposureIndex:
        keyframe_block(s, "Sensitivity", kf, [](const HudKeyframe& k) { return k.text + "EI"; });
        break;
      case HudFieldKey::WhiteBalance: keyframe_block(s, "WBKelvin", kf); break;
      case HudFieldKey::ExposureMode: keyframe_block(s, "ExposureMode", kf, exposure_mode_letter); break;
      case HudFieldKey::MasterGain: keyframe_block(s, "GainAdjustment", kf); break;
      case HudFieldKey::ShutterAngle: keyframe_block(s, "ShutterAngle", kf); break;
      case HudFieldKey::FocalLength: keyframe_block(s, "FocalLength", kf); break;
      case HudFieldKey::FocalLength35mm: keyframe_block(s, "FocalLength_35mm", kf); break;
      case HudFieldKey::FocusPosition: keyframe_block(s, "FocusPosition", kf); break;
      case HudFieldKey::FocusArea:
        selector_block(s, "FocusAreaTransform.FocusAreaSelector", kf,
                       [](const HudKeyframe& k) { return focus_area_glyph(enum_code(k)); });
        break;
      case HudFieldKey::WbPreset:
        selector_block(s, "WBTransform.WBSelector", kf, [](const HudKeyframe& k) { return wb_preset_glyph(k.text); });
        break;
      // Other fields write no keyframes in this switch but are already counted in `present`.
      default: break;
    }
  }
  // Uses the same mapping from kind to element as `filter_by_enabled`.
  for (const auto& t : data.static_texts) present.insert(static_cast<HudElementKey>(kFieldCount + t.kind));
  if (data.show_timecode) present.insert(HudElementKey::Timecode);
  using K = HudElementKey;
  struct Layer {
    int number;
    K key;
    std::optional<K> other;
  };
  // Pairs a layer number of `MultiMerge1` with the element it shows. `other` is a second element
  // that also keeps the layer on, as for layer 3, which serves ISO and exposure index. Layers 9,
  // 18, 19 and 20 are set above by other conditions.
  static const Layer kLayers[] = {{1, K::Shutter, {}},        {2, K::Aperture, {}},     {3, K::Iso, K::ExposureIndex},
                                  {4, K::MasterGain, {}},     {5, K::FocusPosition, {}}, {6, K::Timecode, {}},
                                  {8, K::Model, {}},          {14, K::ColorSpace, {}},   {15, K::FocalLength, {}},
                                  {16, K::FocalLength35mm, {}}, {23, K::ShutterAngle, {}}};
  for (const auto& l : kLayers) {
    bool on = present.contains(l.key) || (l.other && present.contains(*l.other));
    // Off is written as well as on, so the result does not depend on the state saved in the
    // template.
    s.add("if comp.MultiMerge1 then comp.MultiMerge1:SetInput(\"LayerEnabled" + std::to_string(l.number) + "\", " +
          (on ? "1" : "0") + "); end;");
  }
  return s.finish();
}

}  // namespace tavrin_app_lib::resolve::camera_hud::lua
