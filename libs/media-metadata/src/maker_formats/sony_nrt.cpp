// Sony's NonRealTimeMeta clip document: its record declarations, and the mapping into the metadata record.
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/maker_formats/sony_nrt.hpp"

#include <cmath>

#include "../log.hpp"
#include "../text.hpp"
#include "common/percent.hpp"
#include "media_metadata/color_name.hpp"
#include "media_metadata/fps.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/metadata_visitor.hpp"
#include "media_metadata/util.hpp"
#include "xml_bind.hpp"

namespace media_metadata::maker_formats::xml_bind {

using P = Presence;

// Each use specialises Bind for one record type. The stringised type name goes into error text, as
// in "expected struct NonRealTimeMeta", and `keys` is static because RecordType keeps only a span
// over it. The variadic part lets a key list contain commas.
#define MM_XML_RECORD(T, ...)                    \
  template <>                                    \
  struct Bind<sony::T> {                         \
    static constexpr Key keys[] = {__VA_ARGS__}; \
    static constexpr RecordType type{#T, keys};  \
  };

// Item types are declared ahead of the records that contain them, since a Bind specialisation has
// to exist before key() first uses it. Key order matters too: when several required keys are
// absent, the error names the one declared first.
MM_XML_RECORD(TargetMaterial, key<&sony::TargetMaterial::umid_ref>("@umidRef", P::Required))
MM_XML_RECORD(Duration, key<&sony::Duration::value>("@value", P::Required))
MM_XML_RECORD(LtcChange, key<&sony::LtcChange::frame_count>("@frameCount", P::Required),
              key<&sony::LtcChange::value>("@value", P::Required), key<&sony::LtcChange::status>("@status", P::Required))
MM_XML_RECORD(LtcChangeTable, key<&sony::LtcChangeTable::tc_fps>("@tcFps", P::Required),
              key<&sony::LtcChangeTable::half_step>("@halfStep", P::Optional),
              key<&sony::LtcChangeTable::changes>("LtcChange", P::List))
MM_XML_RECORD(CreationDate, key<&sony::CreationDate::value>("@value", P::Required))
MM_XML_RECORD(Element, key<&sony::Element::hardware>("@hardware", P::Optional),
              key<&sony::Element::software>("@software", P::Optional))
MM_XML_RECORD(Device, key<&sony::Device::manufacturer>("@manufacturer", P::Required),
              key<&sony::Device::model_name>("@modelName", P::Required), key<&sony::Device::serial_no>("@serialNo", P::Required),
              key<&sony::Device::elements>("Element", P::List))
MM_XML_RECORD(Lens, key<&sony::Lens::model_name>("@modelName", P::Required),
              key<&sony::Lens::manufacturer>("@manufacturer", P::Optional))
MM_XML_RECORD(VideoFrame, key<&sony::VideoFrame::video_codec>("@videoCodec", P::Required),
              key<&sony::VideoFrame::capture_fps>("@captureFps", P::Required),
              key<&sony::VideoFrame::format_fps>("@formatFps", P::Required))
MM_XML_RECORD(VideoLayout, key<&sony::VideoLayout::pixel>("@pixel", P::Required),
              key<&sony::VideoLayout::num_of_vertical_line>("@numOfVerticalLine", P::Required),
              key<&sony::VideoLayout::aspect_ratio>("@aspectRatio", P::Required),
              key<&sony::VideoLayout::flip>("@flip", P::Optional),
              key<&sony::VideoLayout::pixel_aspect>("@pixelAspect", P::Optional))
MM_XML_RECORD(VideoFormat, key<&sony::VideoFormat::video_frame>("VideoFrame", P::Optional),
              key<&sony::VideoFormat::video_layout>("VideoLayout", P::Optional))
MM_XML_RECORD(SubStream, key<&sony::SubStream::codec>("@codec", P::Required))
MM_XML_RECORD(RecordingMode, key<&sony::RecordingMode::type>("@type", P::Required),
              key<&sony::RecordingMode::cache_rec>("@cacheRec", P::Required))
MM_XML_RECORD(GroupItem, key<&sony::GroupItem::name>("@name", P::Required), key<&sony::GroupItem::value>("@value", P::Required))
MM_XML_RECORD(Group, key<&sony::Group::name>("@name", P::Required), key<&sony::Group::items>("Item", P::List))
MM_XML_RECORD(ChangeTable, key<&sony::ChangeTable::name>("@name", P::Required))
MM_XML_RECORD(AcquisitionRecord, key<&sony::AcquisitionRecord::groups>("Group", P::List),
              key<&sony::AcquisitionRecord::change_tables>("ChangeTable", P::List))
MM_XML_RECORD(RelatedTo, key<&sony::RelatedTo::file>("@file", P::Required), key<&sony::RelatedTo::rel>("@rel", P::Required))
MM_XML_RECORD(RelevantFiles, key<&sony::RelevantFiles::related_to>("RelatedTo", P::ListNonEmpty))
MM_XML_RECORD(UserMeta, key<&sony::UserMeta::name>("@name", P::Required), key<&sony::UserMeta::content>("@content", P::Defaulted))
MM_XML_RECORD(UserDescriptiveMetadata, key<&sony::UserDescriptiveMetadata::meta>("Meta", P::List))
MM_XML_RECORD(NonRealTimeMeta, key<&sony::NonRealTimeMeta::last_update>("@lastUpdate", P::Optional),
              key<&sony::NonRealTimeMeta::target_material>("TargetMaterial", P::Optional),
              key<&sony::NonRealTimeMeta::duration>("Duration", P::Optional),
              key<&sony::NonRealTimeMeta::ltc_change_table>("LtcChangeTable", P::Optional),
              key<&sony::NonRealTimeMeta::creation_date>("CreationDate", P::Optional),
              key<&sony::NonRealTimeMeta::device>("Device", P::Optional), key<&sony::NonRealTimeMeta::lens>("Lens", P::Optional),
              key<&sony::NonRealTimeMeta::video_format>("VideoFormat", P::Optional),
              key<&sony::NonRealTimeMeta::sub_stream>("SubStream", P::Optional),
              key<&sony::NonRealTimeMeta::recording_mode>("RecordingMode", P::Optional),
              key<&sony::NonRealTimeMeta::acquisition_record>("AcquisitionRecord", P::Optional),
              key<&sony::NonRealTimeMeta::relevant_files>("RelevantFiles", P::Optional),
              key<&sony::NonRealTimeMeta::user_descriptive_metadata>("UserDescriptiveMetadata", P::Optional))

#undef MM_XML_RECORD

}  // namespace media_metadata::maker_formats::xml_bind

namespace media_metadata::maker_formats::sony {

namespace {

constexpr const char* kSonyNrtTarget = "media_metadata::maker_formats::sony";
using detail::trim_unicode;
namespace sv = metadata::sony_value;

// An RFC 3339 date-time with its UTC offset; anything else none.
std::optional<metadata::Datetime> rfc3339(std::string_view t) {
  // Two filters follow the parse. The kind check drops values without an offset, and the suffix
  // check wants Z or a sign six characters from the end: "+09:00" passes, while "+09:00:00" has
  // ':' at that place and gives none.
  auto d = metadata::Datetime::parse(t);
  if (!d || d->kind != metadata::Datetime::Kind::WithOffset) return std::nullopt;
  // The offset is Z or ±HH:MM (a seconds part is not RFC 3339).
  if (t.back() != 'Z' && t.back() != 'z' && (t.size() < 6 || (t[t.size() - 6] != '+' && t[t.size() - 6] != '-')))
    return std::nullopt;
  return d;
}

// An unsigned decimal as written: one optional "+", then digits only.
std::optional<std::uint64_t> strict_u32(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused as well as an empty string.
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the input is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// Gives the first group with exactly this name, or null when there is no acquisition record or no
// match; later groups of the same name are ignored. The pointer refers into `doc`, so it is valid
// only while `doc` lives unchanged.
const Group* first_group(const NonRealTimeMeta& doc, std::string_view name) {
  if (!doc.acquisition_record) return nullptr;
  for (const auto& g : doc.acquisition_record->groups)
    if (g.name == name) return &g;
  return nullptr;
}

using OptText = std::optional<std::string> metadata::SonyF65Meta::*;
using OptU32 = std::optional<std::uint32_t> metadata::SonyF65Meta::*;

// Routes one item to the field of the same name by looking through the text table, then the number
// table, then the single flag. Unknown names leave the record as it was. When a name repeats
// within the group, the later item overwrites the earlier one.
void apply_f65_item(metadata::SonyF65Meta& f, std::string_view name, std::string_view value) {
  using F = metadata::SonyF65Meta;
  static constexpr std::pair<std::string_view, OptText> kText[] = {
      {"EffectiveMarkerCoverage", &F::effective_marker_coverage},
      {"EffectiveMarkerAspectRatio", &F::effective_marker_aspect_ratio},
      {"ActiveAreaAspectRatio", &F::active_area_aspect_ratio},
      {"PixelAspectRatio", &F::pixel_aspect_ratio},
      {"CameraProcessDiscriminationCode", &F::camera_process_discrimination_code},
      {"MonitoringBaseCurve", &F::monitoring_base_curve},
      {"GammaForLook", &F::gamma_for_look},
      {"ColorForLook", &F::color_for_look},
      {"PreCDLTransform", &F::pre_cdl_transform},
      {"PostCDLTransform", &F::post_cdl_transform},
      {"MonitoringCharacteristics", &F::monitoring_characteristics},
      {"MonitoringColorPrimaries", &F::monitoring_color_primaries},
      {"MonitoringCodingEquations", &F::monitoring_coding_equations},
      {"MonitoringDescriptions", &F::monitoring_descriptions},
  };
  // These go through the u32 conversion rather than the text one, so a new field belongs in the
  // table that matches its member type.
  static constexpr std::pair<std::string_view, OptU32> kNumber[] = {
      {"RawBlackCodeValue", &F::raw_black_code_value},
      {"RawGrayCodeValue", &F::raw_gray_code_value},
      {"RawWhiteCodeValue", &F::raw_white_code_value},
  };
  // The cast to void lets a single statement both assign through the member pointer and leave the
  // function.
  for (const auto& [n, m] : kText)
    if (n == name) return void(f.*m = sv::text(value));
  for (const auto& [n, m] : kNumber)
    if (n == name) return void(f.*m = sv::u32(value));
  if (name == "LookProcessBaked") f.look_process_baked = sv::flag(value);
}

// Same contract as apply_f65_item: unknown names are ignored and a repeated name takes the later
// value. It is a chain rather than a table because the white balance and shutter angle have
// converters of their own.
void apply_camera_item(metadata::SonyCameraUnitMeta& c, std::string_view name, std::string_view value) {
  if (name == "WhiteBalance") c.white_balance = sv::white_balance(value);
  else if (name == "ShutterSpeedAngle") c.shutter_speed_angle = sv::shutter_angle(value);
  else if (name == "ImageSensorReadoutMode") c.image_sensor_readout_mode = sv::text(value);
  else if (name == "CaptureGammaEquation") c.capture_gamma_equation = sv::text(value);
  else if (name == "CaptureColorPrimaries") c.capture_color_primaries = sv::text(value);
  else if (name == "CodingEquations") c.coding_equations = sv::text(value);
  else if (name == "CameraAttributes") c.camera_attributes = sv::text(value);
  else if (name == "ExposureIndexOfPhotoMeter") c.exposure_index_of_photo_meter = sv::u32(value);
  else if (name == "ISOSensitivity") c.iso_sensitivity = sv::u32(value);
}

// Has to cover every field that apply_camera_item can set. If a field were added there but not
// here, a record holding only that field would count as empty and be dropped by nrt_to_metadata.
bool empty(const metadata::SonyCameraUnitMeta& c) {
  return !c.exposure_index_of_photo_meter && !c.iso_sensitivity && !c.white_balance && !c.shutter_speed_angle &&
         !c.image_sensor_readout_mode && !c.capture_gamma_equation && !c.capture_color_primaries &&
         !c.coding_equations && !c.camera_attributes;
}

// Takes the value already converted and moves it into the matching member. A repeated name
// replaces the earlier value even when the new one is none; an unlisted name is discarded.
void apply_user_meta(metadata::SonyUserDescriptive& u, std::string_view name, std::optional<std::string> v) {
  using U = metadata::SonyUserDescriptive;
  static constexpr std::pair<std::string_view, std::optional<std::string> U::*> kFields[] = {
      {"Circle", &U::circle},
      {"Project", &U::project},
      {"DirectorName", &U::director_name},
      {"DirectorOfPhotographyName", &U::director_of_photography_name},
      {"Production", &U::production},
      {"CameraIndex", &U::camera_index},
      {"Reel", &U::reel},
      {"Scene", &U::scene},
      {"Cut", &U::cut},
      {"Take", &U::take},
      {"Shot", &U::shot},
      {"MarkIn", &U::mark_in},
      {"MarkOut", &U::mark_out},
  };
  for (const auto& [n, m] : kFields)
    if (n == name) return void(u.*m = std::move(v));
}

}  // namespace

// The text must be valid UTF-8. The document is filled in place and returned only after the whole
// bind succeeded, so a half-filled record never reaches the caller.
Result<NonRealTimeMeta> parse_nrt_xml(std::string_view text) {
  NonRealTimeMeta doc;
  TAVRIN_TRY_VOID(xml_bind::read_document(text, xml_bind::Bind<NonRealTimeMeta>::type, &doc));
  return doc;
}

Result<NonRealTimeMeta> parse_nrt_xml(std::span<const std::uint8_t> bytes) {
  // The view borrows the caller's bytes for the length of the call only; text keys store into
  // std::string members, so the returned document does not depend on `bytes`.
  auto text = TAVRIN_TRY(xml_bind::utf8_text(bytes));
  return parse_nrt_xml(text);
}

// True only for "true" in any ASCII letter case. An absent attribute, "1" or " true" with a space
// all count as off.
bool LtcChangeTable::half_step_on() const {
  if (!half_step || half_step->size() != 4) return false;
  std::string lower = *half_step;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "true";
}

// Decodes the timecode of the first change at frame 0, or gives none if there is no such change or
// its value is malformed. The value is eight characters in reversed order: "15304510" reads as 15
// frames, 30 seconds, 45 minutes, 10 hours, that is 10:45:30:15.
std::optional<LtcStart> LtcChangeTable::get_start_timecode() const {
  const LtcChange* first = nullptr;
  for (const auto& c : changes)
    if (c.frame_count == 0) {
      first = &c;
      break;
    }
  if (!first) return std::nullopt;
  const std::string& v = first->value;
  // The exact length makes the fixed indexing below valid, since the loop reads positions 0 to 7.
  if (v.size() != 8) return std::nullopt;
  for (char c : v)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  // Pairs of frames, seconds, minutes, hours; the tens digit keeps only its low bits.
  static constexpr int kMask[] = {0x3, 0x7, 0x7, 0x3};
  unsigned pair[4];
  for (int p = 0; p < 4; ++p) {
    // The tens character is read as a hex digit because high bits may be set beside the number.
    // With "D5" as the frames pair, D is 13, 13 & 3 is 1, and the pair gives 15. The units
    // character gets no mask and must be a plain decimal digit.
    int tens = common::hex_digit(v[static_cast<std::size_t>(p * 2)]);
    char units = v[static_cast<std::size_t>(p * 2 + 1)];
    if (tens < 0 || units < '0' || units > '9') return std::nullopt;
    pair[p] = static_cast<unsigned>(tens & kMask[p]) * 10 + static_cast<unsigned>(units - '0');
  }
  LtcStart s;
  // With half step on, the stored count advances once per two frames, so 15 becomes 30. The
  // largest masked pair is 39, so the doubled value fits easily.
  s.frames = static_cast<std::uint16_t>(half_step_on() ? pair[0] * 2 : pair[0]);
  s.seconds = static_cast<std::uint8_t>(pair[1]);
  s.minutes = static_cast<std::uint8_t>(pair[2]);
  s.hours = static_cast<std::uint8_t>(pair[3]);
  return s;
}

// Sets m.timecode from the table, scaled up when the video runs faster than the timecode. It reads
// m.video.frame_rate, so that has to be final before the call. A tcFps that is not a plain number
// counts as 25.
void apply_start_timecode(const LtcChangeTable& table, metadata::Metadata& m) {
  // Rates are kept in 64 bits; the time address takes the low 16 bits of the rate.
  std::uint64_t rate = strict_u32(table.tc_fps).value_or(25);
  // Doubled to match the doubled frame count from get_start_timecode: a tcFps of 30 with half step
  // on is handled as 60.
  if (table.half_step_on()) rate *= 2;
  std::uint32_t ratio = mp4::metadata_visitor::timecode_expansion_ratio(m.video.frame_rate, static_cast<double>(rate));
  auto start = table.get_start_timecode();
  // Without a usable start value, a timecode already in the metadata is left alone.
  if (!start) return;
  std::uint64_t tc_rate = rate;
  // With an expansion, the timecode counts at the video's own rate; if that rate does not convert
  // to a whole number, the table's rate is used. The dereference relies on a ratio above 1 being
  // reported only when a video rate is present.
  if (ratio > 1) tc_rate = checked::number<std::uint64_t>(*m.video.frame_rate).value_or(rate);
  // The frame number grows by the same factor as the rate: frame 12 with a ratio of 2 becomes
  // frame 24.
  auto frames = static_cast<std::uint16_t>(start->frames * ratio);
  metadata::TimecodeDescription d;
  d.frame_rate = static_cast<double>(tc_rate);
  d.timecode = metadata::Timecode::from_sony_timed_meta(start->hours, start->minutes, start->seconds, frames,
                                                         static_cast<std::uint16_t>(tc_rate & 0xFFFF));
  if (ratio > 1) d.expansion_ratio = ratio;
  m.timecode = std::move(d);
}

// Maps the document step by step onto metadata that other readers may have filled already. Most
// steps overwrite or clear what was there, so a missing element can erase an older value; the
// exceptions are noted at their steps. Sony fields are gathered in a local copy that is stored in
// m.maker at the end.
Result<void> nrt_to_metadata(const NonRealTimeMeta& doc, metadata::Metadata& m) {
  // 1, 2: identifier and creation date, replaced.
  m.general.umid = doc.target_material ? std::optional(doc.target_material->umid_ref) : std::nullopt;
  m.general.create_time =
      doc.creation_date ? rfc3339(trim_unicode(doc.creation_date->value)) : std::optional<metadata::Datetime>();

  // 3: the working maker record.
  metadata::SonyMeta sony;
  if (m.maker) {
    // An existing Sony record is copied so that fields this function does not touch survive. A
    // record of another maker is not merged, and the final assignment replaces it.
    if (const auto* s = std::get_if<metadata::SonyMeta>(&*m.maker)) sony = *s;
    else MM_DEBUG(kSonyNrtTarget, "Sony NRTMD 遇到已存在的其它厂商元数据，另起 SonyMeta");
  }
  // 4
  sony.last_update = doc.last_update ? rfc3339(trim_unicode(*doc.last_update)) : std::nullopt;
  // 5: a frame count another reader set wins.
  if (doc.duration && !m.video.frame_count) m.video.frame_count = doc.duration->value;

  // 6: video format.
  if (const auto& vf = doc.video_format) {
    // This step runs only when VideoFormat is present; otherwise size and rates keep their earlier
    // values. When it is present without a layout, aspect ratio, width and height are cleared.
    const auto& layout = vf->video_layout;
    m.video.aspect_ratio = layout ? std::optional(layout->aspect_ratio) : std::nullopt;
    m.video.width = layout ? std::optional(layout->pixel) : std::nullopt;
    m.video.height = layout ? std::optional(layout->num_of_vertical_line) : std::nullopt;
    if (vf->video_frame) {
      auto fps = util::parse_fps(vf->video_frame->format_fps);
      // A rate that fails to parse clears the earlier one instead of keeping it, and the start
      // timecode step then sees no video rate.
      m.video.frame_rate = fps ? checked::frame_rate(*fps) : std::nullopt;
      sony.capture_fps = vf->video_frame->capture_fps;
    } else {
      m.video.frame_rate.reset();
      sony.capture_fps.reset();
    }
    // Unlike the size fields above, these two keep any value carried over from an existing Sony
    // record when there is no layout.
    if (layout) {
      sony.image_orientation = layout->flip ? sv::text(*layout->flip) : std::nullopt;
      sony.pixel_aspect = layout->pixel_aspect ? sv::text(*layout->pixel_aspect) : std::nullopt;
    }
  }

  // 7: the device, replaced whole.
  metadata::Device dev;
  // `dev` starts empty and is assigned in either case, so a document without a Device element
  // clears the manufacturer, model, serial number and firmware found earlier.
  if (const auto& d = doc.device) {
    dev.manufacturer = d->manufacturer;
    dev.model = d->model_name;
    dev.serial_no = d->serial_no;
    // The firmware comes from the first element whose software attribute yields text; elements
    // without one are passed over.
    for (const auto& e : d->elements)
      if (e.software)
        if (auto s = sv::text(*e.software)) {
          dev.firmware = std::move(s);
          break;
        }
  }
  // Independent of Device, so a document with only a Lens element still records the lens model.
  if (doc.lens) dev.lens_model = doc.lens->model_name;
  m.device = std::move(dev);

  // 8 to 10: recording mode and proxy flag.
  sony.recording_mode = doc.recording_mode ? std::optional(doc.recording_mode->type) : std::nullopt;
  sony.cache_rec = doc.recording_mode ? sv::flag(doc.recording_mode->cache_rec) : std::nullopt;
  // Three outcomes: no SubStream gives none, an empty codec gives false, and a codec with text
  // gives true.
  sony.is_proxy = doc.sub_stream ? std::optional(!doc.sub_stream->codec.empty()) : std::nullopt;

  // 11: capture gamma and gamut from the first camera-unit group, as written.
  const Group* camera = first_group(doc, "CameraUnitMetadataSet");
  if (camera)
    for (const auto& item : camera->items) {
      // Neither field is cleared beforehand, so values from an existing Sony record remain when
      // the group lacks these items. If an item repeats, the last one counts.
      if (item.name == "CaptureGammaEquation") sony.gamma = item.value;
      else if (item.name == "CaptureColorPrimaries") sony.gamut = item.value;
    }
  // Has to follow the loop above, because it takes the gamma and gamut just settled. It also runs
  // without a camera group, then using whatever the copied record held.
  color_name::project_color_to_video(m, sony.gamma, sony.gamut);

  // 12: F65 group.
  sony.f65.reset();
  // The F65 record is set whenever the group exists, even if none of its items was recognised, so
  // its presence alone shows that the group was there.
  if (const Group* g = first_group(doc, "SonyF65CameraMetadataSet")) {
    metadata::SonyF65Meta f;
    for (const auto& item : g->items) apply_f65_item(f, item.name, item.value);
    sony.f65 = std::move(f);
  }
  // 13: camera unit.
  sony.camera_unit.reset();
  if (camera && !camera->items.empty()) {
    metadata::SonyCameraUnitMeta c;
    for (const auto& item : camera->items) apply_camera_item(c, item.name, item.value);
    // Here the group alone is not enough: at least one item must have produced a value, otherwise
    // camera_unit stays unset.
    if (!empty(c)) sony.camera_unit = std::move(c);
  }
  // 14: lens unit.
  sony.lens_unit.reset();
  if (const Group* g = first_group(doc, "LensUnitMetadataSet")) {
    std::optional<std::string> attrs;
    // No early exit, so the last LensAttributes item decides; if it converts to none, an earlier
    // value is lost and no lens unit is stored.
    for (const auto& item : g->items)
      if (item.name == "LensAttributes") attrs = sv::text(item.value);
    if (attrs) sony.lens_unit = metadata::SonyLensUnitMeta{std::move(attrs)};
  }
  // 15: change tables.
  sony.change_tables.reset();
  if (doc.acquisition_record) {
    std::vector<std::string> names;
    // Only the table names are kept, in document order. Names that convert to none are left out,
    // and if no name remains the field stays unset rather than holding an empty list.
    for (const auto& t : doc.acquisition_record->change_tables)
      if (auto n = sv::text(t.name)) names.push_back(std::move(*n));
    if (!names.empty()) sony.change_tables = std::move(names);
  }
  // 16: the look file.
  sony.lut_file.reset();
  if (doc.relevant_files)
    for (const auto& r : doc.relevant_files->related_to)
      if (r.rel == "LUT") {
        sony.lut_file = r.file;
        break;
      }
  // 17: user-descriptive fields.
  sony.user_descriptive.reset();
  if (doc.user_descriptive_metadata) {
    metadata::SonyUserDescriptive u;
    // Each value is converted before the call, so apply_user_meta only has to pick the member. If
    // no listed name ends up with a value, the whole record stays unset.
    for (const auto& meta : doc.user_descriptive_metadata->meta) apply_user_meta(u, meta.name, sv::text(meta.content));
    if (!u.empty()) sony.user_descriptive = std::move(u);
  }
  // 18: start timecode, after the video rate above.
  if (doc.ltc_change_table) apply_start_timecode(*doc.ltc_change_table, m);
  // 19
  m.maker = metadata::MakerMeta(std::move(sony));
  return {};
}

}  // namespace media_metadata::maker_formats::sony
