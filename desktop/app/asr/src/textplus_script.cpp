/*
 * Turns subtitle times into frame positions and builds the Lua script that writes the subtitle
 * texts into Text+ clips already on a timeline track. place_cue works out where a clip goes and
 * how long it is; generate_set_text_lua takes the record frames and finds each clip again by its
 * start frame. Both are pure calculations: the script is returned as text and not run here.
 */
#include "tavrin/asr/textplus_script.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>

namespace tavrin_app_lib::asr::subtitle {

namespace {
// to_chars gives the shortest digits that read back as the same double, with a point whatever the
// locale, which Lua needs. 32 bytes hold the longest such form.
std::string shortest(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
// Truncated toward zero; beyond what a frame number can hold (absurd times) it saturates.
std::int64_t whole(double v) {
  // Just under 2^63 (about 9.22e18), so the casts below stay in range; a double outside it would
  // make them undefined.
  constexpr double kLimit = 9.0e18;
  // NaN is the one value not equal to itself; it would pass both limit checks and reach the cast.
  if (!(v == v)) return 0;
  if (v >= kLimit) return static_cast<std::int64_t>(kLimit);
  if (v <= -kLimit) return -static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(std::trunc(v));
}
std::int64_t frames(double seconds, double rate) { return whole(seconds * rate); }
}  // namespace

ClipPlacement place_cue(std::uint64_t start_ms, std::uint64_t end_ms, std::int64_t offset_ms, std::int64_t timeline_start_frame,
                        double timeline_rate, double template_rate) {
  const std::int64_t offset = frames(static_cast<double>(offset_ms) / 1000.0, timeline_rate);
  const std::int64_t start = frames(static_cast<double>(start_ms) / 1000.0, timeline_rate);
  const std::int64_t end = frames(static_cast<double>(end_ms) / 1000.0, timeline_rate);
  ClipPlacement p;
  // The length is the difference of the already truncated frames, rescaled to the template's rate.
  // 1000 to 2500 ms at 25 fps is frames 25 to 62; 37 / 25 * 30 = 44.4 gives 44. A timeline rate of
  // zero ends as 0/0, which whole turns into 0.
  p.end_frame = whole((static_cast<double>(end) - static_cast<double>(start)) / timeline_rate * template_rate);
  // On overflow the sum is redone in doubles, where whole saturates it instead of letting it wrap.
  if (__builtin_add_overflow(timeline_start_frame, start, &p.record_frame) || __builtin_add_overflow(p.record_frame, offset, &p.record_frame))
    p.record_frame = whole(static_cast<double>(timeline_start_frame) + static_cast<double>(start) + static_cast<double>(offset));
  return p;
}

std::string generate_set_text_lua(std::int32_t track_index, const std::vector<SubtitleEntry>& entries, const std::string& font,
                                  const std::string& font_style, const std::vector<SpeakerColor>& colors,
                                  const std::vector<std::int64_t>& record_frames) {
  using resolve_client::lua::lua_string_literal;
  std::string texts, speakers, color_table, starts;
  for (const auto& e : entries) {
    texts += (texts.empty() ? "" : ",") + lua_string_literal(e.text);
    // An entry without a speaker still writes nil, so that texts[i] and speakers[i] go on meaning
    // the same entry.
    speakers += (speakers.empty() ? "" : ",") + (e.speaker ? lua_string_literal(*e.speaker) : std::string("nil"));
  }
  for (const auto& c : colors)
    color_table += fmt::format("{}[{}]={{r={},g={},b={}}}", color_table.empty() ? "" : ",", lua_string_literal(c.speaker),
                               shortest(c.color.r), shortest(c.color.g), shortest(c.color.b));
  // Start frame -> the entries placed there, in entry order.
  std::map<std::int64_t, std::vector<std::size_t>> at;
  // Lua arrays count from 1, hence i + 1. Record frames 100, 200, 100 give [100]={1,3},[200]={2}.
  for (std::size_t i = 0; i < record_frames.size() && i < entries.size(); ++i) at[record_frames[i]].push_back(i + 1);
  for (const auto& [frame, list] : at) {
    std::string ids;
    for (auto i : list) ids += fmt::format("{}{}", ids.empty() ? "" : ",", i);
    starts += fmt::format("{}[{}]={{{}}}", starts.empty() ? "" : ",", frame, ids);
  }
  // Doubled braces come out as single Lua braces, and the seven bare pairs take the arguments in
  // order. The script removes the first number from a frame's list for each clip found there, so
  // clips sharing a start frame get their texts in entry order. Clips at other frames, or without
  // a TextPlus tool, are left alone and not counted.
  return fmt::format(
      "local resolve = Resolve(); local pm = resolve:GetProjectManager(); local project = pm:GetCurrentProject(); "
      "local timeline = project:GetCurrentTimeline(); local trackIndex = {}; local texts = {{{}}}; local speakers = {{{}}}; "
      "local speakerColors = {{{}}}; local font = {}; local fontStyle = {}; local placed = {{{}}}; "
      "local items = timeline:GetItemListInTrack(\"video\", trackIndex); "
      "if items == nil then print(\"ERROR: No items\"); return end; "
      "local count = 0; "
      "for _, item in ipairs(items) do "
      "local q = placed[item:GetStart()]; if q ~= nil and #q > 0 then local i = table.remove(q, 1); "
      "if item:GetFusionCompCount() > 0 then local comp = item:GetFusionCompByIndex(1); local tool = comp:FindToolByID(\"TextPlus\"); "
      "if tool then tool:SetInput(\"StyledText\", texts[i]); tool:SetInput(\"Font\", font); tool:SetInput(\"Style\", fontStyle); "
      "local sp = speakers[i]; if sp ~= nil and speakerColors[sp] ~= nil then local c = speakerColors[sp]; "
      "tool:SetInput(\"Red1\", c.r); tool:SetInput(\"Green1\", c.g); tool:SetInput(\"Blue1\", c.b) end; count = count + 1 end end end end; "
      "print(\"SUCCESS: \" .. count)",
      track_index, texts, speakers, color_table, lua_string_literal(font), lua_string_literal(font_style), starts);
}

}  // namespace tavrin_app_lib::asr::subtitle
