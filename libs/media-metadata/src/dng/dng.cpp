/*
 * Parses a DNG's TIFF directories into one list and answers from it, either with the file's
 * summary, thumbnail and EXIF directories or with its timecode and displayable entries. The lookup
 * helpers take the first directory that holds a tag and give nullopt when the value is missing or
 * of an unfit type, so one bad field leaves one gap. A thumbnail comes from the embedded preview
 * if that works, else from the raw plane. XMP is parsed into entries of its own, which take the
 * place of the field holding the packet.
 */
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/dng/dng.hpp"
#include "media_metadata/keeping_reader.hpp"

#include <cmath>

#include "../log.hpp"
#include "../text.hpp"
#include "media_metadata/dng/preview.hpp"
#include "media_metadata/dng/raw.hpp"
#include "media_metadata/dng/thumbnail.hpp"
#include "media_metadata/dng/xmp.hpp"
#include "media_metadata/exif/exif.hpp"
#include "media_metadata/exif/tag.hpp"
#include "media_metadata/fps.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/present/exif_filter.hpp"
#include "media_metadata/thumbnail_norm.hpp"
#include "media_metadata/util.hpp"

namespace media_metadata::dng {

namespace {
constexpr const char* kDngTarget = "media_metadata::dng";
using exif::value::SRational;
using exif::value::URational;

// "%Y:%m:%d %H:%M:%S" as a date-time without zone.
std::optional<metadata::Datetime> parse_exif_datetime(std::string_view s) {
  // The exact length is checked first, which keeps every index below and in num inside the string.
  if (s.size() != 19 || s[4] != ':' || s[7] != ':' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int x = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      x = x * 10 + (s[i] - '0');
    }
    return x;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // Second 60 is let through for leap seconds. A blank date of all zeros fails here on its month.
  if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February has 29 days in 2024 and 2000 but 28 in 1900.
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*d > kDays[*mo - 1] + (*mo == 2 && leap ? 1 : 0)) return std::nullopt;
  metadata::Datetime dt;
  dt.kind = metadata::Datetime::Kind::WithoutOffset;
  dt.year = *y;
  dt.month = static_cast<unsigned>(*mo);
  dt.day = static_cast<unsigned>(*d);
  dt.hour = static_cast<unsigned>(*h);
  dt.minute = static_cast<unsigned>(*mi);
  dt.second = static_cast<unsigned>(*se);
  return dt;
}

// An offset of OffsetTimeOriginal as seconds east of UTC: a sign, the hours in one or two digits, a colon
// and two digits of minutes, whatever follows left aside (as exiftool reads it). A blank "   :  " of a
// camera without its zone set, or hours and minutes out of their range, is no offset.
std::optional<int> parse_exif_offset(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  // The colon sits at index 3 in "+05:30" and at index 2 in "+5:30". The digit test is false past
  // the end, so a short string is refused without reading beyond it.
  std::size_t colon = digit(1) && digit(2) ? 3 : 2;
  if (!digit(1) || colon >= s.size() || s[colon] != ':' || !digit(colon + 1) || !digit(colon + 2)) return std::nullopt;
  int hours = s[1] - '0';
  if (colon == 3) hours = hours * 10 + (s[2] - '0');
  const int minutes = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  // "-03:30" makes 210 minutes, which returns as -12600.
  const int seconds = (hours * 60 + minutes) * 60;
  return s[0] == '-' ? -seconds : seconds;
}

// The raw IFD's own value of a size tag, else the first in the whole list; cut to 16 bits.
std::optional<std::uint16_t> size_value(const Ifd* raw, const std::vector<Ifd>& ifds, std::uint16_t tag) {
  std::optional<std::uint32_t> v;
  if (raw)
    if (const auto* f = raw->find(tag)) v = f->value.first_uint();
  // This search also runs when the raw IFD has the tag but its value gives no unsigned number.
  if (!v) v = uint(ifds, TagNamespace::Tiff, tag);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v & 0xFFFF);
}

// Callers use the presence of a result to decide whether the field with the raw packet is dropped,
// so an empty packet counts as no XMP. The packet may be stored as plain bytes or as the Undefined
// type.
std::optional<std::vector<exif::Entry>> xmp_entries(const std::vector<Ifd>& ifds) {
  const auto* f = find(ifds, TagNamespace::Tiff, 700);
  if (!f) return std::nullopt;
  if (const auto* b = f->value.as<std::vector<std::uint8_t>>()) return b->empty() ? std::nullopt : xmp::parse(*b);
  if (const auto* u = f->value.as<exif::value::Undefined>())
    return u->bytes.empty() ? std::nullopt : xmp::parse(u->bytes);
  return std::nullopt;
}
}  // namespace

// Directories are searched in list order and the first match wins. The pointer refers into the
// list, so it must not be used after the list is changed or cleared.
const exif::tiff::Field* find(const std::vector<Ifd>& ifds, TagNamespace ns, std::uint16_t tag) {
  for (const auto& i : ifds)
    if (const auto* f = i.find(tag, ns)) return f;
  return nullptr;
}

// Uses only the first string of the field. Its bytes need not be UTF-8, so they are converted
// before the Unicode trim, and a field of nothing but blanks counts as missing.
std::optional<std::string> text(const std::vector<Ifd>& ifds, TagNamespace ns, std::uint16_t tag) {
  const auto* f = find(ifds, ns, tag);
  if (!f) return std::nullopt;
  const auto* a = f->value.as<std::vector<std::string>>();
  if (!a || a->empty()) return std::nullopt;
  std::string s = detail::utf8_lossy({reinterpret_cast<const std::uint8_t*>(a->front().data()), a->front().size()});
  auto t = detail::trim_unicode(s);
  if (t.empty()) return std::nullopt;
  // The trimmed view points into the local string, so it has to be copied out.
  return std::string(t);
}

std::optional<std::uint32_t> uint(const std::vector<Ifd>& ifds, TagNamespace ns, std::uint16_t tag) {
  const auto* f = find(ifds, ns, tag);
  return f ? f->value.first_uint() : std::nullopt;
}

// Tries the stored types in turn: rational, signed rational, floating point, then integer.
// 24000/1001 gives about 23.976, and a denominator of 0 divides as 1, so 25/0 gives 25.
std::optional<double> rational(const std::vector<Ifd>& ifds, std::uint16_t tag) {
  const auto* f = find(ifds, TagNamespace::Tiff, tag);
  if (!f) return std::nullopt;
  const auto& v = f->value;
  if (const auto* r = v.as<std::vector<URational>>(); r && !r->empty())
    return static_cast<double>(r->front().num) / static_cast<double>(r->front().den <= 1 ? 1 : r->front().den);
  if (const auto* s = v.as<std::vector<SRational>>(); s && !s->empty())
    return static_cast<double>(s->front().num) / static_cast<double>(s->front().den <= 1 ? 1 : s->front().den);
  if (const auto* d = v.as<std::vector<double>>(); d && !d->empty()) return d->front();
  if (auto u = v.first_uint()) return *u;
  return std::nullopt;
}

// A time that can't be parsed gives nullopt. A missing or unreadable offset only leaves the time
// without a zone.
std::optional<metadata::Datetime> shot_time(const std::vector<Ifd>& ifds) {
  const auto* f = find(ifds, TagNamespace::Exif, 36867);
  if (!f) return std::nullopt;
  const auto* a = f->value.as<std::vector<std::string>>();
  if (!a || a->empty()) return std::nullopt;
  auto dt = parse_exif_datetime(a->front());
  if (!dt) return dt;
  // The zone of the shot, where the camera wrote one: OffsetTimeOriginal as "+HH:MM" or "-HH:MM".
  if (const auto* o = find(ifds, TagNamespace::Exif, 36881))
    if (const auto* t = o->value.as<std::vector<std::string>>(); t && !t->empty())
      if (auto offset = parse_exif_offset(t->front())) {
        dt->kind = metadata::Datetime::Kind::WithOffset;
        dt->offset_seconds = *offset;
      }
  return dt;
}

// Matches a lower-case keyword anywhere in the make, so extra words around the name don't matter.
// The table is tried in order and its first hit wins. Only ASCII letters are lowered, which keeps
// the result independent of the locale.
metadata::Manufacturers manufacturer_of(std::string_view make) {
  std::string lower(make);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  using M = metadata::Manufacturers;
  static constexpr std::pair<std::string_view, M> kMakers[] = {{"dji", M::DJI},     {"canon", M::Canon},
                                                               {"sony", M::Sony},   {"nikon", M::Nikon},
                                                               {"panasonic", M::Panasonic}, {"fuji", M::Fujifilm}};
  for (const auto& [k, m] : kMakers)
    if (lower.find(k) != std::string::npos) return m;
  return M::Unidentified;
}

// Failures end as nullopt, because a picture that can't be decoded must not cost the caller the
// rest of the metadata.
std::optional<std::vector<std::uint8_t>> decode_thumbnail_from_cfa(const std::vector<Ifd>& ifds, io::Reader& r) {
  auto plane = raw::read_plane(ifds, r);
  if (!plane) {
    MM_DEBUG(kDngTarget, "dng: CFA 平面读取失败，跳过缩略图: {}", plane.error().display());
    return std::nullopt;
  }
  auto rendered = thumbnail::render(ifds, *plane, thumbnail_norm::MAX_THUMBNAIL_SIZE);
  if (!rendered) return std::nullopt;
  return thumbnail_norm::encode_rgba_to_webp(rendered->rgba, rendered->width, rendered->height);
}

// The raw plane is decoded both when there is no preview and when the preview's bytes can't be
// normalised.
std::optional<std::vector<std::uint8_t>> render_thumbnail(const std::vector<Ifd>& ifds, io::Reader& r) {
  if (auto bytes = preview::read(ifds, r))
    if (auto webp = thumbnail_norm::normalize_with(*bytes, {})) return webp;
  return decode_thumbnail_from_cfa(ifds, r);
}

// Only a failed TIFF parse fails the call; a missing tag or thumbnail just leaves its field unset.
Result<metadata::Metadata> dng_read_metadata(io::Reader& r, bool with_thumbnail) {
  exif::tiff::Parser parser(true, exif::tiff::kMakerNone);
  auto ifds = TAVRIN_TRY(parser.parse_tiff(r, false));
  auto make = text(ifds, TagNamespace::Tiff, 271);
  metadata::Metadata m;
  m.maker_kind = make ? manufacturer_of(*make) : metadata::Manufacturers::Unidentified;
  m.general.format = "DNG";
  m.general.create_time = shot_time(ifds);
  // This may be null when no directory qualifies; size_value then searches the whole list.
  const Ifd* raw = raw::raw_ifd(ifds);
  m.video.width = size_value(raw, ifds, 256);
  m.video.height = size_value(raw, ifds, 257);
  m.video.bit_depth = size_value(raw, ifds, 258);
  m.video.codec = "DNG";
  if (auto fps = rational(ifds, 51044)) m.video.frame_rate = checked::frame_rate(*fps);
  auto& d = m.device_mut();
  d.manufacturer = make;
  d.model = text(ifds, TagNamespace::Tiff, 272);
  d.firmware = text(ifds, TagNamespace::Tiff, 305);
  d.serial_no = text(ifds, TagNamespace::Tiff, 50735);
  d.lens_model = text(ifds, TagNamespace::Exif, 42036);
  d.lens_serial_no = text(ifds, TagNamespace::Exif, 42037);
  if (with_thumbnail) {
    m.thumbnail = render_thumbnail(ifds, r);
    if (m.thumbnail)
      if (auto o = uint(ifds, TagNamespace::Tiff, 274); o && *o >= 2 && *o <= 8)
        m.thumbnail_transform.orientation = static_cast<std::uint8_t>(*o);
  }
  // The packet has to be parsed while the directories still exist, as they are cleared below.
  auto xmp = xmp_entries(ifds);
  exif::ExifMeta meta;
  meta.directories = exif::directories_from_ifds(ifds);
  // Frees the parsed fields once they are converted. The raw pointer taken above dangles from here
  // on.
  ifds.clear();
  if (xmp) {
    // The unparsed packet is removed only when its parsed entries replace it; a packet that fails
    // to parse keeps its entry.
    for (auto& dir : meta.directories) std::erase_if(dir.entries, [](const exif::Entry& e) { return e.key == "XMP"; });
    meta.directories.push_back({{exif::tiff::DirectoryGroup::Xmp, 0}, std::move(*xmp)});
  }
  m.exif = std::move(meta);
  return m;
}

}  // namespace media_metadata::dng

namespace media_metadata::dng::timed {

// Parses the file afresh from its path, so it needs no earlier call to dng_read_metadata. Failing
// to open or parse the file is an error, while a missing timecode or XMP packet is not.
Result<metadata::TimedMeta> dng_read_timed_meta(const std::filesystem::path& path) {
  auto opened = TAVRIN_TRY(io::FileReader::open(path, 8192));
  io::KeepingReader file(opened);
  exif::tiff::Parser parser(true, exif::tiff::kMakerNone);
  auto ifds = TAVRIN_TRY(parser.parse_tiff(file, false));
  auto xmp = xmp_entries(ifds);
  metadata::TimedMeta out;
  if (const auto* tc = dng::find(ifds, TagNamespace::Tiff, 51043)) {
    std::string shown = exif::tag::display_value({TagNamespace::Tiff, 51043}, tc->value);
    std::string_view t = detail::trim_unicode(shown);
    // A value shown as a list keeps only its first item: "01:02:03:04, 0" becomes "01:02:03:04".
    if (auto cut = t.find(", "); cut != std::string_view::npos) t = t.substr(0, cut);
    if (!t.empty()) {
      metadata::Timecode c;
      c.time_address = std::string(t);
      out.timecode = std::move(c);
    }
  }
  metadata::DngTimedMeta dng;
  for (const auto& ifd : ifds) {
    metadata::DngDirectory dir;
    dir.name = ifd.group.display();
    for (const auto& f : ifd.fields) {
      // The filter is told whether XMP was parsed, because that bears on which fields are worth
      // showing.
      if (!present::is_displayable_exif_entry(xmp.has_value(), f)) continue;
      auto e = exif::to_entry_lossless(f, ifd.fields);
      dir.entries.emplace_back(std::move(e.key), util::truncate_long_text(std::move(e.value)));
    }
    // A directory whose fields were all filtered out is not listed.
    if (!dir.entries.empty()) dng.directories.push_back(std::move(dir));
  }
  if (xmp)
    for (auto& e : *xmp) {
      // Entries are gathered under their description. If that equals the name of a directory
      // already listed, they are appended to it, so names stay unique among the groups added here.
      std::string group = e.description.empty() ? std::string("XMP") : e.description;
      auto it = std::find_if(dng.directories.begin(), dng.directories.end(),
                             [&](const metadata::DngDirectory& d) { return d.name == group; });
      if (it == dng.directories.end()) {
        dng.directories.push_back({group, {}});
        // The push_back may move the vector's storage, so the iterator is taken again.
        it = std::prev(dng.directories.end());
      }
      it->entries.emplace_back(std::move(e.key), util::truncate_long_text(std::move(e.value)));
    }
  out.data = metadata::TimedMetaData(std::move(dng));
  return out;
}

}  // namespace media_metadata::dng::timed
