/*
 * Finds the gamma and gamut of a clip. extract_gamma_gamut chooses by extension: some formats
 * return at once with a flag, and the others are checked for an Insta360 trailer and then walked
 * box by box with GammaGamutVisitor. visit_box hands the boxes it knows to the parsers, which pass
 * values to store_gamma and store_gamut, where the first non-empty one wins. State is carried
 * between boxes, so keys must come before ilst and hdlr before xml. CRM clips that yield nothing
 * fall back to their timed metadata.
 */
#include "common/result.hpp"
#include "media_metadata/color_space.hpp"

#include <cstring>

#include "log.hpp"
#include "media_metadata/exif/tag.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/library.hpp"
#include "media_metadata/maker_records/insta360.hpp"
#include "media_metadata/maker_records/nikon.hpp"
#include "media_metadata/maker_formats/canon.hpp"
#include "media_metadata/maker_formats/pana.hpp"
#include "media_metadata/maker_formats/sony_nrt.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/parse.hpp"
#include "text.hpp"

namespace media_metadata::color_space {

using mp4::fourcc;
using mp4::visitor::Action;

namespace {
constexpr const char* kColorSpaceTarget = "media_metadata::color_space";
}

// Keeps the first non-empty value, so sources met earlier in the walk take precedence. A gamma
// alone is enough to end the search.
void GammaGamutVisitor::store_gamma(const std::optional<std::string>& v) {
  if (!gamma && v && !v->empty()) gamma = v;
  if (gamma) done = true;
}
// Tests gamma on purpose of the same rule: a gamut alone does not end the walk. done is read only
// when the next box is visited, so a parser that has just stored a gamma can still store the gamut
// from the same box.
void GammaGamutVisitor::store_gamut(const std::optional<std::string>& v) {
  if (!gamut && v && !v->empty()) gamut = v;
  if (gamma) done = true;
}

void GammaGamutVisitor::parse_sony_xml(std::span<const std::uint8_t> text) {
  auto doc = maker_formats::sony::parse_nrt_xml(text);
  if (!doc || !doc->acquisition_record) return;
  for (const auto& g : doc->acquisition_record->groups) {
    if (g.name != "CameraUnitMetadataSet") continue;
    for (const auto& item : g.items) {
      if (item.name == "CaptureGammaEquation") store_gamma(item.value);
      else if (item.name == "CaptureColorPrimaries") store_gamut(item.value);
    }
  }
}

void GammaGamutVisitor::parse_panasonic_xml(std::span<const std::uint8_t> text) {
  auto doc = maker_formats::pana::parse_xml(text);
  if (!doc) return;
  const auto* unit = doc->camera_unit();
  if (!unit) return;
  if (unit->gamma) store_gamma(unit->gamma->capture_gamma);
  if (unit->gamut) store_gamut(unit->gamut->capture_gamut);
}

void GammaGamutVisitor::parse_quicktime_keys(const mp4::box::KeysBox& k) {
  std::vector<std::string> names;
  names.reserve(k.names.size());
  // Names are decoded lossily rather than dropped, because parse_quicktime_ilst looks them up by
  // position and a gap would shift the ones after it.
  for (const auto& n : k.names) names.push_back(detail::utf8_lossy(n));
  keys = std::move(names);
}

void GammaGamutVisitor::parse_quicktime_ilst(const mp4::box::IlstBox& ilst) {
  // Without an earlier keys box the items have no names, so none can be used.
  if (!keys) return;
  for (std::size_t p = 0; p < ilst.items.size(); ++p) {
    const auto& item = ilst.items[p];
    const std::string* name = nullptr;
    std::uint32_t k = item.key_index;
    // Key indexes start at 1, so index 1 is the first name. An index of 0 or beyond the list falls
    // back to the item's own position.
    if (k >= 1 && k <= keys->size()) name = &(*keys)[k - 1];
    else if (p < keys->size()) name = &(*keys)[p];
    if (!name) continue;
    auto text = item.text();
    if (!text) continue;
    if (*name == "com.atomos.hdr.gamma") store_gamma(*text);
    else if (*name == "com.atomos.hdr.gamut") store_gamut(*text);
    else if (*name == "com.panasonic.Semi-Pro.metadata.xml")
      parse_panasonic_xml({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
  }
}

void GammaGamutVisitor::parse_canon_exif(const std::vector<exif::tiff::Ifd>& directories) {
  using exif::tag::TagNamespace;
  for (const auto& ifd : directories)
    for (const auto& f : ifd.fields) {
      if (f.ns != TagNamespace::CanonLogInfo) continue;
      if (f.tag == 11) {
        auto text = exif::tag::display_value({f.ns, f.tag}, f.value);
        // "OFF" means no log curve was set; storing it would end the search and block a later
        // source.
        if (text != "OFF") store_gamma(text);
      } else if (f.tag == 9) {
        store_gamut(exif::tag::display_value({f.ns, f.tag}, f.value));
      }
    }
}

void GammaGamutVisitor::parse_fujifilm_exif(const std::vector<exif::tiff::Ifd>& directories) {
  using exif::tag::TagNamespace;
  for (const auto& ifd : directories)
    for (const auto& f : ifd.fields) {
      if (f.ns != TagNamespace::Fuji || f.tag != 0x3803) continue;
      auto text = exif::tag::display_value({f.ns, f.tag}, f.value);
      // "Normal" is passed over in the same way as Canon's "OFF", leaving gamma open for another
      // source.
      if (text != "Normal") store_gamma(text);
    }
}

// Only these two picture control bases say anything about colour. "N-LOG" gives a gamma alone,
// while "RWGLOG3G10" is split into the gamma "Log 3G10" and the gamut "REDWideGamutRGB".
void GammaGamutVisitor::parse_nikon_nctg(const std::optional<std::string>& base) {
  if (!base) return;
  if (*base == "N-LOG") {
    store_gamma(std::string("N-LOG"));
    done = true;
  } else if (*base == "RWGLOG3G10") {
    store_gamma(std::string("Log 3G10"));
    store_gamut(std::string("REDWideGamutRGB"));
    done = true;
  }
}

Result<Action> GammaGamutVisitor::visit_box(io::Reader& r, const mp4::box::BoxHeader& h, const mp4::path::BoxPath& p) {
  // The search ends at the first box visited after a gamma was found.
  if (done) return Action::Stop;
  const std::uint32_t t = h.type.code;
  if (t == fourcc("ftyp")) {
    auto ftyp = TAVRIN_TRY(mp4::box::read_ftyp(r, h));
    for (std::uint32_t b : ftyp.compatible_brands)
      if (b == fourcc("ARRI") || b == fourcc("arri")) {
        // An ARRI brand stops the walk before any colour is read; extract_gamma_gamut then returns
        // the flagged result.
        arri = true;
        return Action::Stop;
      }
    return Action::Skip;
  }
  // Boxes that hold other boxes. One missing from this list, and without a case of its own below,
  // is skipped together with all its children.
  static constexpr std::uint32_t kContainers[] = {
      fourcc("moov"), fourcc("trak"), fourcc("tref"), fourcc("edts"), fourcc("mdia"), fourcc("minf"),
      fourcc("iref"), fourcc("iprp"), fourcc("ipco"), fourcc("stbl"), fourcc("wave"), fourcc("schi"),
      fourcc("sinf"), fourcc("udta"), fourcc("dinf"), fourcc("NCDT")};
  for (std::uint32_t c : kContainers)
    if (t == c) return Action::Descend;
  // Among uuid boxes only Canon's is entered.
  if (t == fourcc("uuid")) return h.user_type == mp4::box::kCanonUuid ? Action::Descend : Action::Skip;
  if (t == fourcc("meta")) {
    // Forgets the handler of an earlier meta box, which would otherwise decide how an xml box in
    // this one is read.
    meta_handler.reset();
    // Moves past the version field, which the walk would otherwise take for the header of a child
    // box.
    TAVRIN_TRY_VOID(mp4::skip_meta_version(r, h));
    return Action::Descend;
  }
  if (t == fourcc("hdlr")) {
    // Media tracks have hdlr boxes too; only one directly inside meta may set the handler used for
    // xml.
    if (p.ends_with({mp4::box::BoxType("meta")})) {
      auto hd = TAVRIN_TRY(mp4::box::read_hdlr(r, h));
      meta_handler = hd.handler_type;
    }
    return Action::Skip;
  }
  if (t == fourcc("keys")) {
    auto k = TAVRIN_TRY(mp4::box::read_keys(r, h));
    parse_quicktime_keys(k);
    return Action::Skip;
  }
  if (t == fourcc("ilst")) {
    auto ilst = TAVRIN_TRY(mp4::box::read_ilst(r, h));
    parse_quicktime_ilst(ilst);
    return Action::Skip;
  }
  if (t == fourcc("xml ")) {
    auto text = TAVRIN_TRY(mp4::box::read_xml_text(r, h));
    // The handler type is what tells the two XML dialects apart. With another handler, or none
    // seen yet, the text is ignored.
    if (meta_handler == fourcc("psmd")) parse_panasonic_xml(text);
    else if (meta_handler == fourcc("nrtm")) parse_sony_xml(text);
    return Action::Skip;
  }
  if (t == fourcc("MVTG")) {
    auto payload = TAVRIN_TRY(mp4::box::read_payload(r, h));
    // Guards the subspan(16) below, which needs at least 16 bytes; exactly 16 leaves an empty
    // body.
    if (payload.size() < 16) {
      MM_DEBUG(kColorSpaceTarget, "MVTG payload of {} bytes is too short for its TIFF structure; passed over", payload.size());
      return Action::Skip;
    }
    // Fujifilm's directories follow a 16-byte header: cameras write the first directory there directly
    // (little-endian, offsets counted from it); a TIFF header in its place is read as well. Their maker note
    // is Fujifilm's.
    auto body = std::span<const std::uint8_t>(payload).subspan(16);
    bool header = body.size() >= 4 && (std::memcmp(body.data(), "II*\0", 4) == 0 || std::memcmp(body.data(), "MM\0*", 4) == 0);
    io::MemReader tiff(body);
    exif::tiff::Parser parser(true, exif::tiff::kMakerFujifilm);
    // A body without a TIFF header is parsed from its first byte as a directory, as the second
    // argument tells the parser. A parse error here ends the whole walk, while one in CNDA is only
    // logged.
    auto directories = TAVRIN_TRY(parser.parse_tiff(tiff, !header));
    parse_fujifilm_exif(directories);
    return Action::Skip;
  }
  if (t == fourcc("CNDA")) {
    // Canon's EXIF directories; a payload that is not a TIFF structure holds none.
    auto payload = TAVRIN_TRY(mp4::box::read_payload(r, h));
    io::MemReader tiff(payload);
    exif::tiff::Parser parser(true, exif::tiff::kMakerCanon);
    if (auto directories = parser.parse_tiff(tiff)) parse_canon_exif(*directories);
    else MM_DEBUG(kColorSpaceTarget, "CNDA holds no EXIF directories: {}", directories.error().display());
    return Action::Skip;
  }
  if (t == fourcc("NCTG")) {
    auto payload = TAVRIN_TRY(mp4::box::read_payload(r, h));
    auto nikon = metadata::read_nctg(payload);
    // Without picture control data the parser gets nullopt and stores nothing.
    parse_nikon_nctg(nikon.picture_control_data ? nikon.picture_control_data->picture_control_base : std::nullopt);
    return Action::Skip;
  }
  return Action::Skip;
}

}  // namespace media_metadata::color_space

namespace media_metadata {

// Finding no colour is not an error: the result then has both values empty. Errors are for a
// missing or unsupported extension and for failed reads.
Result<GammaGamut> extract_gamma_gamut(const std::filesystem::path& path) {
  auto ext = metadata::dispatch_extension(path);
  if (!ext) return fail(error::Error::unsupported("No file extension"));
  // These formats are not opened here; they return empty values with the third member true, the
  // same result as for an ARRI file.
  if (*ext == "braw" || *ext == "r3d" || *ext == "nev" || *ext == "mxf") return GammaGamut{{}, {}, true};
  if (*ext != "mp4" && *ext != "mov" && *ext != "crm" && *ext != "osv" && *ext != "insv")
    return fail(error::Error::unsupported("Format '" + *ext + "' not supported for gamma extraction"));
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  auto trailer = TAVRIN_TRY(maker_formats::insta360::read_trailer(file));
  // A trailer settles the result even when it has no log gamma, so the boxes are not read for such
  // clips.
  if (trailer) return GammaGamut{trailer->log_gamma(), std::nullopt, false};
  // Reading the trailer moves the file position, and the box walk has to begin at the start.
  TAVRIN_TRY_VOID(file.seek(0));
  color_space::GammaGamutVisitor v;
  TAVRIN_TRY_VOID(mp4::parse_with_visitor(file, v));
  if (v.arri) return GammaGamut{{}, {}, true};
  // The fallback needs both values to be missing; a gamut found by the walk is enough to keep it
  // from running.
  if (!v.gamma && !v.gamut && *ext == "crm") {
    // Canon CRM clips carry their colour settings in the timed metadata of the first sample; only a failed seek
    // counts, a missing or unreadable sample leaves the result empty.
    TAVRIN_TRY_VOID(file.seek(0));
    auto loc = mp4::get_sample_size_and_offset(file, 0, 0);
    if (!loc) {
      MM_DEBUG(color_space::kColorSpaceTarget, "CRM first sample not found: {}", loc.error().display());
    } else if (auto c = maker_formats::canon::read_canon_ctmd(file, loc->size, loc->offset); !c) {
      MM_DEBUG(color_space::kColorSpaceTarget, "CRM first sample is not Canon timed metadata: {}", c.error().display());
    } else if (c->gamma || c->gamut) {
      return GammaGamut{c->gamma, c->gamut, false};
    }
  }
  // Either value may still be empty, for example when the walk found only a gamma.
  return GammaGamut{v.gamma, v.gamut, false};
}

}  // namespace media_metadata
