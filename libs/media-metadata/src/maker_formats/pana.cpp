// Panasonic's P2 clip document: its record declarations, and the mapping into the metadata record.
#include "common/result.hpp"
#include "media_metadata/maker_formats/pana.hpp"

#include "../text.hpp"
#include "media_metadata/color_name.hpp"
#include "media_metadata/metadata.hpp"
#include "xml_bind.hpp"

namespace media_metadata::maker_formats::xml_bind {

using P = Presence;

// Specialises Bind for one pana struct, pairing its key table with its name. The variadic part is
// needed because the key list contains commas.
#define MM_XML_RECORD(T, ...)                    \
  template <>                                    \
  struct Bind<pana::T> {                         \
    static constexpr Key keys[] = {__VA_ARGS__}; \
    static constexpr RecordType type{#T, keys};  \
  };

// Records are declared from the inside out, so a nested record's specialisation exists before the
// parent that refers to it. Required is used for ClipContent, EssenceList and ClipMetadata, among
// others, which to_metadata reads without a presence test; members marked Optional are tested
// before use.
MM_XML_RECORD(Codec, key<&pana::Codec::bit_rate>("@BitRate", P::Optional), key<&pana::Codec::value>("$value", P::Optional))
MM_XML_RECORD(Video, key<&pana::Video::codec>("Codec", P::Optional), key<&pana::Video::active_line>("ActiveLine", P::Optional),
              key<&pana::Video::active_pixel>("ActivePixel", P::Optional), key<&pana::Video::bit_depth>("BitDepth", P::Optional),
              key<&pana::Video::frame_rate>("FrameRate", P::Optional),
              key<&pana::Video::start_timecode>("StartTimecode", P::Optional))
MM_XML_RECORD(Audio, key<&pana::Audio::channel>("Channel", P::Optional),
              key<&pana::Audio::sampling_rate>("SamplingRate", P::Optional),
              key<&pana::Audio::bits_per_sample>("BitsPerSample", P::Optional))
MM_XML_RECORD(EssenceList, key<&pana::EssenceList::video>("Video", P::Optional),
              key<&pana::EssenceList::audio>("Audio", P::Optional))
MM_XML_RECORD(Device, key<&pana::Device::manufacturer>("Manufacturer", P::Optional),
              key<&pana::Device::model_name>("ModelName", P::Optional))
MM_XML_RECORD(Shoot, key<&pana::Shoot::start_date>("StartDate", P::Optional))
MM_XML_RECORD(ClipMetadata, key<&pana::ClipMetadata::device>("Device", P::Optional),
              key<&pana::ClipMetadata::shoot>("Shoot", P::Optional))
MM_XML_RECORD(ClipContent, key<&pana::ClipContent::global_clip_id>("GlobalClipID", P::Optional),
              key<&pana::ClipContent::duration>("Duration", P::Optional),
              key<&pana::ClipContent::edit_unit>("EditUnit", P::Optional),
              key<&pana::ClipContent::essence_list>("EssenceList", P::Required),
              key<&pana::ClipContent::clip_metadata>("ClipMetadata", P::Required))
MM_XML_RECORD(Gamma, key<&pana::Gamma::capture_gamma>("CaptureGamma", P::Optional))
MM_XML_RECORD(Gamut, key<&pana::Gamut::capture_gamut>("CaptureGamut", P::Optional))
MM_XML_RECORD(CameraUnitMetadata, key<&pana::CameraUnitMetadata::gamma>("Gamma", P::Optional),
              key<&pana::CameraUnitMetadata::gamut>("Gamut", P::Optional))
MM_XML_RECORD(AcquisitionMetadata,
              key<&pana::AcquisitionMetadata::camera_unit_metadata>("CameraUnitMetadata", P::Optional))
MM_XML_RECORD(UserArea, key<&pana::UserArea::acquisition_metadata>("AcquisitionMetadata", P::Required))
MM_XML_RECORD(PanasonicXml, key<&pana::PanasonicXml::clip_content>("ClipContent", P::Required),
              key<&pana::PanasonicXml::user_area>("UserArea", P::Required))

#undef MM_XML_RECORD

}  // namespace media_metadata::maker_formats::xml_bind

namespace media_metadata::maker_formats::pana {

namespace {

// An RFC 3339 date-time with its UTC offset, as written (no trimming); anything else none.
std::optional<metadata::Datetime> rfc3339(std::string_view t) {
  auto d = metadata::Datetime::parse(t);
  if (!d || d->kind != metadata::Datetime::Kind::WithOffset || t.empty()) return std::nullopt;
  // Insists on a written offset at the very end: a Z, or a sign six characters from the end. In
  // "2024-03-15T10:00:00+09:00" that is index 19 of 25, whereas "+0900" puts a digit there and is
  // refused.
  if (t.back() != 'Z' && t.back() != 'z' && (t.size() < 6 || (t[t.size() - 6] != '+' && t[t.size() - 6] != '-')))
    return std::nullopt;
  return d;
}

// The BitRate attribute (Mbit/s) in bit/s: trimmed, an optional "+", digits; none when it does not
// read or the product leaves the 64-bit range.
std::optional<std::uint64_t> bit_rate(std::string_view raw) {
  std::string_view t = detail::trim_unicode(raw);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Catches a lone "+" as well as blank input, either of which would otherwise read as 0.
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // On overflow the builtins still store a wrapped value in v, so the function returns before v
    // can be used.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  // "50" becomes 50000000. The largest input that survives this step is 18446744073709.
  if (__builtin_mul_overflow(v, 1000000u, &v)) return std::nullopt;
  return v;
}

}  // namespace

// The key table holds pointers to members of PanasonicXml, so the type passed here must match the
// object being filled. A failed read returns the error and no partly filled document.
Result<PanasonicXml> parse_xml(std::string_view text) {
  PanasonicXml doc;
  TAVRIN_TRY_VOID(xml_bind::read_document(text, xml_bind::Bind<PanasonicXml>::type, &doc));
  return doc;
}

// Converts the bytes to text first, then hands over to the overload above; a conversion failure is
// returned before any XML is read.
Result<PanasonicXml> parse_xml(std::span<const std::uint8_t> bytes) {
  auto text = TAVRIN_TRY(xml_bind::utf8_text(bytes));
  return parse_xml(text);
}

// Each group has its own rule for values already in m: identifier and creation time are
// overwritten even by nothing, audio only fills gaps, and the device is replaced only if the
// document has one. Calling this after another source has filled m therefore gives a different
// result from calling it before.
Result<void> PanasonicXml::to_metadata(metadata::Metadata& m) const {
  const ClipContent& clip = clip_content;
  // 1, 2: identifier and creation time, replaced.
  m.general.umid = clip.global_clip_id;
  const auto& shoot = clip.clip_metadata.shoot;
  // A start date that is missing or lacks an offset clears an earlier creation time rather than
  // keeping it.
  m.general.create_time = shoot && shoot->start_date ? rfc3339(*shoot->start_date) : std::nullopt;

  // 3: video. A bit depth beyond 16 bits leaves the field empty.
  if (const auto& v = clip.essence_list.video) {
    // The range test comes before the narrowing cast; without it 65546 would turn into a plausible
    // 10. When the document has video but no usable depth, the existing one is cleared.
    m.video.bit_depth = v->bit_depth && *v->bit_depth <= 0xFFFF ? std::optional(static_cast<std::uint16_t>(*v->bit_depth))
                                                                : std::nullopt;
    // Without a Codec element the existing bit rate stays; with one, a missing or unreadable
    // BitRate clears it.
    if (v->codec) m.video.bit_rate = v->codec->bit_rate ? bit_rate(*v->codec->bit_rate) : std::nullopt;
  }
  // 4: audio; values already in the record win.
  if (const auto& a = clip.essence_list.audio) {
    auto& audio = m.audio_mut();
    if (!audio.channels && a->channel) audio.channels = a->channel;
    if (!audio.sample_rate && a->sampling_rate) audio.sample_rate = a->sampling_rate;
  }
  // 5: the device, replaced whole.
  if (const auto& d = clip.clip_metadata.device) {
    // Built from scratch so that no field of an earlier device survives next to the new
    // manufacturer and model.
    metadata::Device dev;
    dev.manufacturer = d->manufacturer;
    dev.model = d->model_name;
    m.device = std::move(dev);
  }
  // 6: colour names and the maker record.
  const CameraUnitMetadata* unit = camera_unit();
  // Without a camera unit the colour fields and any earlier maker record stay untouched, and the
  // call still succeeds.
  if (!unit) return {};
  std::optional<std::string> gamma = unit->gamma ? unit->gamma->capture_gamma : std::nullopt;
  std::optional<std::string> gamut = unit->gamut ? unit->gamut->capture_gamut : std::nullopt;
  color_name::project_color_to_video(m, gamma, gamut);
  // Must come after the colour projection, since the two strings are moved out here. The maker
  // record is replaced even when both are empty.
  m.maker = metadata::MakerMeta(metadata::PanasonicMeta{std::move(gamma), std::move(gamut)});
  return {};
}

}  // namespace media_metadata::maker_formats::pana
