// Canon CTMD and cndm samples.
#include "common/result.hpp"
#include "media_metadata/maker_formats/canon.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "../log.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "media_metadata/exif/exif.hpp"
#include "media_metadata/smpte/acquisition.hpp"

namespace media_metadata::maker_formats::canon {

namespace {

constexpr const char* kCanonTarget = "media_metadata::maker_formats::canon";

// A record held in memory, cut at the sample's end: a field is read only when it lies inside.
struct Rec {
  std::span<const std::uint8_t> b;
  // The readers below index without checking, so a caller must ask this first, with the full width
  // of what it will read.
  bool has(std::size_t off, std::size_t n) const { return off + n <= b.size(); }
  std::uint8_t u8(std::size_t off) const { return b[off]; }
  // Fields are little-endian: bytes 20 03 give 0x0320, or 800.
  std::uint16_t u16(std::size_t off) const {
    return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
  }
  std::uint32_t u32(std::size_t off) const {
    return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
           (static_cast<std::uint32_t>(b[off + 2]) << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
  }
};

// 2000 is a leap year and 1900 is not. The month is checked first because it indexes the table.
bool valid_date(int y, unsigned m, unsigned d) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The number matters only for main and sub directories; Exif and maker directories match on kind
// alone, so later ones join the first.
bool same_group(const exif::tiff::DirectoryGroup& a, const exif::tiff::DirectoryGroup& b) {
  using G = exif::tiff::DirectoryGroup;
  if (a.kind != b.kind) return false;
  if (a.kind == G::MainIfd || a.kind == G::SubIfd) return a.number == b.number;
  return true;
}

// One TIFF payload of an EXIF container; none when it does not parse.
std::optional<exif::tiff::Ifd> parse_tiff_payload(std::span<const std::uint8_t> data, std::uint32_t tag) {
  using namespace exif::tiff;
  io::MemReader r(data);
  Parser p(true, kMakerCanon);
  auto off = p.parse_header(r);
  if (!off) return std::nullopt;
  std::vector<Ifd> out;
  Result<void> done;
  DirectoryGroup group;
  // Tag 34665 is the Exif directory pointer and is parsed from the header's offset; the only other
  // tag the caller passes, 37500, goes to the maker parser.
  if (tag == 34665) {
    group = {DirectoryGroup::ExifIfd, 0};
    done = p.parse_ifd_without_next_ifd_pointer(r, *off, TagNamespace::Exif, group, out);
  } else {
    group = {DirectoryGroup::MakerIfd, 0};
    done = p.parse_maker_ifd(r, TagNamespace::Canon, group, out);
  }
  if (!done || out.empty()) return std::nullopt;
  // Parsing may yield several directories, but one is returned: the first of the wanted group, or
  // else the first of all.
  auto it = std::find_if(out.begin(), out.end(), [&](const Ifd& i) { return same_group(i.group, group); });
  return it != out.end() ? *it : out.front();
}

// The list is created even if no payload parses, so an empty list means that a container was seen.
void read_exif_container(const Rec& rec, CanonCTMD& c) {
  if (!c.exif) c.exif.emplace();
  // Entries start after the 12-byte record header.
  std::size_t pos = 12;
  while (rec.has(pos, 8)) {
    std::uint32_t size = rec.u32(pos), tag = rec.u32(pos + 4);
    // The size counts its own 8 header bytes, so 9 is the least that holds data. Comparing with
    // what is left avoids overflow, and the lower bound makes pos advance.
    if (size < 9 || size > rec.b.size() - pos) break;
    if (tag == 34665 || tag == 37500) {
      if (auto ifd = parse_tiff_payload(rec.b.subspan(pos + 8, size - 8), tag)) {
        auto& list = *c.exif;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return same_group(d.group, ifd->group); });
        // Fields are appended without removing duplicates, so a tag repeated across containers
        // appears more than once.
        if (it != list.end()) it->fields.insert(it->fields.end(), ifd->fields.begin(), ifd->fields.end());
        else list.push_back(std::move(*ifd));
      }
    }
    pos += size;
  }
}

}  // namespace

std::optional<std::string> decode_canon_ctmd_gamma(std::uint8_t code) {
  switch (code) {
    case 0: return "Canon Log";
    case 1: return "Wide DR";
    case 4: return "Canon Log 2";
    case 6: return "Canon Log 3";
    case 7: return "RAW";
    case 10: return "Linear";
    case 12: return "Canon 709";
    case 13: return "BT.709";
    case 14: return "BT.709 (Wide DR)";
    case 15: return "PQ";
    case 16: return "HLG";
    case 17: return "DCI";
    default: return std::nullopt;
  }
}

// Codes are separate from the gamma ones: 4 is BT.2020 here but Canon Log 2 there.
std::optional<std::string> decode_canon_ctmd_gamut(std::uint8_t code) {
  switch (code) {
    case 1: return "BT.709";
    case 2: return "DCI-P3+";
    case 3: return "Cinema Gamut";
    case 4: return "BT.2020";
    case 5: return "DCI-P3";
    case 6: return "RAW Gamut";
    default: return std::nullopt;
  }
}

// Walks the records one by one and collects them in a single result. When a type occurs twice, the
// later record overwrites the earlier values, except for EXIF, which accumulates.
Result<CanonCTMD> read_canon_ctmd(io::Reader& r, std::uint32_t size, std::uint64_t offset) {
  TAVRIN_TRY_VOID(r.seek(offset));
  std::uint64_t end = offset + size;
  // An unsigned sum that wraps comes out smaller than its start.
  if (end < offset) return fail(error::Error::invalid_data("CTMD sample 范围溢出"));
  CanonCTMD c;
  std::uint64_t pos = offset;
  while (pos < end) {
    TAVRIN_TRY_VOID(r.seek(pos));
    std::uint64_t avail = end - pos;
    if (avail < 4) {
      // A size field cut by the sample's end: nothing more to read.
      MM_DEBUG(kCanonTarget, "[CTMD] record size {} 小于 {} 字节头部，中止", avail, 12);
      break;
    }
    std::uint32_t rsize = TAVRIN_TRY(io::le_u32(r));
    // A size of 0 would also leave pos where it is and loop forever.
    if (rsize < 12) {
      MM_DEBUG(kCanonTarget, "[CTMD] record size {} 小于 {} 字节头部，中止", rsize, 12);
      break;
    }
    // Goes back over the size so that offsets in Rec count from the record's first byte.
    TAVRIN_TRY_VOID(r.seek(pos));
    // A last record that claims more than the sample holds is cut instead of refused; the has
    // tests then drop the fields that are gone.
    std::uint64_t take = std::min<std::uint64_t>(rsize, avail);
    auto bytes = TAVRIN_TRY(io::read_declared_exact(r, take));
    Rec rec{bytes};
    // A record cut before its type gets 0, which matches no case and is passed over.
    std::uint16_t type = rec.has(4, 2) ? rec.u16(4) : 0;
    switch (type) {
      case 1:
        if (rec.has(14, 7)) {
          metadata::Datetime dt;
          dt.kind = metadata::Datetime::Kind::WithoutOffset;
          dt.year = rec.u16(14);
          dt.month = rec.u8(16);
          dt.day = rec.u8(17);
          dt.hour = rec.u8(18);
          dt.minute = rec.u8(19);
          dt.second = rec.u8(20);
          // An impossible date or time also clears the value of an earlier record. Second 60 is
          // refused.
          if (valid_date(dt.year, dt.month, dt.day) && dt.hour < 24 && dt.minute < 60 && dt.second < 60)
            c.datetime = dt;
          else c.datetime.reset();
        }
        break;
      case 2:
        // Bytes 01 02 03 04 give the text "01020304".
        if (rsize >= 16 && rec.has(12, 4))
          c.user_bit = fmt::format("{:02X}{:02X}{:02X}{:02X}", rec.u8(12), rec.u8(13), rec.u8(14), rec.u8(15));
        break;
      case 4:
        if (rec.has(12, 4)) {
          std::uint16_t n = rec.u16(12), d = rec.u16(14);
          // The bitwise test is 0xFFFF only when both halves are, which marks an unset value; 50
          // over 1 gives 50.0.
          if (d != 0 && (n & d) != 0xFFFF) c.focal_length = static_cast<double>(n) / d;
        }
        break;
      case 5: {
        if (rec.has(12, 4)) {
          std::uint16_t fn = rec.u16(12), fd = rec.u16(14);
          if (fd != 0 && (fn & fd) != 0xFFFF) c.f_number = static_cast<double>(fn) / fd;
        }
        // The top bit is dropped, so 0x80000320 reads as 800.
        if (rec.has(20, 4)) c.iso = rec.u32(20) & 0x7FFFFFFFu;
        if (rec.has(16, 4)) {
          std::uint16_t sn = rec.u16(16), sd = rec.u16(18);
          // Shorter records have no form byte and count as form 0, which leaves the choice to the
          // ratio.
          int form = rsize >= 38 && rec.has(37, 1) ? rec.u8(37) : 0;
          if (sd != 0) {
            double ratio = static_cast<double>(sn) / sd;
            // Form 1 means speed and form 2 means angle. Otherwise 1/50 is 0.02 and taken as a
            // speed, while 180/1 is above 1 and taken as an angle.
            bool speed = form == 1 || (form != 2 && ratio <= 1.0);
            if (speed) c.shutter_speed = std::tuple<std::uint32_t, std::uint32_t>{sn, sd};
            else c.shutter_angle = ratio;
          }
        }
        break;
      }
      case 6:
        if (rsize >= 20 && rec.has(12, 8)) {
          // An unknown code stores none, even over a name set by an earlier record.
          c.gamut = decode_canon_ctmd_gamut(rec.u8(12));
          c.gamma = decode_canon_ctmd_gamma(rec.u8(13));
          if (std::uint16_t k = rec.u16(16); k != 0xFFFF) c.color_temperature = k;
        }
        break;
      case 7:
      case 8:
      case 9: read_exif_container(rec, c); break;
      default: break;
    }
    // Steps by the declared size, not by the bytes taken, so a cut record moves pos past the end
    // and stops the loop.
    pos += rsize;
  }
  return c;
}

Result<metadata::TimedMeta> read_canon_cndm(io::Reader& r, std::uint32_t size, std::uint64_t offset) {
  // Keeps size - 28 from wrapping below. Exactly 28 passes and leaves zero bytes for the set
  // reader.
  if (size <= 27) return fail(error::Error::invalid_data(fmt::format("sample_size {} 小于 {} 字节头部", size, 28)));
  TAVRIN_TRY_VOID(r.seek(offset + 28));
  auto sets = TAVRIN_TRY(smpte::acquisition::read_acquisition_metadata_sets(r, size - 28, 1));
  metadata::TimedMeta tm;
  tm.data = metadata::TimedMetaData(smpte::acquisition::to_acquisition_metadata(sets));
  return tm;
}

metadata::CanonTimedMeta to_canon_timed_meta(const CanonCTMD& c) {
  metadata::CanonTimedMeta t;
  t.datetime = c.datetime;
  t.focal_length = c.focal_length;
  t.f_number = c.f_number;
  t.shutter_angle = c.shutter_angle;
  t.shutter_speed = c.shutter_speed;
  t.iso = c.iso;
  if (c.color_temperature) t.color_temperature = *c.color_temperature;
  t.user_bit = c.user_bit;
  t.gamut = c.gamut;
  t.gamma = c.gamma;
  if (c.white_balance) {
    switch (*c.white_balance) {
      case 1: t.white_balance = "Auto"; break;
      case 2: t.white_balance = "AWB"; break;
      case 3: t.white_balance = "Preset"; break;
      case 4: t.white_balance = "Kelvin"; break;
      // Code 10 becomes "Unknown (0xA)".
      default: t.white_balance = fmt::format("Unknown (0x{:X})", *c.white_balance); break;
    }
  }
  if (c.exif) {
    exif::ExifMeta e{exif::directories_from_ifds(*c.exif)};
    // The EXIF record is turned into JSON text and parsed back into a value; if that parse fails,
    // exif stays unset without an error.
    if (auto v = common::json::parse(common::to_json_string(e))) t.exif = std::move(*v);
  }
  return t;
}

metadata::TimedMeta ctmd_to_timed_meta(const CanonCTMD& c) {
  metadata::TimedMeta tm;
  tm.data = metadata::TimedMetaData(to_canon_timed_meta(c));
  return tm;
}

}  // namespace media_metadata::maker_formats::canon
