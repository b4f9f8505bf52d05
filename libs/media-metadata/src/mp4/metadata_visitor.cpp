// The metadata record of an MP4/QuickTime file, built from what the walk kept.
#include <algorithm>

#include "../log.hpp"
#include "../text.hpp"
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/color_name.hpp"
#include "media_metadata/color_space.hpp"
#include "media_metadata/exif/exif.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "media_metadata/maker_formats/pana.hpp"
#include "media_metadata/maker_formats/sony.hpp"
#include "media_metadata/maker_formats/sony_nrt.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/mp4/metadata_visitor.hpp"
#include "walk.hpp"

namespace media_metadata::mp4 {

namespace {

constexpr const char* kMetadataVisitorTarget = "media_metadata::mp4::metadata_visitor";
constexpr std::int64_t kMac1904ToUnix = 2082844800;

}  // namespace

metadata::Manufacturers manufacturer_from_ftyp(const box::FileTypeBox& f) {
  using M = metadata::Manufacturers;
  if (f.major_brand == fourcc("niko")) return M::Nikon;
  if (f.major_brand == fourcc("XAVC")) return M::Sony;
  auto has = [&](std::uint32_t b) {
    for (auto c : f.compatible_brands)
      if (c == b) return true;
    return false;
  };
  if (has(fourcc("ARRI"))) return M::ARRI;
  if (has(fourcc("pana"))) return M::Panasonic;
  if (has(fourcc("niko"))) return M::Nikon;
  if (has(fourcc("CAEP"))) return M::Canon;
  return M::Unidentified;
}

namespace {

std::optional<std::int64_t> to_ms(std::uint64_t duration, std::uint32_t timescale) {
  if (!duration || duration == walk::kUnknownDuration) return std::nullopt;
  return checked::millis(duration, timescale);
}

// The duration of a fragmented movie: the `mehd` duration, else the longest track counting its fragments'
// samples, else the segment index; the movie header's own duration when it is longer (it covers the samples
// of the movie box). None when nothing gives one: a movie header of 0 there means "not known".
std::optional<std::int64_t> fragmented_duration_ms(const Mp4Info& info, std::optional<std::int64_t> header_ms) {
  const std::uint32_t movie_scale = info.mvhd ? info.mvhd->timescale : 0;
  if (info.fragment_duration)
    if (auto d = to_ms(*info.fragment_duration, movie_scale)) return d;
  std::optional<std::int64_t> best;
  for (const auto& t : info.tracks) {
    if (!t.fragment_runs || !t.mdhd) continue;
    auto d = to_ms(t.total_duration(), t.mdhd->timescale);
    if (d && (!best || *d > *best)) best = d;
  }
  if (!best && info.segment_index) best = to_ms(info.segment_index->duration, info.segment_index->timescale);
  if (header_ms && *header_ms > 0 && (!best || *header_ms > *best)) best = header_ms;
  return best;
}

// Canon's EXIF directories (the `CNDA` box of Canon's metadata box): the EXIF section, the camera and lens,
// and the log gamma and colour space of the Canon log information.
void apply_canon_cnda(std::span<const std::uint8_t> payload, metadata::Metadata& m) {
  io::MemReader tiff(payload);
  exif::tiff::Parser parser(true, exif::tiff::kMakerCanon);
  auto ifds = parser.parse_tiff(tiff);
  if (!ifds) {
    MM_DEBUG(kMetadataVisitorTarget, "CNDA holds no EXIF directories: {}", ifds.error().display());
    return;
  }
  using exif::tag::TagNamespace;
  auto text = [&](TagNamespace ns, std::uint16_t tag) -> std::optional<std::string> {
    for (const auto& ifd : *ifds)
      if (const auto* f = ifd.find(tag, ns)) {
        const auto* a = f->value.as<std::vector<std::string>>();
        if (!a || a->empty()) continue;
        std::string s = detail::utf8_lossy({reinterpret_cast<const std::uint8_t*>(a->front().data()), a->front().size()});
        auto trimmed = detail::trim_unicode(s);
        if (!trimmed.empty()) return std::string(trimmed);
      }
    return std::nullopt;
  };
  // Fields the file's other places have not given already.
  auto fill = [&m](std::optional<std::string> metadata::Device::*slot, std::optional<std::string> v) {
    if (v && !(m.device && (*m.device).*slot)) m.device_mut().*slot = std::move(v);
  };
  fill(&metadata::Device::manufacturer, text(TagNamespace::Tiff, 271));
  fill(&metadata::Device::model, text(TagNamespace::Tiff, 272));
  fill(&metadata::Device::firmware, text(TagNamespace::Canon, 7));
  fill(&metadata::Device::firmware, text(TagNamespace::Tiff, 305));
  fill(&metadata::Device::serial_no, text(TagNamespace::Exif, 42033));
  fill(&metadata::Device::lens_model, text(TagNamespace::Exif, 42036));
  fill(&metadata::Device::lens_serial_no, text(TagNamespace::Exif, 42037));
  color_space::GammaGamutVisitor colour;
  colour.parse_canon_exif(*ifds);
  color_name::project_color_to_video(m, colour.gamma, colour.gamut);
  m.maker_kind = metadata::Manufacturers::Canon;
  if (!m.exif) m.exif = exif::ExifMeta{exif::directories_from_ifds(*ifds)};
}

void apply_ftyp(const box::FileTypeBox& f, metadata::Metadata& m) {
  m.general.format = f.major_brand == fourcc("qt  ") ? "QuickTime" : "MPEG-4";
  auto maker = manufacturer_from_ftyp(f);
  if (maker == metadata::Manufacturers::Unidentified) return;
  m.maker_kind = maker;
  auto& d = m.device_mut();
  if (!d.manufacturer) d.manufacturer = metadata::manufacturer_display_name(maker);
}

void apply_documents(const Mp4Info& info, metadata::Metadata& m) {
  for (const auto& [handler, doc] : info.xml_docs) {
    if (handler == fourcc("nrtm")) {
      auto nrt = maker_formats::sony::parse_nrt_xml(doc);
      if (!nrt) {
        MM_DEBUG(kMetadataVisitorTarget, "Failed to parse XML as Sony NonRealTimeMeta: {}", nrt.error().display());
        continue;
      }
      if (auto r = maker_formats::sony::nrt_to_metadata(*nrt, m); !r)
        MM_DEBUG(kMetadataVisitorTarget, "Failed to read Sony NonRealTimeMeta: {}", r.error().display());
    } else if (handler == fourcc("psmd")) {
      auto p2 = maker_formats::pana::parse_xml(doc);
      if (!p2) {
        MM_DEBUG(kMetadataVisitorTarget, "Failed to parse XML as Panasonic P2 clip XML: {}", p2.error().display());
        continue;
      }
      if (auto r = p2->to_metadata(m); !r)
        MM_DEBUG(kMetadataVisitorTarget, "Failed to read Panasonic P2 clip XML: {}", r.error().display());
    }
  }
}

// ARRI's colour items of the QuickTime item list ("…ColorGamma", "…ColorGamut" and their SxS forms), by the last
// part of their key names, to the canonical curve and gamut names.
void apply_arri_colour_items(const Mp4Info& info, metadata::Metadata& m) {
  for (std::size_t p = 0; p < info.ilst.size(); ++p) {
    const auto& item = info.ilst[p];
    const std::vector<std::uint8_t>* key = nullptr;
    std::uint32_t k = item.key_index;
    if (k >= 1 && k <= info.keys.size()) key = &info.keys[k - 1];
    else if (p < info.keys.size()) key = &info.keys[p];
    if (!key) continue;
    std::string_view name(reinterpret_cast<const char*>(key->data()), key->size());
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    bool gamma = name == "ColorGamma" || name == "ColorGammaSxS";
    bool gamut = name == "ColorGamut" || name == "ColorGamutSxS";
    if (!gamma && !gamut) continue;
    auto text = item.text();
    if (!text) continue;
    (gamma ? m.video.gamma : m.video.color_gamut) = maker_formats::arri::ilst_gamma_gamut(*text);
  }
}

// A QuickTime date as phones write it, "2023-05-01T10:20:30+0200" (the offset also with its colon or Z).
std::optional<metadata::Datetime> quicktime_date(std::string_view text) {
  std::string t(detail::trim_unicode(text));
  if (t.size() >= 5) {
    std::string_view tail = std::string_view(t).substr(t.size() - 5);
    if ((tail[0] == '+' || tail[0] == '-') && std::all_of(tail.begin() + 1, tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
      t.insert(t.size() - 2, ":");
  }
  auto d = metadata::Datetime::parse(t);
  if (!d || d->kind != metadata::Datetime::Kind::WithOffset) return std::nullopt;
  return d;
}

// The device and date QuickTime's own places state: the `mdta` keys of Apple's metadata
// (com.apple.quicktime.make, .model, .software, .creationdate), the item list's and the user data's
// `©mak` and `©mod`. Each fills a field nothing else has filled (a maker's record keeps precedence); the
// creation date with its offset replaces the movie header's time in UTC.
void apply_quicktime_keys(const Mp4Info& info, const std::optional<metadata::Datetime>& movie_time,
                          metadata::Metadata& m) {
  std::optional<std::string> make = info.qt_make, model = info.qt_model, software, created;
  for (std::size_t p = 0; p < info.ilst.size(); ++p) {
    const auto& item = info.ilst[p];
    auto text = item.text();
    if (!text) continue;
    std::string_view name;
    std::uint32_t k = item.key_index;
    if (k == fourcc("\xA9mak")) name = "com.apple.quicktime.make";
    else if (k == fourcc("\xA9mod")) name = "com.apple.quicktime.model";
    else if (k >= 1 && k <= info.keys.size())
      name = std::string_view(reinterpret_cast<const char*>(info.keys[k - 1].data()), info.keys[k - 1].size());
    else continue;
    std::string value(detail::trim_unicode(*text));
    if (value.empty()) continue;
    if (name == "com.apple.quicktime.make") { if (!make) make = value; }
    else if (name == "com.apple.quicktime.model") { if (!model) model = value; }
    else if (name == "com.apple.quicktime.software") { if (!software) software = value; }
    else if (name == "com.apple.quicktime.creationdate") { if (!created) created = value; }
  }
  if (make || model || software) {
    auto& d = m.device_mut();
    if (make && !d.manufacturer) d.manufacturer = make;
    if (model && !d.model) d.model = model;
    if (software && !d.firmware) d.firmware = software;
  }
  if (created && (!m.general.create_time || m.general.create_time == movie_time))
    if (auto dt = quicktime_date(*created)) m.general.create_time = dt;
}

// An ARRI clip's creation time from the ADMD block of its first video sample, also kept as the ARRI record's
// clip creation time.
void finish_arri_creation_time(io::Reader& r, metadata::Metadata& m) {
  if (m.maker_kind != metadata::Manufacturers::ARRI) return;
  auto payload = maker_formats::arri::read_admd_payload(r, 0);
  if (!payload) {
    MM_DEBUG(kMetadataVisitorTarget, "ARRI ADMD of the first frame not read: {}", payload.error().display());
    return;
  }
  if (!*payload) return;
  auto text = maker_formats::arri::parse_admd_creation_time(**payload);
  if (!text) return;
  if (auto dt = metadata::Datetime::parse(*text)) m.general.create_time = dt;
  if (!m.maker) m.maker = metadata::MakerMeta(metadata::ArriMeta{});
  if (auto* a = std::get_if<metadata::ArriMeta>(&*m.maker)) a->clip_creation_time = *text;
}

// Marks the file as DJI's and moves the held `©res` and `fsid` values into the DJI record.
void claim_dji(const Mp4Info& info, metadata::Metadata& m) {
  m.maker_kind = metadata::Manufacturers::DJI;
  if (!m.device || !m.device->manufacturer) m.device_mut().manufacturer = "DJI";
  if (!m.maker || !std::holds_alternative<metadata::DJIMeta>(*m.maker)) m.maker = metadata::MakerMeta(metadata::DJIMeta{});
  auto& dji = std::get<metadata::DJIMeta>(*m.maker);
  if (info.fsid) dji.source_path = info.fsid;
  if (const auto& q = info.qt_resolution) {
    dji.tv_system = q->tv_system;
    dji.video_type = q->video_type;
    if (q->speed_ratio != 0) dji.speed_ratio = q->speed_ratio;
  }
}

// GoPro's GPMF box: the camera's identity and creation time, and the items for the maker section.
void parse_gopro_gpmf(std::span<const std::uint8_t> payload, metadata::Metadata& m) {
  maker_formats::gopro::GPMF g{maker_formats::gopro::parse_gpmf_items(payload, 0)};
  auto info = maker_formats::gopro::gpmf_camera_info(g);
  auto& d = m.device_mut();
  if (!d.manufacturer) d.manufacturer = "GoPro";
  m.maker_kind = metadata::Manufacturers::GoPro;
  if (!d.model) d.model = info.model;
  if (!d.serial_no) d.serial_no = info.serial;
  if (!d.firmware) d.firmware = info.firmware;
  if (info.log_gamma) color_name::project_color_to_video(m, info.log_gamma, std::nullopt);
  if (info.created) m.general.create_time = info.created;
  if (!m.maker) m.maker = metadata::MakerMeta(metadata_visitor::gpmf_items_to_meta(g.items));
}

void parse_nikon_nctg(std::span<const std::uint8_t> payload, metadata::Metadata& m) {
  metadata::NikonMeta n = metadata::read_nctg(payload);
  if (n.picture_control_data && n.picture_control_data->picture_control_base) {
    const std::string& base = *n.picture_control_data->picture_control_base;
    if (base == "N-LOG") {
      if (!m.video.gamma) m.video.gamma = "N-Log";
    } else if (base == "RWGLOG3G10") {
      if (!m.video.gamma) m.video.gamma = "Log 3G10";
      if (!m.video.color_gamut) m.video.color_gamut = "REDWideGamutRGB";
    }
  }
  if (!m.device || !m.device->manufacturer) m.device_mut().manufacturer = "Nikon";
  m.maker_kind = metadata::Manufacturers::Nikon;
  m.maker = metadata::MakerMeta(std::move(n));
}

}  // namespace

Result<metadata::Metadata> metadata_from_info(io::Reader& r, const Mp4Info& info) {
  metadata::Metadata m;
  // A movie without a file type box is QuickTime's own layout, older than the box.
  m.general.format = "QuickTime";
  if (info.ftyp) apply_ftyp(*info.ftyp, m);
  if (info.mvhd && info.mvhd->timescale) {
    // A movie header of 0 is a duration of 0, unless fragments follow (see fragmented_duration_ms).
    if (info.mvhd->duration == 0) m.general.duration = 0;
    else m.general.duration = to_ms(info.mvhd->duration, info.mvhd->timescale);
    if (info.mvhd->creation_time > static_cast<std::uint64_t>(kMac1904ToUnix)) {
      std::int64_t unix = static_cast<std::int64_t>(info.mvhd->creation_time) - kMac1904ToUnix;
      std::int64_t days = unix / 86400, secs = unix % 86400;
      // Civil date from days since 1970-01-01.
      std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
      std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
      metadata::Datetime dt;
      dt.kind = metadata::Datetime::Kind::WithOffset;
      dt.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
      dt.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
      dt.year = static_cast<int>(yoe + era * 400 + (dt.month <= 2 ? 1 : 0));
      dt.hour = static_cast<unsigned>(secs / 3600);
      dt.minute = static_cast<unsigned>(secs / 60 % 60);
      dt.second = static_cast<unsigned>(secs % 60);
      m.general.create_time = dt;
    }
  }
  const std::optional<metadata::Datetime> movie_time = m.general.create_time;
  if (info.fragmented) m.general.duration = fragmented_duration_ms(info, m.general.duration);
  for (const auto& t : info.tracks) {
    if (t.handler == fourcc("vide")) walk::add_video_track(r, t, info.fragmented, info.mvhd ? info.mvhd->timescale : 0, m);
    else if (t.handler == fourcc("soun")) walk::flush_current_track(r, t, m);
  }
  for (const auto& t : info.tracks) {
    if (t.handler != fourcc("tmcd") && t.entry_code() != fourcc("tmcd")) continue;
    auto done = walk::read_timecode_track(r, t, m);
    if (!done) MM_DEBUG(kMetadataVisitorTarget, "timecode track not read: {}", done.error().display());
    if (m.timecode) break;
  }
  if (auto tm = walk::read_timed_meta(r, info, m); !tm)
    MM_DEBUG(kMetadataVisitorTarget, "timed metadata not read: {}", tm.error().display());
  apply_documents(info, m);
  apply_arri_colour_items(info, m);
  finish_arri_creation_time(r, m);
  if (info.has_dbgi) claim_dji(info, m);
  if (info.nctg) parse_nikon_nctg(*info.nctg, m);
  if (info.gpmf) parse_gopro_gpmf(*info.gpmf, m);
  if (info.cnda) apply_canon_cnda(*info.cnda, m);
  apply_quicktime_keys(info, movie_time, m);
  return m;
}

Result<metadata::Metadata> mp4_read_metadata(io::Reader& r, bool thumbnail) {
  (void)thumbnail;  // MP4 files carry no picture this reader hands on
  TAVRIN_TRY_VOID(r.seek(0));
  Mp4Info info = TAVRIN_TRY(read_info(r));
  // Empty, text or random bytes under an MP4 name, or a file type and media data without the movie box a
  // recording cut short never wrote: no movie, no record.
  if (!info.has_movie) return fail(error::Error(error::Kind::BoxNotFound, "moov"));
  // A movie box cut short inside its tracks holds no whole record.
  if (info.tracks_cut_short) return fail(error::Error::invalid_data("moov is cut short inside its tracks"));
  return metadata_from_info(r, info);
}

}  // namespace media_metadata::mp4
