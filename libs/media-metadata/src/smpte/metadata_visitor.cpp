/*
 * Gathers clip metadata from MXF header sets, with extra paths for Canon, Sony and ARRI material.
 * The visitor classifies each set by its key and hands it to a handler that writes to the shared
 * metadata, the ARRI record or the list of sound descriptors. Order matters: the identification
 * set raises the maker flags that the handling of later sets depends on. The finalize methods
 * belong after the last set, because they build tracks and fill gaps from what the handlers left
 * behind. Free functions turn coding labels and numbers into display names.
 */
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/smpte/metadata_visitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "../log.hpp"
#include "../text.hpp"
#include "media_metadata/maker_formats/sony_nrt.hpp"
#include "media_metadata/maker_formats/arri_clip_json.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"

#include <cstring>

namespace media_metadata::smpte::metadata_visitor {

namespace {
constexpr const char* kMetadataVisitorTarget = "media_metadata::smpte::metadata_visitor";

// Works on UTF-8 bytes and removes whole characters from both ends; white space inside the text
// stays.
std::string trim(const std::string& s) {
  // Unicode white space in the ASCII and Latin-1 ranges plus the common wide spaces.
  auto is_ws_at = [&](std::size_t i, std::size_t& len) -> bool {
    unsigned char c = static_cast<unsigned char>(s[i]);
    len = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    // U+0085 and U+00A0 take two bytes. The length goes back through len so that the caller steps
    // over the whole character.
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0x85 ||
                                         static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
      len = 2;
      return true;
    }
    // E3 80 80 is U+3000, the ideographic space.
    if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) == 0x80) {
      len = 3;
      return true;
    }
    // Covers U+2000 to U+200A, U+2028, U+2029, U+202F and U+205F.
    if (c == 0xE2 && i + 2 < s.size()) {
      unsigned char b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
      if ((b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) || (b1 == 0x81 && b2 == 0x9F)) {
        len = 3;
        return true;
      }
    }
    return false;
  };
  std::size_t b = 0, len = 0;
  while (b < s.size() && is_ws_at(b, len)) b += len;
  std::size_t e = s.size();
  // The end is tested by character and not by byte, since a byte such as 0xA0 also ends ordinary
  // letters: "à" is C3 A0 and must stay.
  while (e > b) {
    // Step back over one UTF-8 character.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // The space has to reach exactly to e. A broken sequence at the end fails this test and stops
    // the trimming.
    if (is_ws_at(k, len) && k + len == e) e = k;
    else break;
  }
  return s.substr(b, e - b);
}

// Only A to Z change, so the result does not depend on the locale and UTF-8 bytes pass through
// untouched.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The timestamp is taken as UTC: the kind is WithOffset and the offset 0, so the result counts as
// a time with a known zone. 250 milliseconds become 250000000 nanoseconds.
metadata::Datetime utc(const Timestamp& t) {
  metadata::Datetime d;
  d.kind = metadata::Datetime::Kind::WithOffset;
  d.year = t.year;
  d.month = t.month;
  d.day = t.day;
  d.hour = t.hour;
  d.minute = t.minute;
  d.second = t.second;
  // A leap second keeps its extra second in the fraction.
  d.nanosecond = static_cast<std::uint32_t>(t.millisecond) * 1000000u;
  d.offset_seconds = 0;
  return d;
}

// A missing field, one that fails to decode and one that yields no 32-bit number all give nullopt,
// so callers cannot tell them apart.
std::optional<std::uint32_t> u32_of(const klv::LocalSet& set, const klv::Primer& primer, const char* name) {
  auto d = set.try_get(name, primer);
  if (!d) return std::nullopt;
  auto v = d->uint32_val();
  if (!v) return std::nullopt;
  return *v;
}


// A text property without the NULs that pad its fixed-length field.
Result<std::string> text_of(const Data& d) {
  std::string s = TAVRIN_TRY(d.string());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

// The level number is ten times the level, so 41 gives "4.1"; 0 counts as not stated. Profiles 66,
// 77 and 88 (Baseline, Main, Extended) can mark level 1b as 11 with flag bit 0x10 set; without
// that bit 11 gives "1.1". In other profiles only 9 means 1b.
std::optional<std::string> avc_level_text(std::uint8_t level, std::uint8_t profile, std::uint8_t flags) {
  if (level == 0) return std::nullopt;
  if (profile == 66 || profile == 77 || profile == 88) {
    if (level == 9 || (level == 11 && (flags & 0x10))) return "1b";
  } else if (level == 9) {
    return "1b";
  }
  return fmt::format("{}.{}", level / 10, level % 10);
}

// Searches for the start code 00 00 01, which also finds the four-byte form through its last three
// bytes. The first sequence parameter set decides, even if its level gives no text.
std::optional<std::string> avc_level_in_access_unit(std::span<const std::uint8_t> b) {
  // The bound keeps b[i + 6] readable. Adding to i, and not subtracting from the size, also makes
  // an input under seven bytes end at once.
  for (std::size_t i = 0; i + 6 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    // nal_unit_type 7; then profile_idc, the constraint flags and level_idc.
    if ((b[i + 3] & 0x1F) == 7) return avc_level_text(b[i + 6], b[i + 4], b[i + 5]);
  }
  return std::nullopt;
}

// Compares label bytes by their 1-based numbers, going from the family to the variant. A label
// without the SMPTE prefix, or one that no branch knows, comes back as dotted hex so that it can
// still be identified.
std::string picture_coding_name(const Bytes16& l) {
  auto b = [&](int n) { return l[static_cast<std::size_t>(n - 1)]; };
  auto hex = [&] { return klv::dotted_hex(l); };
  if (!(b(1) == 0x06 && b(2) == 0x0E && b(3) == 0x2B && b(4) == 0x34)) return hex();
  bool g0401 = b(9) == 0x04 && b(10) == 0x01;
  if (g0401 && b(11) == 0x02 && b(12) == 0x01) {
    // Byte 15 separates the two ARRIRAW forms; other labels of this uncompressed group get the
    // general name.
    if (b(13) == 0x02 && b(14) == 0x01) return b(15) == 0x02 ? "ARRIRAW HDE" : "ARRIRAW";
    return "Uncompressed";
  }
  if (b(9) == 0x0E && b(10) == 0x06 && b(11) == 0x04 && b(12) == 0x01) return "X-OCN";
  if (g0401 && b(11) == 0x02 && b(12) == 0x02) {
    if (b(13) == 0x03) {
      if (b(14) == 0x01) return "JPEG 2000";
      if (b(14) == 0x06) {
        // Byte 15 counts from 1, so 3 selects "Apple ProRes 422". Values outside 1 to 6 are
        // printed as a number, and the range test must stay ahead of the index.
        static const char* prores[] = {"Apple ProRes 422 Proxy", "Apple ProRes 422 LT", "Apple ProRes 422",
                                       "Apple ProRes 422 HQ", "Apple ProRes 4444", "Apple ProRes 4444 XQ"};
        if (b(15) >= 1 && b(15) <= 6) return prores[b(15) - 1];
        return fmt::format("Apple ProRes (0x{:02x})", b(15));
      }
      if (b(14) == 0x0A) {
        if (b(15) == 1) return "ARRICORE (CBE Standard)";
        if (b(15) == 2) return "ARRICORE (VBE Standard)";
        return fmt::format("ARRICORE (0x{:02x})", b(15));
      }
    }
    if (b(13) == 0x01) {
      // MPEG-2 profiles and levels: MP@ML, 422P@ML, MP@HL, 422P@HL, MP@H-14.
      if (b(14) >= 0x01 && b(14) <= 0x05) return "MPEG-2";
      if (b(14) == 0x30) return "H.264";
      if (b(14) == 0x31 || b(14) == 0x32) {
        // The high nibble of byte 15 picks the profile. Byte 14 = 0x31 with byte 15 = 0x42 gives
        // hi = 4 and main[2], hence "H.264 (High)".
        std::uint8_t hi = b(15) >> 4;
        const char* p = nullptr;
        if (b(14) == 0x31) {
          // Both Baseline forms have the high nibble 1, so they need the whole byte to be told
          // apart.
          if (b(15) == 0x10) p = "Baseline";
          else if (b(15) == 0x11) p = "Constrained Baseline";
          else {
            static const char* main[] = {"Main", "Extended", "High", "High 10", "High 4:2:2", "High 4:4:4 Predictive"};
            if (hi >= 2 && hi <= 7) p = main[hi - 2];
          }
        } else {
          static const char* intra[] = {"High 10 Intra", "High 4:2:2 Intra", "High 4:4:4 Intra", "CAVLC 4:4:4 Intra"};
          if (hi >= 2 && hi <= 5) p = intra[hi - 2];
        }
        if (p) return fmt::format("H.264 ({})", p);
        return fmt::format("H.264 (0x{:02x}{:02x})", b(14), b(15));
      }
      if (b(14) == 0x40) return "H.265";
      if (b(14) >= 0x41 && b(14) <= 0x46) {
        // Rows follow byte 14 from 0x41 to 0x46, columns byte 15 for 8, 10 and 12 bits. 0x42 with
        // 0x20 gives "Main 4:2:2 10". A null entry or an unlisted byte 15 falls through to the
        // numeric form.
        static const char* hevc[6][3] = {
            {"Main", "Main 10", "Main 12"},
            {nullptr, "Main 4:2:2 10", "Main 4:2:2 12"},
            {"Main 4:4:4", "Main 4:4:4 10", "Main 4:4:4 12"},
            {"Main Intra", "Main 10 Intra", "Main 12 Intra"},
            {nullptr, "Main 4:2:2 10 Intra", "Main 4:2:2 12 Intra"},
            {"Main 4:4:4 Intra", "Main 4:4:4 10 Intra", "Main 4:4:4 12 Intra"},
        };
        const char* p = nullptr;
        int col = b(15) == 0x10 ? 0 : b(15) == 0x20 ? 1 : b(15) == 0x30 ? 2 : -1;
        if (col >= 0) p = hevc[b(14) - 0x41][col];
        if (p) return fmt::format("H.265 ({})", p);
        return fmt::format("H.265 (0x{:02x}{:02x})", b(14), b(15));
      }
    }
    // VC-3, named as the tools name it; byte 14 is the compression ID less 1234, and tells DNxHR's profiles
    // from DNxHD (whose bit-rate class also needs the frame rate: see the picture descriptor).
    if (b(13) == 0x71) {
      // No rate is known here, so only DNxHR gets a profile: byte 14 = 0x25 is 37, ID 1271, and
      // gives "DNxHR HQX". Byte 14 = 0x01 is ID 1235 and gives plain "DNxHD".
      auto name = vc3_name(1234u + b(14), std::nullopt);
      return name.profile ? name.codec + " " + *name.profile : name.codec;
    }
    return hex();
  }
  // Catches ARRI labels that the more exact tests above did not name.
  if (b(9) == 0x0E && b(10) == 0x17) return "ARRIRAW";
  if (b(5) == 0x04 && b(8) == 0x0D && b(9) == 0x0F && b(11) == 0x02 && b(12) == 0x02) return "ARRIRAW";
  return hex();
}

// The DNxHR IDs settle the profile by themselves. Any other ID is named DNxHD, and its class is
// filled in only if both the ID and the rate are in the table.
Vc3Name vc3_name(std::uint32_t compression_id, std::optional<double> frame_rate) {
  switch (compression_id) {
    case 1270: return {"DNxHR", "444"};
    case 1271: return {"DNxHR", "HQX"};
    case 1272: return {"DNxHR", "HQ"};
    case 1273: return {"DNxHR", "SQ"};
    case 1274: return {"DNxHR", "LB"};
    default: break;
  }
  // Avid's bit-rate classes of DNxHD at 24 (and 23.976), 25, 30 (and 29.97), 50 and 60 (and 59.94) frames a
  // second, by compression ID; "x" marks the 10-bit ones. An empty one is a rate the ID has no class at.
  struct Classes {
    std::uint32_t id;
    const char* at[5];
  };
  static constexpr Classes kClasses[] = {
      {1235, {"175x", "185x", "220x", "365x", ""}}, {1237, {"116", "120", "145", "240", "290"}},
      {1238, {"175", "185", "220", "365", ""}},     {1241, {"175x", "185x", "220x", "365x", ""}},
      {1242, {"116", "120", "145", "240", "290"}},  {1243, {"175", "185", "220", "365", ""}},
      {1244, {"116", "120", "145", "240", "290"}},  {1250, {"90x", "90x", "110x", "175x", "220x"}},
      {1251, {"90", "90", "110", "175", "220"}},    {1252, {"60", "60", "75", "115", "145"}},
      {1253, {"36", "36", "45", "75", "90"}},       {1258, {"41", "45", "50", "85", "100"}},
      {1259, {"80", "85", "100", "", ""}},
  };
  Vc3Name name{"DNxHD", std::nullopt};
  // Without a usable rate the codec name is still returned, just without a class.
  if (!frame_rate || !std::isfinite(*frame_rate)) return name;
  int column = -1;
  const int whole[] = {24, 25, 30, 50, 60};
  for (int i = 0; i < 5; ++i) {
    const double w = whole[i];
    // A rate divided by 1.001 shares the column of its whole rate: 29.97 lies within 0.01 of 30 *
    // 1000 / 1001. The rates 25 and 50 are matched only as whole numbers.
    if (std::fabs(*frame_rate - w) < 0.01 || (w != 25 && w != 50 && std::fabs(*frame_rate - w * 1000.0 / 1001.0) < 0.01))
      column = i;
  }
  if (column < 0) return name;
  // ID 1237 at 25 frames a second gives "120". ID 1259 at 50 has an empty entry, so the profile
  // stays unset.
  for (const auto& c : kClasses)
    if (c.id == compression_id && *c.at[column]) name.profile = c.at[column];
  return name;
}

// Takes apart the names that picture_coding_name puts together: "Apple ProRes 422 HQ" gives "Apple
// ProRes" and "422 HQ", and "H.264 (High)" gives "H.264" and "High". A name that fits no pattern,
// such as "ARRIRAW HDE", comes back whole without a profile. Changing the wording there means
// changing the patterns here.
std::pair<std::string, std::optional<std::string>> split_codec_name(const std::string& name) {
  static const std::string dnxhr = "DNxHR ";
  if (name.starts_with(dnxhr) && name.size() > dnxhr.size()) return {"DNxHR", name.substr(dnxhr.size())};
  static const std::string prores = "Apple ProRes";
  if (name.size() >= 12 && name.compare(0, 12, prores) == 0) {
    std::string rest = name.substr(12);
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || (rest[i] >= 0x09 && rest[i] <= 0x0D))) ++i;
    rest = rest.substr(i);
    // The rest must equal an entry in full, so "422" does not match "422 HQ". A name such as
    // "Apple ProRes (0x07)" matches none and goes on to the bracket rule below.
    for (const char* p : {"422 Proxy", "422 LT", "422", "422 HQ", "4444", "4444 XQ"})
      if (rest == p) return {prores, rest};
  }
  auto pos = name.find(" (");
  // The count leaves out the space and both brackets: "H.264 (High)" has size 12 and pos 5, so 12
  // - 5 - 3 = 4 characters remain.
  if (pos != std::string::npos && !name.empty() && name.back() == ')')
    return {name.substr(0, pos), name.substr(pos + 2, name.size() - pos - 3)};
  return {name, std::nullopt};
}

// Byte numbers are 1-based, and bytes 1 to 8 are not looked at. Nullopt means that the curve is
// unknown, and callers then leave their fields as they are.
std::optional<std::string> transfer_characteristic_name(const Bytes16& l) {
  auto b = [&](int n) { return l[static_cast<std::size_t>(n - 1)]; };
  if (b(9) == 0x04 && b(10) == 0x01 && b(11) == 0x01 && b(12) == 0x01 && b(13) == 0x01) {
    static const char* names[] = {"BT.470 (Gamma 2.8)", "BT.709", "SMPTE 240M", "SMPTE 274M", "BT.1361", "Linear",
                                  "SMPTE 428-1 (DCDM)"};
    if (b(14) >= 1 && b(14) <= 7) return names[b(14) - 1];
    if (b(14) == 0x0A) return "SMPTE ST 2084 (PQ)";
    if (b(14) == 0x0B) return "BT.2100 HLG";
    return std::nullopt;
  }
  // The listed curves need exact bytes; the rest of this label family falls back to "Canon Log".
  if (b(9) == 0x0E && b(10) == 0x15) {
    static const char* names[] = {"Canon Log 2", "Canon Log 3", "BT.709", "PQ", "HLG"};
    if (b(11) == 1 && b(12) == 1 && b(13) == 1 && b(14) >= 2 && b(14) <= 6) return names[b(14) - 2];
    return "Canon Log";
  }
  // Must stay ahead of the shorter 0E 17 test below, which would name every ARRI curve LogC3. For
  // the same reason an unlisted byte 14 returns nullopt here and does not fall through.
  if (b(9) == 0x0E && b(10) == 0x17 && b(11) == 0x01 && b(12) == 0x02 && b(13) == 0x04) {
    if (b(14) == 1) return "ARRI LogC3";
    if (b(14) == 2) return "ARRI LogC4";
    return std::nullopt;
  }
  if (b(9) == 0x0E && b(10) == 0x06 && b(11) == 0x04) {
    if (b(14) == 0x01 && b(15) == 0x06 && b(16) == 0x05) return "S-Log3.Cine";
    return std::nullopt;
  }
  if (b(9) == 0x0E && b(10) == 0x17) return "ARRI LogC3";
  return std::nullopt;
}

// Built like transfer_characteristic_name, but byte 13 differs, which keeps the two kinds of label
// apart: in the ARRI branch it is 3 here and 4 there, in the Canon branch 2 and 1.
std::optional<std::string> color_primaries_name(const Bytes16& l) {
  auto b = [&](int n) { return l[static_cast<std::size_t>(n - 1)]; };
  if (b(9) == 0x04 && b(10) == 0x01 && b(11) == 0x01 && b(12) == 0x01 && b(13) == 0x03) {
    switch (b(14)) {
      case 1: return "SMPTE 170M";
      case 2: return "BT.470 (PAL)";
      case 3: return "BT.709";
      case 4: return "BT.2020";
      case 6: return "P3D65";
      default: return std::nullopt;
    }
  }
  if (b(9) == 0x0E && b(10) == 0x15) {
    static const char* names[] = {"BT.709", "BT.2020", "DCI-P3"};
    if (b(11) == 1 && b(12) == 1 && b(13) == 2 && b(14) >= 2 && b(14) <= 4) return names[b(14) - 2];
    return "Cinema Gamut";
  }
  // As with the curves, this exact test has to come before the general 0E 17 fallback at the end.
  if (b(9) == 0x0E && b(10) == 0x17 && b(11) == 0x01 && b(12) == 0x02 && b(13) == 0x03) {
    if (b(14) == 1) return "ARRI Wide Gamut 3";
    if (b(14) == 2) return "ARRI Wide Gamut 4";
    return std::nullopt;
  }
  if (b(9) == 0x0E && b(10) == 0x06 && b(11) == 0x04) {
    if (b(14) == 0x03 && b(15) == 0x01 && b(16) == 0x05) return "S-Gamut3.Cine";
    return std::nullopt;
  }
  if (b(9) == 0x0E && b(10) == 0x17) return "ARRI Wide Gamut 3";
  return std::nullopt;
}

// Each success path returns false. Errors come from the identification set, the timecode component
// and Sony's XML text; the picture, sound and package handlers return nothing and leave fields
// unset that they cannot read.
Result<bool> MetadataVisitor::visit_local_set(const klv::Ul& key, const klv::LocalSet& set,
                                              const klv::Primer& primer) {
  // Private sets are recognised only once is_arri is set, so the identification set has to be
  // visited before them.
  if (is_arri && klv::check_klv_key_is(key, klv::KeyEnum::ArriPrivateSet)) {
    arri_private_set(key, set, primer);
    return false;
  }
  auto kind = get_header_metadata_set(key);
  if (!kind) {
    if (!(is_arri && arri_unclassified_set(key, set, primer))) MM_TRACE(kMetadataVisitorTarget, "Unknown metadata set: {}", key.to_string());
    return false;
  }
  switch (*kind) {
    case HeaderMetadataSet::Identification: TAVRIN_TRY_VOID(identification(set, primer)); break;
    case HeaderMetadataSet::MaterialPackage: material_package(set, primer); break;
    case HeaderMetadataSet::TimecodeComponent: {
      auto tc = TAVRIN_TRY(TimecodeComponent::from_local_set(set, primer));
      // A later timecode component replaces an earlier one, and finalize_arri_metadata reads the
      // drop-frame flag from the one that is left.
      timecode_component = std::move(tc);
      break;
    }
    case HeaderMetadataSet::GenericPictureEssenceDescriptor:
    case HeaderMetadataSet::CDCIEssenceDescriptor:
    case HeaderMetadataSet::MPEGVideoDescriptor:
    case HeaderMetadataSet::RGBAEssenceDescriptor: picture_descriptor(set, primer); break;
    case HeaderMetadataSet::GenericSoundEssenceDescriptor:
    case HeaderMetadataSet::AES3PCMDescriptor:
    case HeaderMetadataSet::WAVEPCMDescriptor: sound_descriptor(set, primer); break;
    case HeaderMetadataSet::AVCSubDescriptor:
    case HeaderMetadataSet::HEVCSubDescriptor: codec_level(*kind, set, primer); break;
    case HeaderMetadataSet::UTF8TextBasedSet: {
      // A descriptive set without its text only loses that text.
      auto text_set = UTF8TextBasedSet::from_local_set(set, primer);
      if (!text_set) {
        MM_TRACE(kMetadataVisitorTarget, "UTF8TextBasedSet skipped: {}", text_set.error().display());
        break;
      }
      // The text matters only in Sony files, and is not even converted for others.
      if (is_sony) {
        auto text = TAVRIN_TRY(text_of(text_set->utf8_text_data));
        TAVRIN_TRY_VOID(sony_clip_xml(text));
      }
      break;
    }
    default: MM_TRACE(kMetadataVisitorTarget, "Skipping metadata set: {}", header_set_name(*kind)); break;
  }
  return false;
}

// Does not look at is_sony; whether the text is a Sony document is left to the parser.
Result<void> MetadataVisitor::visit_text_element(const klv::Ul&, const std::string& text) {
  return sony_clip_xml(text);
}

// Sony's NonRealTimeMeta document: a document that does not parse is logged and passed over.
Result<void> MetadataVisitor::sony_clip_xml(std::string_view text) {
  auto doc = maker_formats::sony::parse_nrt_xml(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!doc) {
    MM_WARN(kMetadataVisitorTarget, "Failed to parse XML as Sony NonRealTimeMeta: {}", doc.error().display());
    return {};
  }
  // Only the parse is forgiving: a document that parses but cannot be turned into metadata returns
  // its error to the caller.
  return maker_formats::sony::nrt_to_metadata(*doc, metadata);
}

// Decides the maker and raises the flag that later sets are handled by. The company name must
// match in full apart from case, so "SONY" counts and a longer name does not. An absent name is no
// error, but a name that cannot be read as text is.
Result<void> MetadataVisitor::identification(const klv::LocalSet& set, const klv::Primer& primer) {
  auto ident = TAVRIN_TRY(Identification::from_local_set(set, primer));
  if (ident.company_name.absent()) return {};
  std::string company = TAVRIN_TRY(text_of(ident.company_name));
  std::string lc = lower_ascii(company);
  if (lc == "canon") {
    is_canon = true;
    metadata.maker_kind = metadata::Manufacturers::Canon;
    auto& dev = metadata.device_mut();
    dev.manufacturer = "Canon";
    if (auto p = text_of(ident.product_name)) dev.model = trim(*p);
    if (auto v = text_of(ident.version_string)) dev.firmware = trim(*v);
  } else if (lc == "sony") {
    is_sony = true;
    metadata.maker_kind = metadata::Manufacturers::Sony;
    auto& dev = metadata.device_mut();
    // Unlike the Canon branch, this one only fills a gap, so a manufacturer that is already set
    // stays.
    if (!dev.manufacturer) dev.manufacturer = "Sony";
    // A stopgap: material_package writes a known creation date of its own whether it runs before
    // or after this.
    if (!metadata.general.create_time) {
      if (const auto* ts = ident.modification_date.timestamp(); ts && ts->known()) metadata.general.create_time = utc(*ts);
    }
  } else if (lc == "arri") {
    arri_identification(ident);
  }
  return {};
}

void MetadataVisitor::material_package(const klv::LocalSet& set, const klv::Primer& primer) {
  auto mp = MaterialPackage::from_local_set(set, primer);
  if (!mp) {
    MM_TRACE(kMetadataVisitorTarget, "MaterialPackage 解析失败（非标准 PackageUID），跳过 UMID");
    return;
  }
  // The first package ID that is not all zero is kept; later packages do not replace it. The date
  // below has no such guard, so there the last known one wins.
  if (const auto* pid = mp->package.package_uid.package_id(); pid && !pid->zero && !metadata.general.umid) {
    std::string hex;
    for (auto c : pid->umid.bytes) hex += fmt::format("{:02X}", c);
    metadata.general.umid = hex;
  }
  if (const auto* ts = mp->package.package_creation_date.timestamp(); ts && ts->known())
    metadata.general.create_time = utc(*ts);
}

namespace {
// Declared ahead of its definition, which stands further down behind the helper starts_with that
// it needs.
void take_arri_legacy_block(const klv::LocalSet& set, maker_formats::arri::ArriSdkBlobs& blobs, maker_formats::arri::ArriMeta& arri);
}  // namespace

// Runs for each picture descriptor, including ARRI's private ones. In the video record a later
// descriptor overwrites width, height, rate and codec, while the ARRI dimensions keep the first
// value found.
void MetadataVisitor::picture_descriptor(const klv::LocalSet& set, const klv::Primer& primer) {
  // ARRI's first cameras carry their legacy header as an item of the picture descriptor.
  if (is_arri) take_arri_legacy_block(set, arri_sdk_blobs, arri);
  auto& v = metadata.video;
  // The order of the names is the order of preference, and zero counts as missing: a display width
  // of 0 with a sampled width of 1920 gives 1920.
  auto first_nonzero = [&](std::initializer_list<const char*> names) -> std::optional<std::uint32_t> {
    for (const char* n : names)
      if (auto x = u32_of(set, primer, n); x && *x != 0) return x;
    return std::nullopt;
  };
  if (auto w = first_nonzero({"display_width", "sampled_width", "stored_width"}))
    v.width = static_cast<std::uint16_t>(*w);
  has_picture_descriptor = true;
  if (auto h = first_nonzero({"display_height", "sampled_height", "stored_height"})) {
    // Separate fields and segmented frames store the height of one field; the frame has two.
    std::optional<std::uint8_t> layout;
    if (auto d = set.try_get("frame_layout", primer))
      if (auto fl = d->uint8_val()) layout = *fl;
    // A field height of 540 becomes 1080. The doubling is done in 32 bits and capped at 65535, so
    // it cannot wrap in the 16-bit result.
    std::uint32_t frame_height = static_cast<std::uint16_t>(*h);
    if (layout == 1 || layout == 4) frame_height = std::min<std::uint32_t>(frame_height * 2u, 0xFFFF);
    v.height = static_cast<std::uint16_t>(frame_height);
  }

  // These dimensions keep the descriptor's own numbers, so a field height is not doubled here as
  // it is in v.height.
  auto& dims = arri_sdk_blobs.dims;
  auto keep_u32 = [&](std::optional<std::uint32_t>& dst, const char* name) {
    if (!dst) dst = u32_of(set, primer, name);
  };
  auto keep_offset = [&](std::optional<std::int32_t>& dst, const char* name) {
    if (dst) return;
    auto d = set.try_get(name, primer);
    if (!d) return;
    // The offset may decode as a signed or an unsigned number. An unsigned one is taken only below
    // 2^31, where it has the same value as a signed one.
    if (auto i = d->int32()) dst = *i;
    else if (auto u = d->uint32(); u && *u < 0x80000000u) dst = static_cast<std::int32_t>(*u);
  };
  keep_u32(dims.stored_width, "stored_width");
  keep_u32(dims.stored_height, "stored_height");
  keep_u32(dims.sampled_width, "sampled_width");
  keep_u32(dims.sampled_height, "sampled_height");
  keep_offset(dims.sampled_x_offset, "sampled_x_offset");
  keep_offset(dims.sampled_y_offset, "sampled_y_offset");
  keep_u32(dims.display_width, "display_width");
  keep_u32(dims.display_height, "display_height");
  keep_offset(dims.display_x_offset, "display_x_offset");
  keep_offset(dims.display_y_offset, "display_y_offset");

  // The rate must be read before the coding label, because the DNxHD class below is looked up with
  // v.frame_rate.
  if (auto d = set.try_get("sample_rate", primer)) {
    // The denominator has to be positive, which rules out a division by zero and makes the cast to
    // unsigned harmless. 30000 over 1001 gives about 29.97.
    if (const auto* r = d->rational(); r && r->den > 0) {
      // Kept as a fraction for finalize_arri_metadata, which writes it out exactly as the
      // timebase.
      edit_rate = std::pair{r->num, r->den};
      double rate = static_cast<double>(r->num) / static_cast<double>(static_cast<std::uint32_t>(r->den));
      v.frame_rate = checked::frame_rate(rate);
    }
  }
  if (auto d = set.try_get("container_duration", primer)) {
    // Zero and negative durations carry no frame count, so the field keeps its earlier state.
    if (auto len = d->length(); len && *len >= 1) v.frame_count = checked::number<std::uint32_t>(*len);
  }
  if (auto d = set.try_get("aspect_ratio", primer)) {
    if (const auto* r = d->rational(); r && r->den > 0) v.aspect_ratio = fmt::format("{}:{}", r->num, r->den);
  }
  // The first layout that has a text is kept; layouts other than 0 and 1 leave the field empty.
  if (is_arri && !arri.frame_layout) {
    if (auto d = set.try_get("frame_layout", primer)) {
      if (auto fl = d->uint8_val()) {
        if (*fl == 0) arri.frame_layout = "full frame";
        else if (*fl == 1) arri.frame_layout = "separate fields";
      }
    }
  }
  if (auto depth = u32_of(set, primer, "component_depth")) v.bit_depth = static_cast<std::uint16_t>(*depth);

  if (auto d = set.try_get("picture_essence_coding", primer)) {
    if (const auto* a = d->auid()) {
      const Bytes16& l = a->bytes;
      // The label alone gives DNxHD no class, so the class is looked up again below with the rate:
      // byte 14 = 0x04 is ID 1238, which at 25 frames a second is "185".
      auto [codec, profile] = split_codec_name(picture_coding_name(l));
      // DNxHD's bit-rate class is that of its compression ID at the descriptor's rate.
      if (l[0] == 0x06 && l[1] == 0x0E && l[2] == 0x2B && l[3] == 0x34 && l[8] == 0x04 && l[9] == 0x01 && l[10] == 0x02 &&
          l[11] == 0x02 && l[12] == 0x71 && codec == "DNxHD")
        profile = vc3_name(1234u + l[13], v.frame_rate).profile;
      std::optional<std::string> chroma;
      // These prefixes fit the ProRes profile names. The value is provisional, since the
      // subsampling fields at the end of this method overwrite it for the pairs listed there.
      if (profile) {
        if (profile->compare(0, 4, "4444") == 0) chroma = "4:4:4";
        else if (profile->compare(0, 3, "422") == 0) chroma = "4:2:2";
      }
      // Written even when empty, so that a value from an earlier descriptor does not stay beside a
      // new codec.
      v.chroma_subsampling = chroma;
      v.codec = codec;
      v.codec_profile = profile;
      // The same six bytes by which picture_coding_name recognises ARRIRAW, here as 0-based
      // indexes.
      bool raw = l[8] == 0x04 && l[9] == 0x01 && l[10] == 0x02 && l[11] == 0x01 && l[12] == 0x02 && l[13] == 0x01;
      // The label supplies the bit depth only if none is known yet; a component_depth read above
      // takes precedence.
      if (!v.bit_depth && raw && l[0] == 0x06 && l[1] == 0x0E && l[2] == 0x2B && l[3] == 0x34) {
        std::uint8_t a15 = l[14], a16 = l[15];
        if (a15 == 1 && (a16 == 1 || a16 == 2)) v.bit_depth = 12;
        else if (a15 == 1 && a16 == 3) v.bit_depth = 13;
        else if (a15 == 2 && a16 == 1) v.bit_depth = 12;
        else if (a15 == 2 && a16 == 2) v.bit_depth = 13;
      }
      if (!arri_sdk_blobs.picture_coding && raw) {
        std::uint8_t a15 = l[14], a16 = l[15];
        // Packs bytes 15 and 16 into one number: (1, 1) to (1, 3) become 0 to 2, and (2, 1) and
        // (2, 2) become 3 and 4. Other pairs leave it unset.
        if (a15 == 1 && a16 >= 1 && a16 <= 3) arri_sdk_blobs.picture_coding = static_cast<std::uint8_t>(a16 - 1);
        else if (a15 == 2 && (a16 == 1 || a16 == 2)) arri_sdk_blobs.picture_coding = static_cast<std::uint8_t>(a16 + 2);
      }
    }
  }
  if (auto d = set.try_get("transfer_characteristic", primer)) {
    if (const auto* a = d->auid())
      if (auto name = transfer_characteristic_name(a->bytes)) {
        v.gamma = *name;
        if (is_arri) arri.gamma = *name;
      }
  }
  if (auto d = set.try_get("color_primaries", primer)) {
    if (const auto* a = d->auid()) {
      if (auto name = color_primaries_name(a->bytes)) {
        v.color_gamut = *name;
        if (is_arri) arri.gamut = *name;
      }
      // Goes by the label family and not by the name, so the white point is also set for ARRI
      // primaries that have no name in the table.
      if (is_arri && a->bytes[8] == 0x0E && a->bytes[9] == 0x17 && a->bytes[12] == 0x03) arri.white_point = "D65";
    }
  }
  // Without horizontal subsampling nothing more is derived, and the chroma value found from the
  // codec profile stays. A missing vertical value counts as 1.
  auto h = u32_of(set, primer, "horizontal_subsampling");
  if (!h) return;
  std::uint32_t vs = u32_of(set, primer, "vertical_subsampling").value_or(1);
  std::uint32_t a = 0, b = 0;
  // Turns sampling steps into the usual notation: 2 and 1 give 4:2:2, 2 and 2 give 4:2:0, 1 and 1
  // give 4:4:4, 4 and 1 give 4:1:1.
  switch (*h) {
    case 4: a = vs == 1 ? 1 : 4; b = vs; break;
    case 2:
      if (vs == 1) a = 2, b = 2;
      else if (vs == 2) a = 2, b = 0;
      else a = 2, b = vs;
      break;
    case 1:
      if (vs == 1) a = 4, b = 4;
      else a = 1, b = vs;
      break;
    default: a = *h; b = vs; break;
  }
  if (v.bit_depth && *v.bit_depth != 0) v.color_sampling = fmt::format("YUV 4:{}:{} {} bit", a, b, *v.bit_depth);
  else v.color_sampling = fmt::format("YUV 4:{}:{}", a, b);
  // Only these four pairs set the chroma field; for others it keeps its value, although
  // color_sampling has been written.
  if (*h == 4 && vs == 1) v.chroma_subsampling = "4:1:1";
  else if (*h == 2 && vs == 1) v.chroma_subsampling = "4:2:2";
  else if (*h == 2 && vs == 2) v.chroma_subsampling = "4:2:0";
  else if (*h == 1 && vs == 1) v.chroma_subsampling = "4:4:4";
}

// Adds one entry per descriptor, even an incomplete one. A missing channel count is stored as 0,
// which finalize_sound_tracks uses to drop the entry.
void MetadataVisitor::sound_descriptor(const klv::LocalSet& set, const klv::Primer& primer) {
  SoundDescriptorInfo info;
  info.channel_count = u32_of(set, primer, "channel_count").value_or(0);
  if (auto d = set.try_get("audio_sampling_rate", primer)) {
    if (const auto* r = d->rational(); r && r->den > 0) {
      double rate = static_cast<double>(r->num) / static_cast<double>(static_cast<std::uint32_t>(r->den));
      // The fraction is cut off, so 48000000 over 1001 becomes 47952. A rate that is not positive
      // is stored as 0, and no bit rate is calculated from it later.
      double t = std::trunc(rate);
      info.sample_rate = t <= 0 ? std::optional<std::uint32_t>(0) : checked::number<std::uint32_t>(t);
    }
  }
  info.quantization_bits = u32_of(set, primer, "quantization_bits");
  // try_get would hide the difference that matters here: a field that is absent means uncompressed
  // sound, while one that fails to decode leaves the codec unset.
  auto compression = set.get_data_by_name("sound_essence_compression", primer);
  if (compression && !*compression) {
    info.codec = "PCM";
  } else if (compression) {
    if (const auto* a = (*compression)->auid()) {
      auto ul = klv::Ul::from_bytes(a->bytes);
      if (ul && klv::check_klv_key_is(*ul, klv::KeyEnum::UncompressedSoundCoding)) info.codec = "PCM";
    }
  }
  info.average_bytes_per_second = u32_of(set, primer, "average_bytes_per_second");
  sound_descriptors.push_back(std::move(info));
  // The length of the sound track, for files without a picture track.
  if (!sound_duration_sec) {
    // Units times denominator over numerator give seconds: 250 units at 25/1 make 10. Both fields
    // must be positive, and the first descriptor that has them decides.
    auto len = set.try_get("container_duration", primer);
    auto rate = set.try_get("sample_rate", primer);
    if (len && rate)
      if (auto n = len->length(); n && *n >= 1)
        if (const auto* r = rate->rational(); r && r->num >= 1 && r->den >= 1)
          sound_duration_sec = static_cast<double>(*n) * static_cast<double>(r->den) / static_cast<double>(r->num);
  }
}

// The first level found is kept, so further sub-descriptors change nothing.
void MetadataVisitor::codec_level(HeaderMetadataSet kind, const klv::LocalSet& set, const klv::Primer& primer) {
  if (metadata.video.codec_level) return;
  auto u8 = [&](const char* name) -> std::optional<std::uint8_t> {
    auto d = set.try_get(name, primer);
    if (!d) return std::nullopt;
    auto v = d->uint8_val();
    if (!v) return std::nullopt;
    return *v;
  };
  if (kind == HeaderMetadataSet::AVCSubDescriptor) {
    std::uint8_t profile = u8("avc_profile").value_or(0);
    // No constraint flags are read from this set, so 0 is passed; a level of 11 therefore reads as
    // "1.1", and only 9 gives "1b".
    if (auto level = u8("avc_level")) metadata.video.codec_level = avc_level_text(*level, profile, 0);
  } else {
    if (auto level = u8("hevc_level"); level && *level != 0)
      metadata.video.codec_level = fmt::format("{}.{}", *level / 30, (*level / 3) % 10);
  }
}

// Turns the collected descriptors into tracks, so it belongs after the last sound descriptor. The
// tracks replace those already in the audio record.
void MetadataVisitor::finalize_sound_tracks() {
  if (sound_descriptors.empty()) return;
  std::vector<metadata::SoundTrack> tracks;
  std::uint32_t id = 0;
  for (const auto& d : sound_descriptors) {
    if (d.channel_count == 0) continue;
    metadata::SoundTrack t;
    // Counted after the channel test, so the IDs run from 1 without gaps although descriptors may
    // have been dropped.
    t.id = ++id;
    t.format = d.codec;
    t.channel_count = d.channel_count;
    t.sample_rate = d.sample_rate;
    if (d.quantization_bits) t.bit_depth = static_cast<std::uint16_t>(*d.quantization_bits);
    // A declared byte rate is preferred: 288000 bytes a second are 2304000 bits. Otherwise the
    // rate is channels times sample rate times bits, and 2 * 48000 * 24 gives the same number.
    if (d.average_bytes_per_second && *d.average_bytes_per_second != 0) {
      t.bit_rate = std::uint64_t{*d.average_bytes_per_second} * 8;
    } else if (d.sample_rate && *d.sample_rate != 0 && d.quantization_bits && *d.quantization_bits != 0) {
      std::uint64_t rate = 0;
      // The product of two 32-bit factors fits in 64 bits, but the third factor can overflow it;
      // the bit rate is then left unset.
      if (!__builtin_mul_overflow(std::uint64_t{d.channel_count} * *d.sample_rate, std::uint64_t{*d.quantization_bits},
                                  &rate))
        t.bit_rate = rate;
    }
    tracks.push_back(std::move(t));
  }
  // If no descriptor had channels, the audio record is neither created nor changed.
  if (tracks.empty()) return;
  auto& audio = metadata.audio_mut();
  std::uint32_t channels = 0;
  for (const auto& t : tracks) channels += t.channel_count;
  // The channel count is the sum over all tracks, while the sample rate is that of the first track
  // alone.
  audio.channels = channels;
  audio.sample_rate = tracks.front().sample_rate;
  audio.tracks = std::move(tracks);
}

// Accepts big-endian UTF-16 only if it is well formed. The pairs are checked first because the
// conversion is lossy and would not report a broken one. Empty or odd-sized input gives nullopt;
// input of nothing but NULs gives an empty string.
std::optional<std::string> decode_utf16_text(std::span<const std::uint8_t> b) {
  if (b.size() < 2 || b.size() % 2) return std::nullopt;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t u = static_cast<char32_t>((b[i] << 8) | b[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs two more bytes for its low half.
      if (i + 3 >= b.size()) return std::nullopt;
      char32_t v = static_cast<char32_t>((b[i + 2] << 8) | b[i + 3]);
      if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
      // Steps over the low half, which the next round would otherwise reject as a lone surrogate.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  std::string s = detail::utf16be_lossy(b);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Refuses a time that parses but has no offset, because it names no definite instant.
std::optional<metadata::Datetime> parse_rfc3339(std::string_view t) {
  auto d = metadata::Datetime::parse(t);
  if (!d || d->kind != metadata::Datetime::Kind::WithOffset) return std::nullopt;
  return d;
}

// Fills the ARRI record and not the device fields; those and the maker kind are set in
// finalize_arri_metadata, once it is clear that enough was found. The time is written as text with
// a trailing Z, which parse_rfc3339 reads back there.
void MetadataVisitor::arri_identification(const Identification& ident) {
  is_arri = true;
  if (auto p = text_of(ident.product_name)) arri.camera_model = "ARRI " + *p;
  if (auto v = text_of(ident.version_string)) arri.camera_software_version = *v;
  if (const auto* ts = ident.modification_date.timestamp(); ts && ts->known())
    arri.clip_creation_time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", ts->year, ts->month, ts->day,
                                          ts->hour, ts->minute, ts->second, ts->millisecond);
}

namespace {
// The value is a pointer into the set's own item and not a copy, so an ArriItem must not outlive
// the set.
struct ArriItem {
  std::uint8_t value_kind, number;
  const std::vector<std::uint8_t>* value;
};

// The ARRI items of a private set: dynamic tags whose labels are ARRI labels of this set kind.
std::vector<ArriItem> arri_items(const klv::LocalSet& set, const klv::Primer& primer, std::uint8_t set_kind) {
  std::vector<ArriItem> out;
  for (const auto& item : set.items()) {
    // Only tags in the primer's 16-bit range can have a private label; checking the upper bound
    // also keeps the cast below from cutting bits off.
    if (item.tag < 0x8000 || item.tag > 0xFFFF) continue;
    auto auid = primer.resolve(static_cast<std::uint16_t>(item.tag));
    if (!auid) continue;
    const auto& l = auid->bytes;
    if (l[8] != 0x0E || l[9] != 0x17 || l[12] != set_kind) continue;
    // Indexes 11 and 13 are bytes 12 and 14 of the label; together they tell the handlers which
    // field an item holds.
    out.push_back({l[11], l[13], &item.value});
  }
  return out;
}

// Reads the first four bytes and ignores what follows, so callers that need an exact size test it
// themselves.
std::optional<std::uint32_t> be_u32_of(const std::vector<std::uint8_t>& v) {
  if (v.size() < 4) return std::nullopt;
  return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
}
std::optional<double> be_f32_of(const std::vector<std::uint8_t>& v) {
  auto u = be_u32_of(v);
  if (!u) return std::nullopt;
  float f;
  // Copies the bit pattern into the float without a numeric conversion: 41 E0 00 00 becomes 28.0.
  std::memcpy(&f, &*u, 4);
  return static_cast<double>(f);
}
std::optional<Bytes16> label_of(const std::vector<std::uint8_t>& v) {
  if (v.size() != 16) return std::nullopt;
  Bytes16 l;
  std::copy(v.begin(), v.end(), l.begin());
  return l;
}
// Compares exactly four bytes, so magic must have at least four characters.
bool starts_with(const std::vector<std::uint8_t>& v, const char* magic) {
  return v.size() >= 4 && std::memcmp(v.data(), magic, 4) == 0;
}
}  // namespace

// Byte 13 of the key is the kind of the set. It selects the branch and also filters the items, so
// items whose label names another kind are ignored. In the comparisons below, value_kind and
// number are bytes 12 and 14 of the item's label.
void MetadataVisitor::arri_private_set(const klv::Ul& key, const klv::LocalSet& set, const klv::Primer& primer) {
  MM_TRACE(kMetadataVisitorTarget, "ARRI Dark Metadata Set: {}", key.to_string());
  std::uint8_t kind = key.byte(13);
  auto items = arri_items(set, primer, kind);
  auto& b = arri_sdk_blobs;
  switch (kind) {
    case 1: {
      auto exact_u32 = [](const std::vector<std::uint8_t>& v) -> std::optional<std::uint32_t> {
        if (v.size() != 4) return std::nullopt;
        return be_u32_of(v);
      };
      for (const auto& it : items) {
        if (it.value_kind != 1) continue;
        if (it.number == 1) b.unit_calibration_target = *it.value;
        if (it.number == 2) b.unit_calibration_data = *it.value;
      }
      // A separate pass after the one above, so calibration data stored as (3, 1) replaces that
      // stored as (1, 2) wherever the items stand in the set.
      for (const auto& it : items) {
        if (it.value_kind != 3) continue;
        std::optional<std::uint32_t>* dst = nullptr;
        switch (it.number) {
          case 1: b.unit_calibration_data = *it.value; break;
          case 4: dst = &b.max_sample_value; break;
          case 5: dst = &b.base_image.stored_width; break;
          case 6: dst = &b.base_image.stored_height; break;
          case 7: dst = &b.base_image.sampled_width; break;
          case 8: dst = &b.base_image.sampled_height; break;
          case 9:
          case 10: {
            auto& offset = it.number == 9 ? b.base_image.sampled_x_offset : b.base_image.sampled_y_offset;
            auto v = exact_u32(*it.value);
            // Offsets are signed, so the four bytes are reinterpreted: FF FF FF FC is -4.
            offset = v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
            break;
          }
          default: break;
        }
        // A value that is not exactly four bytes long clears the field, even if an earlier item
        // had filled it.
        if (dst) *dst = exact_u32(*it.value);
      }
      for (const auto& it : items) {
        if (it.value_kind != 2) continue;
        if (it.number == 1)
          if (auto l = label_of(*it.value)) b.image_processing_model_ul = l;
        if (it.number == 2)
          if (auto l = label_of(*it.value)) b.colorimetric_dataset_ul = l;
      }
      break;
    }
    case 4:
      for (const auto& it : items) {
        if (it.value_kind != 2) continue;
        if (it.number == 1) b.texture_data = *it.value;
        if (it.number == 2) b.texture_name = *it.value;
      }
      break;
    case 5:
      for (const auto& it : items) {
        if (it.value_kind != 2) continue;
        if (it.number == 1)
          if (auto f = be_f32_of(*it.value)) arri.sensor_width_mm = f;
        if (it.number == 2)
          if (auto f = be_f32_of(*it.value)) arri.sensor_height_mm = f;
      }
      break;
    case 6:
      for (const auto& it : items) {
        // With at least two bytes assured, both ways of reading the value stay in range, and
        // be_u32_of is used only where it is bound to give a result.
        if (it.value_kind != 2 || it.value->size() < 2) continue;
        // Cameras store these sizes in four bytes (00 00 10 00 is 4096); two-byte values also occur.
        std::uint32_t v = it.value->size() >= 4 ? *be_u32_of(*it.value)
                                                : static_cast<std::uint32_t>(((*it.value)[0] << 8) | (*it.value)[1]);
        if (it.number == 3) arri.stored_width = v;
        if (it.number == 4) arri.stored_height = v;
      }
      break;
    case 7:
      for (const auto& it : items) {
        if (it.value_kind != 2) continue;
        if (it.number == 1)
          if (auto t = decode_utf16_text(*it.value)) arri.sensor_name = t;
        if (it.number == 2)
          if (auto f = be_f32_of(*it.value)) arri.sensor_pixel_pitch = f;
      }
      break;
    case 8:
      for (const auto& it : items) {
        if (it.value_kind != 2) continue;
        auto l = label_of(*it.value);
        if (!l) continue;
        // An ARRI label replaces names that are already set, while a label of another family only
        // fills empty fields.
        bool a = (*l)[8] == 0x0E && (*l)[9] == 0x17;
        auto& v = metadata.video;
        if (it.number == 1) {
          if (auto name = color_primaries_name(*l)) {
            if (a || !v.color_gamut) v.color_gamut = *name;
            if (a || !arri.gamut) arri.gamut = *name;
          }
          if (a && (*l)[12] == 0x03) arri.white_point = "D65";
        } else if (it.number == 2) {
          if (auto name = transfer_characteristic_name(*l)) {
            if (a || !v.gamma) v.gamma = *name;
            if (a || !arri.gamma) arri.gamma = *name;
          }
        }
      }
      break;
    case 10:
      for (const auto& it : items) {
        if (it.value_kind != 2) continue;
        if (it.number == 5 && !it.value->empty()) arri.look_modified = (*it.value)[0] != 0;
        if (it.number == 10)
          if (auto u = be_u32_of(*it.value)) arri.look_intensity = u;
        if (it.number == 11)
          if (auto t = decode_utf16_text(*it.value)) arri.look_filename = t;
        if (it.number == 12)
          if (auto t = decode_utf16_text(*it.value)) arri.look_note = t;
      }
      break;
    case 16: {
      // One clip-JSON document: the last (2, 3) item holds the text, the last (2, 4) item its set name.
      const std::vector<std::uint8_t>* text = nullptr;
      const std::vector<std::uint8_t>* name = nullptr;
      for (const auto& it : items) {
        if (it.value_kind != 2) continue;
        if (it.number == 3) text = it.value;
        if (it.number == 4) name = it.value;
      }
      // Both parts are required, and the text must be valid UTF-8 before it is viewed as
      // characters. If one condition fails, the document is skipped and the set still counts as
      // handled.
      if (!text || !name || detail::utf8_error_at(*text)) break;
      auto set_name = decode_utf16_text(*name);
      if (!set_name) break;
      std::string_view json(reinterpret_cast<const char*>(text->data()), text->size());
      if (maker_formats::arri::apply_clip_json(json, *set_name, arri)) MM_TRACE(kMetadataVisitorTarget, "Parsed ARRI JSON: {}", *set_name);
      break;
    }
    case 17:
      // The last matching block is kept here, whereas the AIPD blocks of the next kind are
      // collected in item order. In both, the four leading characters must match.
      for (const auto& it : items)
        if (it.value_kind == 2 && it.number == 1 && starts_with(*it.value, "TBCC")) b.tbcc_forward_data_sets = *it.value;
      break;
    case 18:
      for (const auto& it : items)
        if (it.value_kind == 2 && it.number == 3 && starts_with(*it.value, "AIPD"))
          b.image_processing_params.push_back(*it.value);
      break;
    default: MM_TRACE(kMetadataVisitorTarget, "Skipping ARRI set type 0x{:02x}", kind); break;
  }
}

namespace {
// The first item of the set that is a legacy ARRI header (at least 1792 bytes, beginning "ARRI") becomes the
// SDK blobs' legacy header and fills the clip record.
void take_arri_legacy_block(const klv::LocalSet& set, maker_formats::arri::ArriSdkBlobs& blobs, maker_formats::arri::ArriMeta& arri) {
  for (const auto& item : set.items()) {
    if (item.value.size() >= 1792 && starts_with(item.value, "ARRI")) {
      MM_TRACE(kMetadataVisitorTarget, "ARRI legacy binary block: tag=0x{:04x} len={}", item.tag, item.value.size());
      // Runs again for each picture descriptor, so a header in a later set replaces this one.
      blobs.legacy_header = item.value;
      maker_formats::arri::parse_arri_legacy_binary_block(item.value, arri);
      return;
    }
  }
}
}  // namespace

// Handles sets that the header classification does not know, and returns false if this one is not
// recognised either, so that the caller logs it.
bool MetadataVisitor::arri_unclassified_set(const klv::Ul& key, const klv::LocalSet& set, const klv::Primer& primer) {
  // A stored width marks the set as a picture descriptor. picture_descriptor looks for the legacy
  // header itself, so that is not done again here.
  if (set.try_get("stored_width", primer)) {
    MM_TRACE(kMetadataVisitorTarget, "ARRI private picture descriptor: {}", key.to_string());
    picture_descriptor(set, primer);
    return true;
  }
  if (key.byte(9) != 0x0F) return false;
  MM_TRACE(kMetadataVisitorTarget, "ARRI legacy private set: {}", key.to_string());
  take_arri_legacy_block(set, arri_sdk_blobs, arri);
  return true;
}


// Must run after the last set, as it draws on the picture and timecode data. It empties the ARRI
// record, so a second call without new sets returns at the first test.
void MetadataVisitor::finalize_arri_metadata() {
  // The maker flag alone is not enough; at least one of these four fields must have been found, or
  // the device and maker fields are left untouched.
  if (!is_arri || !(arri.camera_model || arri.lens_model || arri.video_codec || arri.scene)) return;
  metadata.maker_kind = metadata::Manufacturers::ARRI;
  auto& dev = metadata.device_mut();
  dev.manufacturer = "ARRI";
  if (arri.camera_model) dev.model = arri.camera_model;
  if (arri.camera_software_version) dev.firmware = arri.camera_software_version;
  if (arri.camera_serial_number) dev.serial_no = arri.camera_serial_number;
  if (arri.lens_model) dev.lens_model = arri.lens_model;
  if (arri.lens_serial_number) dev.lens_serial_no = arri.lens_serial_number;
  // If the text does not parse, the creation time found earlier stays.
  if (arri.clip_creation_time)
    if (auto dt = parse_rfc3339(*arri.clip_creation_time)) metadata.general.create_time = dt;
  // The next three steps fill gaps from the general data, and must come before the record is moved
  // away. An edit rate of 24000 and 1001 gives the timebase "24000/1001".
  if (!arri.video_codec) arri.video_codec = metadata.video.codec;
  if (!arri.timebase && edit_rate) arri.timebase = fmt::format("{}/{}", edit_rate->first, edit_rate->second);
  if (!arri.dropframe && timecode_component) arri.dropframe = timecode_component->drop_frame.boolean();
  metadata::ArriMeta taken = std::move(arri);
  // A moved-from optional still counts as holding a value, so the member is replaced by a fresh
  // record.
  arri = metadata::ArriMeta{};
  // Fills a general field only if it is empty, and passes over names that are nothing but white
  // space.
  auto project = [](std::optional<std::string>& field, const std::optional<std::string>& name) {
    if (field || !name) return;
    std::string t = trim(*name);
    if (!t.empty()) field = t;
  };
  project(metadata.video.gamma, taken.gamma);
  project(metadata.video.color_gamut, taken.gamut);
  metadata.maker = std::move(taken);
}

}  // namespace media_metadata::smpte::metadata_visitor
