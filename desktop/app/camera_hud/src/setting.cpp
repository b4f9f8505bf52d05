// The Fusion setting of the HUD's text view.
#include <cmath>

#include "media_metadata/present/present.hpp"
#include "resolve_client/textplus.hpp"
#include "tavrin/camera_hud/generate.hpp"

namespace tavrin_app_lib::resolve::camera_hud::setting {

using namespace data;
using resolve_client::lua::lua_string_literal;

namespace {

std::string num(double v) { return media_metadata::present::format::shortest(v); }

// One text layer picked by the order: the tool name, the name shown on the group's control, the
// input lines that give its text, and whether it is drawn in grey.
struct Shown {
  std::string node;
  std::string label;
  std::vector<std::string> extra;
  bool dim = false;
};

class Writer {
 public:
  void line(int depth, std::string_view text) {
    out_.append(static_cast<std::size_t>(depth), '\t');
    out_ += text;
    out_ += '\n';
  }
  // Moves the buffer out, so it must be the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Cuts the six characters of the prefix, so TvHud_ISO is published as ISO; a name without the
// prefix comes back whole.
std::string group_input(const std::string& node) {
  if (node.size() > 5 && node.starts_with("TvHud_")) return node.substr(6);
  return node;
}

// Appends one TextPlus tool at the depth of the group's Tools table. The lines in extra are copied
// as they are and must bring their own trailing commas. x and y are fractions of the picture with
// y growing upwards, while view_y only places the node in the flow view.
void text_plus(Writer& w, const std::string& node, const std::vector<std::string>& extra, int view_y, int align,
               bool dim, double x, double y) {
  w.line(4, node + " = TextPlus {");
  w.line(5, "NameSet = true,");
  w.line(5, "Inputs = {");
  w.line(6, "Width = Input { Value = 1920, },");
  w.line(6, "Height = Input { Value = 1080, },");
  w.line(6, "UseFrameFormatSettings = Input { Value = 1, },");
  w.line(6, "[\"Gamut.SLogVersion\"] = Input { Value = FuID { \"SLog2\" }, },");
  w.line(6, "Center = Input { Value = { " + num(x) + ", " + num(y) + " }, },");
  for (const auto& e : extra) w.line(6, e);
  w.line(6, "Font = Input { Value = \"Arial\", },");
  w.line(6, "Style = Input { Value = \"Bold\", },");
  w.line(6, "Size = Input { Value = 0.04, },");
  // Only a dim text gets colour lines; the others keep the colour the tool has by default.
  if (dim) {
    w.line(6, "Red1 = Input { Value = 0.72, },");
    w.line(6, "Green1 = Input { Value = 0.72, },");
    w.line(6, "Blue1 = Input { Value = 0.72, },");
  }
  w.line(6, "VerticalTopCenterBottom = Input { Value = 1, },");
  w.line(6, "VerticalJustificationNew = Input { Value = 3, },");
  w.line(6, "HorizontalLeftCenterRight = Input { Value = " + std::to_string(align) + ", },");
  w.line(6, "HorizontalJustificationNew = Input { Value = 3, }");
  w.line(5, "},");
  w.line(5, "ViewInfo = OperatorInfo { Pos = { -110, " + std::to_string(view_y) + " } },");
  w.line(4, "},");
}

}  // namespace

// Builds the whole setting as Lua table text. The order fixes both the place on screen and the
// layer number of each text, and a key with no data behind it takes up no row. Keyframes are not
// written here: a per-frame field only gets its tool and a StyledText input.
std::string generate_setting(const CameraHudData& data, const std::vector<HudElementKey>& order, double aspect) {
  const std::string empty_styled = "StyledText = Input { Value = \"\", },";
  std::vector<Shown> shown;
  for (HudElementKey key : order) {
    std::size_t k = index_of(key);
    // Key indices run through the per-frame fields first, then the three static texts. An index
    // beyond those matches neither branch and adds nothing, and the timecode is governed by
    // show_timecode instead.
    if (k >= kFieldCount && k < kFieldCount + 3) {
      auto kind = static_cast<std::uint8_t>(k - kFieldCount);
      for (const auto& t : data.static_texts) {
        if (t.kind != kind) continue;
        std::string node = header_node_name(kind);
        // The text comes from clip metadata, so it goes through the Lua literal helper; a quote,
        // backslash or line break pasted in raw would break the table. Kind 2 is the one static
        // text that is not dimmed.
        shown.push_back({node, group_input(node), {"StyledText = Input { Value = " + lua_string_literal(t.text) + ", },"},
                         kind != 2});
        break;
      }
    } else if (k < kFieldCount) {
      auto field = static_cast<HudFieldKey>(k);
      bool has = false;
      for (const auto& f : data.fields) has = has || f.key == field;
      if (has) {
        shown.push_back({hud_node_name(field), field_label(field), {empty_styled}, false});
      } else if (field == HudFieldKey::RecordingTime && data.recording_time) {
        // Reached when no field entry has the recording time but a separate source for it exists.
        // The tool must still be created, or that source would have no text to drive.
        shown.push_back({"TvHud_RecTime", "Rec Time", {empty_styled}, false});
      }
    }
  }

  // Position in this list plus one is the layer number in the merge, so the timecode, when shown,
  // is layer 1.
  std::vector<std::string> layers;
  if (data.show_timecode) layers.push_back("TvHud_TC");
  for (const auto& s : shown) layers.push_back(s.node);

  // Row pitch as a fraction of the height: the text size 0.04 written by text_plus, scaled by the
  // aspect, plus 30 percent spacing. At 16:9 it is about 0.0924, and 0.86 / 0.0924 = 9.3 gives 10
  // rows, the last centred near 0.088.
  const double h = (aspect * 0.04) * 1.3;
  double rows_f = std::floor(0.8600000000000001 / h) + 1;
  // An aspect of zero makes the quotient infinite, and casting that to an integer is undefined, so
  // the check comes before the cast and falls back to one row.
  std::size_t rows = std::isfinite(rows_f) && rows_f >= 1 ? static_cast<std::size_t>(rows_f) : 1;

  Writer w;
  w.line(0, "{");
  w.line(1, "Tools = ordered() {");
  w.line(2, "TavrinCameraHud = GroupOperator {");
  w.line(3, "Inputs = ordered() {");
  w.line(4, "MainInput1 = InstanceInput {");
  w.line(5, "SourceOp = \"TvHud_MM\",");
  w.line(5, "Source = \"Background\",");
  w.line(4, "},");
  for (const auto& s : shown) {
    // Publishes the text on the group itself so it can be edited without opening it. Node names
    // and labels are put between plain quotes with no escaping, so they must not contain quotes or
    // backslashes.
    w.line(4, group_input(s.node) + " = InstanceInput {");
    w.line(5, "SourceOp = \"" + s.node + "\",");
    w.line(5, "Source = \"StyledText\",");
    w.line(5, "Name = \"" + s.label + "\",");
    w.line(5, "Page = \"Controls\",");
    w.line(4, "},");
  }
  if (data.show_timecode) {
    w.line(4, "TCStartOffset = InstanceInput {");
    w.line(5, "SourceOp = \"TvHud_TCNode\",");
    w.line(5, "Source = \"StartOffset\",");
    w.line(5, "Name = \"TC Start Offset\",");
    w.line(5, "Default = 0,");
    w.line(4, "},");
    w.line(4, "TCFramesPerSecond = InstanceInput {");
    w.line(5, "SourceOp = \"TvHud_TCNode\",");
    w.line(5, "Source = \"FramesPerSecond\",");
    w.line(5, "Name = \"TC Frame Rate\",");
    w.line(5, "Default = 30,");
    w.line(4, "}");
  }
  w.line(3, "},");
  w.line(3, "Outputs = {");
  w.line(4, "MainOutput1 = InstanceOutput {");
  w.line(5, "SourceOp = \"TvHud_MM\",");
  w.line(5, "Source = \"Output\",");
  w.line(4, "}");
  w.line(3, "},");
  w.line(3, "ViewInfo = GroupInfo {");
  w.line(4, "Pos = { 0, 0 },");
  w.line(4, "Flags = {");
  w.line(5, "AllowPan = false,");
  w.line(5, "ConnectedSnap = true,");
  w.line(5, "AutoSnap = true,");
  w.line(5, "RemoveRouters = true");
  w.line(4, "},");
  w.line(4, "Size = { 480, 400, 240, 24.2424 },");
  w.line(4, "Direction = \"Horizontal\",");
  w.line(4, "PipeStyle = \"Direct\",");
  w.line(4, "Scale = 1,");
  w.line(4, "Offset = { 0, 0 }");
  w.line(3, "},");
  w.line(3, "Tools = ordered() {");
  // The TimeCode tool feeds the text through a connection rather than a value: the four extra
  // lines together form one StyledText input. It sits at the top centre, level with the first row.
  if (data.show_timecode) {
    w.line(4, "TvHud_TCNode = TimeCode {");
    w.line(5, "CtrlWZoom = false,");
    w.line(4, "},");
    text_plus(w, "TvHud_TC",
              {"StyledText = Input {", "SourceOp = \"TvHud_TCNode\",", "Source = \"Time\",", "},"}, 0, 0, false, 0.5,
              0.92);
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    double x, y;
    int align;
    const double fi = static_cast<double>(i), fr = static_cast<double>(rows);
    // Fills the left column downwards, then the right one, and puts the rest below the picture's
    // lower edge. With 10 rows, index 12 is the third text on the right at 0.92 - 2h, and index 20
    // starts at -0.05, out of frame.
    if (i < rows) {
      x = 0.03, y = 0.92 - h * fi, align = -1;
    } else if (i < 2 * rows) {
      x = 0.97, y = 0.92 - h * (fi - fr), align = 1;
    } else {
      x = 0.03, y = -0.05 - h * (fi - 2 * fr), align = -1;
    }
    text_plus(w, shown[i].node, shown[i].extra, 33 * static_cast<int>(i + 1), align, shown[i].dim, x, y);
  }
  w.line(4, "TvHud_MM = MultiMerge {");
  w.line(5, "CtrlWShown = false,");
  w.line(5, "Inputs = {");
  // With no layers the list after [0] would be empty, which is not valid Lua, so the input is left
  // out. Three layers give "[0] = 1, 2, 3".
  if (!layers.empty()) {
    std::string order_text;
    for (std::size_t m = 1; m <= layers.size(); ++m) order_text += (m > 1 ? ", " : "") + std::to_string(m);
    w.line(6, "LayerOrder = Input { Value = ScriptVal { { [0] = " + order_text + " } }, },");
  }
  for (std::size_t m = 1; m <= layers.size(); ++m) {
    w.line(6, "[\"Layer" + std::to_string(m) + ".Foreground\"] = Input {");
    w.line(7, "SourceOp = \"" + layers[m - 1] + "\",");
    w.line(7, "Source = \"Output\",");
    w.line(6, "},");
    w.line(6, "LayerName" + std::to_string(m) + " = Input { Value = \"" + layers[m - 1] + "\", },");
  }
  w.line(5, "},");
  w.line(5, "ViewInfo = OperatorInfo { Pos = { 220, 99 } },");
  w.line(4, "},");
  w.line(3, "},");
  w.line(2, "}");
  w.line(1, "}");
  w.line(0, "}");
  return w.take();
}

}  // namespace tavrin_app_lib::resolve::camera_hud::setting
