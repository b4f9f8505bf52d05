// RED's RMD sidecar: finding it beside a clip and reading its colour, production and editing sections.
#include "common/result.hpp"
#include "media_metadata/r3d/rmd.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "../text.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/r3d/r3d.hpp"
#include "media_metadata/xml.hpp"

namespace media_metadata::r3d {

namespace rmd {

namespace {

// The part of the sidecar the parser is inside. It decides what an element name means, and under
// None values are discarded.
enum class Section { None, Color, Production, Editing };
enum class Curve { Luma, Red, Green, Blue };

// Accepts one leading plus and otherwise only digits: "+800" gives 800, while "-1", "++1", "800 "
// and numbers above 4294967295 give none.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // from_chars takes a minus sign itself, so without the last test "+-5" would be read as -5.
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal floating-point number with an optional sign and exponent, or inf, infinity or NaN.
std::optional<float> parse_f32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    // The sign is taken off here and put back at the end, because from_chars accepts a minus but
    // not a plus.
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // With one sign already removed, a second one must be refused here, or "--1" would pass as a
  // number.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // from_chars also understands the form "nan(...)", which is not wanted, so any parenthesis rules
  // the text out.
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Refuses trailing characters, so "5600K" gives none instead of 5600.
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Rounds to an infinity or to zero, as a decimal parse to single precision does.
    bool big = false;
    auto e = s.find_first_of("eE");
    if (e != std::string_view::npos) big = s.substr(e + 1).front() != '-';
    else big = true;
    v = big ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Only the two lower-case words count; "True" or "1" gives none, which differs from false.
std::optional<bool> parse_bool(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

// Collects everything while the events go by. Values land in the section structures first, and
// finish() decides which of them reach the result.
struct State {
  Section section = Section::None;
  std::optional<Curve> open_curve;
  // A single working copy for whichever curve is open. It is cleared when a curve starts and
  // copied to its slot when the curve ends.
  RmdCurve curve;
  // Starts at zero, so a channel the sidecar does not mention counts as 0 in lift_rgb.
  float lift[3] = {0, 0, 0};
  RmdColorGrading color;
  RmdProductionInfo production;
  RmdEditingInfo editing;
  RmdMetadata out;

  // Element names must match exactly, and unknown ones are ignored. For the scalar settings the
  // last element wins, and a later number that does not parse clears the earlier one.
  void color_value(std::string_view name, std::string_view v) {
    auto& c = color;
    if (name == "iso") c.iso = parse_u32(v);
    else if (name == "kelvin") c.kelvin = parse_f32(v);
    else if (name == "tint") c.tint = parse_f32(v);
    else if (name == "saturation") c.saturation = parse_f32(v);
    else if (name == "brightness") c.brightness = parse_f32(v);
    else if (name == "contrast") c.contrast = parse_f32(v);
    else if (name == "exposurecompensation") c.exposure_compensation = parse_f32(v);
    else if (name == "tonegamma") c.tone_gamma = parse_f32(v);
    else if (name == "shadow") c.shadow = parse_f32(v);
    else if (name == "colorspace") c.color_space = std::string(v);
    else if (name == "gammaspace") c.gamma_space = std::string(v);
    else if (name == "sharpness") c.sharpness = parse_i32(v);
    else if (name == "denoise") c.denoise = parse_i32(v);
    else if (name == "detail") c.detail = parse_i32(v);
    else if (name == "deb") c.deb = parse_bool(v);
    else if (name == "blacklevel") c.black_level = parse_u32(v);
    else if (name == "whitelevel") c.white_level = parse_u32(v);
    else if (name == "drx") c.drx = parse_f32(v);
    else if (name == "flut") c.flut = parse_f32(v);
    else if (name == "red" || name == "green" || name == "blue") {
      // Unlike the settings above, an unreadable channel keeps what was there before. Red, green
      // and blue go to positions 0, 1 and 2.
      if (auto f = parse_f32(v)) lift[name == "red" ? 0 : name == "green" ? 1 : 2] = *f;
    } else {
      float* point = nullptr;
      if (name == "blackx") point = &curve.black_x;
      else if (name == "blacky") point = &curve.black_y;
      else if (name == "toex") point = &curve.toe_x;
      else if (name == "toey") point = &curve.toe_y;
      else if (name == "midx") point = &curve.mid_x;
      else if (name == "midy") point = &curve.mid_y;
      else if (name == "kneex") point = &curve.knee_x;
      else if (name == "kneey") point = &curve.knee_y;
      else if (name == "whitex") point = &curve.white_x;
      else if (name == "whitey") point = &curve.white_y;
      // A point counts only between the start and end of a curve element; outside one it is
      // dropped. A coordinate that does not parse becomes 0, since the points are plain floats
      // with no empty state.
      if (point && open_curve) *point = parse_f32(v).value_or(0.0f);
    }
  }

  void production_value(std::string_view name, std::string_view v) {
    auto& p = production;
    auto text = [&](std::optional<std::string>& slot) {
      // An empty attribute means the field was not filled in, so it is stored as absent. It also
      // clears a value from an earlier element of the same name.
      slot = v.empty() ? std::nullopt : std::optional<std::string>(std::string(v));
    };
    if (name == "shot") text(p.shot);
    else if (name == "scene") text(p.scene);
    else if (name == "take") text(p.take);
    else if (name == "director") text(p.director);
    else if (name == "director_of_photography") text(p.director_of_photography);
    else if (name == "camera_operator") text(p.camera_operator);
    else if (name == "location") text(p.location);
    else if (name == "production_name") text(p.production_name);
    else if (name == "copyright") text(p.copyright);
    else if (name == "unit") text(p.unit);
    else if (name == "aperture") text(p.aperture);
    else if (name == "focal_length") text(p.focal_length);
    else if (name == "focus_distance") text(p.focus_distance);
    else if (name == "label") text(p.label);
    else if (name == "poster_frame") p.poster_frame = parse_u32(v);
  }

  // Numbers and flags that do not parse become absent. The two type texts are kept even when
  // empty, unlike those in production_value.
  void editing_value(std::string_view name, std::string_view v) {
    auto& e = editing;
    if (name == "in") e.in_point = parse_u32(v);
    else if (name == "out") e.out_point = parse_u32(v);
    else if (name == "cropenabled") e.crop_enabled = parse_bool(v);
    else if (name == "croporiginx") e.crop_origin_x = parse_u32(v);
    else if (name == "croporiginy") e.crop_origin_y = parse_u32(v);
    else if (name == "cropwidth") e.crop_width = parse_u32(v);
    else if (name == "cropheight") e.crop_height = parse_u32(v);
    else if (name == "rotation") e.rotation = parse_f32(v);
    else if (name == "fliphorizontal") e.flip_horizontal = parse_bool(v);
    else if (name == "flipvertical") e.flip_vertical = parse_bool(v);
    else if (name == "aspecttype") e.aspect_type = std::string(v);
    else if (name == "aspectlock") e.aspect_lock = parse_bool(v);
    else if (name == "fittype") e.fit_type = std::string(v);
  }

  // The same element name can mean different things in different sections, so the current section
  // picks the handler.
  void value(std::string_view name, std::string_view v) {
    switch (section) {
      case Section::Color: color_value(name, v); break;
      case Section::Production: production_value(name, v); break;
      case Section::Editing: editing_value(name, v); break;
      case Section::None: break;
    }
  }

  // To be called once, at the end: it moves the contents out of the state.
  RmdMetadata finish() {
    const auto& c = color;
    // The colour block is attached only if at least one of these eight settings was read. Lift
    // cannot serve as a sign, because it is filled in whenever the colour module closes, even with
    // no channel given.
    if (c.iso || c.kelvin || c.tint || c.saturation || c.brightness || c.contrast || c.color_space || c.gamma_space)
      out.color_grading = std::move(color);
    const auto& p = production;
    // Any one of these six texts brings in the whole block, with its other fields. A block holding
    // only a location, for example, is left out.
    if (p.shot || p.scene || p.take || p.director || p.director_of_photography || p.camera_operator)
      out.production_info = std::move(production);
    const auto& e = editing;
    // A crop flag that reads false still counts, because the test is for presence and not for the
    // value.
    if (e.in_point || e.out_point || e.crop_enabled) out.editing_info = std::move(editing);
    return std::move(out);
  }
};

// The raw text of the tag's attribute `wanted`, entities left as written, or none.
Result<std::optional<std::string>> raw_attribute(const xml::Reader& reader, const xml::Event& e,
                                                 std::string_view wanted) {
  auto attrs = e.attributes(reader);
  std::optional<std::string> found;
  // The loop runs on after a match, so a malformed attribute later in the tag still causes an
  // error.
  while (auto a = attrs.next()) {
    if (!*a) return fail(a->error());
    // With a repeated attribute, the first one is kept.
    if ((*a)->qname == wanted && !found) found = std::string((*a)->raw);
  }
  return found;
}

}  // namespace

// Makes one pass over the XML events, switching sections at container elements and passing the
// value attributes of the others to the state. Broken markup or a malformed attribute fails the
// whole parse, with no partial result. Names are views, so the text must stay alive until the
// function returns.
Result<RmdMetadata> parse_rmd_xml(std::string_view text) {
  xml::Reader reader(text);
  State st;
  for (;;) {
    xml::Event e = TAVRIN_TRY(reader.next());
    if (e.kind == xml::EventKind::Eof) break;
    // The settings are held in attributes, so text between the tags is of no interest.
    if (e.kind == xml::EventKind::Text) continue;
    const std::string_view name = e.name;
    if (e.kind == xml::EventKind::Start) {
      // Handled before the container names, so a self-closed "edits" or "module" does not open a
      // section that no end tag would close.
      if (e.empty_tag) {
        // An empty element is only ever a value element.
        if (st.section == Section::None) continue;
        auto v = TAVRIN_TRY(raw_attribute(reader, e, "value"));
        if (v) st.value(name, *v);
        continue;
      }
      if (name == "edits") {
        st.section = Section::Editing;
      } else if (name == "module") {
        auto module_name = TAVRIN_TRY(raw_attribute(reader, e, "name"));
        // Other modules leave the section unchanged, so their settings are not mistaken for colour
        // settings when no section is open.
        if (module_name && *module_name == "R3DIPS") st.section = Section::Color;
      } else if (name == "sidecar") {
        auto attrs = e.attributes(reader);
        while (auto a = attrs.next()) {
          if (!*a) return fail(a->error());
          std::string_view q = (*a)->qname;
          if (q != "type" && q != "version" && q != "lastModifiedBy") continue;
          // Unlike the settings, these three texts go through the reader's own value conversion,
          // which may fail and end the parse.
          std::string v = TAVRIN_TRY(attrs.value(**a));
          if (q == "type") st.out.sidecar_type = std::move(v);
          else if (q == "version") st.out.version = std::move(v);
          else st.out.last_modified_by = std::move(v);
        }
      } else if (name == "clipuserinfo") {
        st.section = Section::Production;
      } else if (name == "lumacurve" || name == "redcurve" || name == "greencurve" || name == "bluecurve") {
        // Opens a curve without changing the section: its points still arrive through color_value,
        // so they count only inside the colour module.
        st.open_curve = name == "lumacurve" ? Curve::Luma
                        : name == "redcurve" ? Curve::Red
                        : name == "greencurve" ? Curve::Green
                                               : Curve::Blue;
        // Without this reset, a curve that lacks some points would inherit them from the curve
        // before it.
        st.curve = RmdCurve{};
      } else if (st.section != Section::None) {
        // A value element may also be written with a separate end tag, and then it is handled
        // here. An element without a value attribute is passed over.
        auto v = TAVRIN_TRY(raw_attribute(reader, e, "value"));
        if (v) st.value(name, *v);
      }
      continue;
    }
    // End events: the end of an empty-element tag is part of that element.
    if (e.empty_tag) continue;
    if (name == "edits" || name == "clipuserinfo") {
      st.section = Section::None;
    } else if (name == "module") {
      // The end of a different module has no effect here. The channel values are copied now, once
      // all elements of the colour module have been seen.
      if (st.section == Section::Color) {
        st.color.lift_rgb = std::tuple{st.lift[0], st.lift[1], st.lift[2]};
        st.color.gamma_rgb = std::tuple{1.0f, 1.0f, 1.0f};
        st.color.gain_rgb = std::tuple{1.0f, 1.0f, 1.0f};
        st.section = Section::None;
      }
    } else if ((name == "lumacurve" || name == "redcurve" || name == "greencurve" || name == "bluecurve") &&
               st.open_curve) {
      // The slot follows the curve that was opened last, not the name in the end tag.
      auto& slot = *st.open_curve == Curve::Luma  ? st.color.luma_curve
                   : *st.open_curve == Curve::Red ? st.color.red_curve
                   : *st.open_curve == Curve::Green ? st.color.green_curve
                                                    : st.color.blue_curve;
      slot = st.curve;
      // Closes the curve, so later stray points are dropped and a second end tag does nothing.
      st.open_curve.reset();
    }
  }
  return st.finish();
}

}  // namespace rmd

namespace {

// Sidecars beyond this size are not RED's and are not read.
constexpr std::uint64_t kMaxSidecarBytes = 16u << 20;

Result<rmd::RmdMetadata> read_sidecar(const std::filesystem::path& p) {
  io::FileReader f = TAVRIN_TRY(io::FileReader::open(p));
  // The size is checked before the content is read, so an oversized file costs no memory. A file
  // of exactly 16777216 bytes is still accepted.
  std::uint64_t size = TAVRIN_TRY(f.size());
  if (size > kMaxSidecarBytes) return fail(error::Error::io("RMD sidecar too large"));
  auto bytes = TAVRIN_TRY(io::read_declared(f, size));
  // Checked on the raw bytes, so the XML reader and the stored texts can rely on valid UTF-8.
  if (detail::utf8_error_at(bytes)) return fail(error::Error::io("stream did not contain valid UTF-8"));
  return rmd::parse_rmd_xml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// A sidecar is optional, so every failure here returns quietly and leaves the metadata as it was.
// The caller must have set the maker block beforehand.
void apply_rmd_sidecar(const std::filesystem::path& clip, metadata::Metadata& m) {
  if (!clip.has_stem()) return;
  const std::string stem = clip.stem().native();
  if (detail::utf8_error_at({reinterpret_cast<const std::uint8_t*>(stem.data()), stem.size()})) return;
  std::string base = stem;
  // A clip may be split into numbered segments that share one sidecar. "A001_C002_001.R3D"
  // therefore looks for "A001_C002.RMD", while "A001_C002" keeps its full stem because "C002"
  // contains a letter.
  if (auto us = stem.rfind('_'); us != std::string::npos) {
    bool digits = true;
    // With nothing after the underscore the loop does not run and digits stays true, so "clip_"
    // looks for "clip.RMD".
    for (std::size_t i = us + 1; i < stem.size(); ++i)
      if (stem[i] < '0' || stem[i] > '9') digits = false;
    if (digits) base = stem.substr(0, us);
  }
  // The extension is tried in upper case only, which matters on file systems that distinguish
  // case.
  std::filesystem::path sidecar = clip.parent_path() / (base + ".RMD");
  std::error_code ec;
  // The error_code form of status does not throw, so an unreadable folder is treated like a
  // missing sidecar.
  if (!std::filesystem::exists(std::filesystem::status(sidecar, ec)) || ec) return;
  auto parsed = read_sidecar(sidecar);
  if (!parsed) return;
  if (!m.maker) return;
  // Only a RED maker block can hold the sidecar; with any other kind the parsed data is discarded.
  if (auto* red = std::get_if<metadata::Heap<metadata::RedMeta>>(&*m.maker)) {
    (*red)->has_rmd = true;
    (*red)->rmd = std::move(*parsed);
  }
}

}  // namespace media_metadata::r3d
