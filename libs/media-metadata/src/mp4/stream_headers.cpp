// The stream headers of the MP4/QuickTime metadata walk: the H.264 and HEVC configurations, the sequence
// headers of MPEG-1, MPEG-2 and MPEG-4 Visual, DV's frames, and the families QuickTime's codes name.
#include <fmt/format.h>

#include <string>

#include "walk.hpp"

namespace media_metadata::mp4 {

namespace {

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (auto c : nal) {
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

const char* chroma_name(std::uint32_t idc) {
  switch (idc) {
    case 0: return "Monochrome";
    case 1: return "4:2:0";
    case 2: return "4:2:2";
    case 3: return "4:4:4";
    default: return nullptr;
  }
}

}  // namespace

namespace walk {

void describe_avcc(std::span<const std::uint8_t> c, VideoCoding& v) {
  if (c.size() < 7) return;
  std::uint8_t profile = c[1], constraints = c[2], level = c[3];
  bool set1 = constraints & 0x40, set3 = constraints & 0x10;
  const char* name = nullptr;
  switch (profile) {
    case 66: name = set1 ? "Constrained Baseline" : "Baseline"; break;
    case 77: name = "Main"; break;
    case 88: name = "Extended"; break;
    case 100: name = "High"; break;
    case 110: name = set3 ? "High 10 Intra" : "High 10"; break;
    case 122: name = set3 ? "High 4:2:2 Intra" : "High 4:2:2"; break;
    case 244: name = set3 ? "High 4:4:4 Intra" : "High 4:4:4 Predictive"; break;
    case 44: name = "CAVLC 4:4:4 Intra"; break;
    default: break;
  }
  if (name) v.profile = name;
  if (level == 9 || (level == 11 && set3 && (profile == 66 || profile == 77 || profile == 88))) v.level = "1b";
  else if (level) v.level = fmt::format("{}.{}", level / 10, level % 10);
  bool high = profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
              profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
              profile == 139 || profile == 134 || profile == 135;
  if (!high) {
    v.chroma = "4:2:0";
    v.bit_depth = 8;
    return;
  }
  // Chroma format and bit depth from the first sequence parameter set.
  if ((c[5] & 0x1F) == 0 || c.size() < 8) return;
  std::size_t len = (static_cast<std::size_t>(c[6]) << 8) | c[7];
  if (len < 4 || len > c.size() - 8) return;
  BitReader br(unescape(c.subspan(9, len - 1)));  // after the NAL header
  if (!br.bits(24) || !br.ue()) return;
  auto chroma = br.ue();
  if (!chroma) return;
  if (*chroma == 3 && !br.bits(1)) return;
  auto luma = br.ue();
  if (!luma || *luma > 8) return;
  if (const char* n = chroma_name(*chroma)) v.chroma = n;
  v.bit_depth = static_cast<std::uint16_t>(*luma + 8);
}

void describe_hvcc(std::span<const std::uint8_t> c, VideoCoding& v) {
  if (c.size() < 23) return;
  std::uint8_t profile = c[1] & 0x1F;
  std::uint8_t level = c[12];
  std::uint32_t chroma = c[16] & 3u;
  std::uint16_t depth = static_cast<std::uint16_t>((c[17] & 7u) + 8);
  if (const char* n = chroma_name(chroma)) v.chroma = n;
  v.bit_depth = depth;
  switch (profile) {
    case 1: v.profile = "Main"; break;
    case 2: v.profile = "Main 10"; break;
    case 3: v.profile = "Main Still Picture"; break;
    case 4: {
      std::string p = chroma == 2 ? "Main 4:2:2" : chroma == 3 ? "Main 4:4:4" : "Main";
      if (depth > 8) p += fmt::format(" {}", depth);
      v.profile = p;
      break;
    }
    default: break;
  }
  if (level) {
    if (level % 30 == 0) v.level = fmt::format("{}", level / 30);
    else v.level = fmt::format("{}.{}", level / 30, (level % 30) / 3);
  }
}

}  // namespace walk

namespace {

// Where the start code 00 00 01 `code` begins in `b`.
std::optional<std::size_t> find_start_code(std::span<const std::uint8_t> b, std::uint8_t code) {
  for (std::size_t i = 0; i + 4 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) return i;
  return std::nullopt;
}

// Profile and level of MPEG-2's profile_and_level_indication.
void mpeg2_profile_and_level(std::uint8_t indication, VideoCoding& v) {
  if (indication & 0x80) {
    switch (indication) {
      case 0x82: v.profile = "4:2:2"; v.level = "High"; break;
      case 0x85: v.profile = "4:2:2"; v.level = "Main"; break;
      case 0x8A: v.profile = "Multi-view"; v.level = "High"; break;
      case 0x8B: v.profile = "Multi-view"; v.level = "High 1440"; break;
      case 0x8D: v.profile = "Multi-view"; v.level = "Main"; break;
      case 0x8E: v.profile = "Multi-view"; v.level = "Low"; break;
      default: break;
    }
    return;
  }
  static constexpr const char* kProfiles[] = {nullptr, "High", "Spatially Scalable", "SNR Scalable", "Main", "Simple"};
  const std::size_t profile = (indication >> 4) & 7u;
  if (profile < std::size(kProfiles) && kProfiles[profile]) v.profile = kProfiles[profile];
  switch (indication & 0x0F) {
    case 4: v.level = "High"; break;
    case 6: v.level = "High 1440"; break;
    case 8: v.level = "Main"; break;
    case 10: v.level = "Low"; break;
    default: break;
  }
}

// MPEG-1 and MPEG-2 video from the sequence header in `b` and what follows it: in MPEG-2 the sequence
// extension, with the profile and level and the chroma format; in MPEG-1, whose pictures are all 4:2:0, any
// other start code. 8 bits. False where `b` ends before that.
bool describe_mpeg_sequence(std::span<const std::uint8_t> b, VideoCoding& v) {
  auto at = find_start_code(b, 0xB3);
  if (!at) return false;
  const auto h = b.subspan(*at + 4);
  // 64 bits of fields and flags, then the intra and non-intra quantiser matrices (64 bytes each) where
  // their load flags say they follow.
  if (h.size() < 8) return false;
  std::size_t length = 8;
  bool non_intra = h[7] & 0x01;
  if (h[7] & 0x02) {
    if (h.size() < 72) return false;
    non_intra = h[71] & 0x01;
    length = 72;
  }
  if (non_intra) length += 64;
  // The next start code, after stuffing zeros.
  std::size_t p = length;
  while (p + 3 <= h.size() && h[p] == 0 && !(h[p + 1] == 0 && h[p + 2] == 1)) ++p;
  if (p + 4 > h.size() || h[p] != 0 || h[p + 1] != 0 || h[p + 2] != 1) return false;
  if (h[p + 3] == 0xB5) {
    if (p + 6 > h.size()) return false;
    if ((h[p + 4] >> 4) == 1) {  // the sequence extension
      mpeg2_profile_and_level(static_cast<std::uint8_t>(((h[p + 4] & 0x0F) << 4) | (h[p + 5] >> 4)), v);
      if (const std::uint32_t format = (h[p + 5] >> 1) & 3u; format != 0) v.chroma = chroma_name(format);
      v.bit_depth = 8;
      return true;
    }
  }
  v.chroma = "4:2:0";
  v.bit_depth = 8;
  return true;
}

// MPEG-4 Visual's profile and level from the visual object sequence header in `b`; chroma and depth for the
// profiles of 8-bit 4:2:0 pictures. False where there is none.
bool describe_mpeg4_visual(std::span<const std::uint8_t> b, VideoCoding& v) {
  auto at = find_start_code(b, 0xB0);
  if (!at || *at + 4 >= b.size()) return false;
  const std::uint8_t pl = b[*at + 4];
  const std::uint8_t low = pl & 0x0F;
  const char* profile = nullptr;
  std::string level = std::to_string(low);
  bool eight_bit_420 = true;
  switch (pl >> 4) {
    case 0x0:
      if (low == 0 || low == 7 || low > 9) break;
      profile = "Simple";
      if (low == 8) level = "0";
      else if (low == 9) level = "0b";
      else if (low == 4) level = "4a";
      break;
    case 0x1: if (low <= 2) profile = "Simple Scalable"; break;
    case 0x2: if (low == 1 || low == 2) profile = "Core"; break;
    case 0x3: if (low >= 2 && low <= 4) profile = "Main"; break;
    case 0x4:
      if (low == 2) profile = "N-bit";
      eight_bit_420 = false;
      break;
    case 0x9: if (low >= 1 && low <= 4) profile = "Advanced Real Time Simple"; break;
    case 0xA: if (low >= 1 && low <= 3) profile = "Core Scalable"; break;
    case 0xB: if (low >= 1 && low <= 4) profile = "Advanced Coding Efficiency"; break;
    case 0xC: if (low == 1 || low == 2) profile = "Advanced Core"; break;
    case 0xE:
      if (low >= 1 && low <= 4) {
        profile = "Simple Studio";
      } else if (low >= 5 && low <= 8) {
        profile = "Core Studio";
        level = std::to_string(low - 4);
      }
      eight_bit_420 = false;
      break;
    case 0xF:
      if (low <= 5 || low == 7) {
        profile = "Advanced Simple";
        if (low == 7) level = "3b";
      } else if (low >= 8 && low <= 13) {
        profile = "Fine Granularity Scalable";
        level = std::to_string(low - 8);
      }
      break;
    default: break;
  }
  if (!profile) return false;
  v.profile = profile;
  v.level = level;
  if (eight_bit_420) {
    v.chroma = "4:2:0";
    v.bit_depth = 8;
  }
  return true;
}

// DV's chroma from the head of a DIF frame: the 625/50 flag of the header block, its application ID (DVCPRO
// 25 is 4:1:1 at 625/50 too) and the signal type of the video auxiliary source pack (DV50 and DVCPRO HD are
// 4:2:2); 8 bits. False where `b` is no DIF frame.
bool describe_dv_frame(std::span<const std::uint8_t> b, VideoCoding& v) {
  constexpr std::size_t kBlock = 80, kSource = 5 * kBlock + 48;  // the source pack, in the third VAUX block
  if (b.size() < kSource + 4 || (b[0] >> 5) != 0 || (b[5 * kBlock] >> 5) != 2 || b[kSource] != 0x60) return false;
  const bool is_625 = b[3] & 0x80;
  const std::uint8_t signal = b[kSource + 3] & 0x1F;
  if (signal == 0) v.chroma = is_625 && (b[4] & 0x07) == 0 ? "4:2:0" : "4:1:1";
  else if (signal == 0x04 || signal == 0x14 || signal == 0x15 || signal == 0x18) v.chroma = "4:2:2";
  else return false;
  v.bit_depth = 8;
  return true;
}

}  // namespace

namespace walk {

// Whether `v` is of a family whose stream headers describe it: MPEG-1, MPEG-2, MPEG-4 Visual, DV.
bool has_stream_headers(const VideoCoding& v) {
  return v.codec == kMpeg1 || v.codec == kMpeg2 || v.codec == kMpeg4Visual || v.codec == kDv;
}

// The stream headers of an MPEG or DV family in `b` (a decoder configuration or the head of a sample).
bool describe_stream_headers(std::span<const std::uint8_t> b, VideoCoding& v) {
  if (v.codec == kMpeg1 || v.codec == kMpeg2) return describe_mpeg_sequence(b, v);
  if (v.codec == kMpeg4Visual) return describe_mpeg4_visual(b, v);
  if (v.codec == kDv) return describe_dv_frame(b, v);
  return false;
}

// A QuickTime code of MPEG-1, MPEG-2 (HDV, IMX, XDCAM) or DV video: its family.
const char* quicktime_mpeg_or_dv_family(std::uint32_t code) {
  switch (code) {
    case fourcc("m1v "):
    case fourcc("m1v1"):
    case fourcc("mpeg"):
    case fourcc("mp1v"): return kMpeg1;
    case fourcc("m2v1"):
    case fourcc("mp2v"):
    case fourcc("AVmp"):
    case fourcc("xdhd"):
    case fourcc("xdh2"): return kMpeg2;
    case fourcc("dvc "):
    case fourcc("dvcp"):
    case fourcc("dvl "):
    case fourcc("dvlp"):
    case fourcc("dvpp"):
    case fourcc("dv5n"):
    case fourcc("dv5p"):
    case fourcc("AVdv"):
    case fourcc("AVd1"): return kDv;
    default: break;
  }
  const std::uint32_t stem = code >> 8;
  const char last = static_cast<char>(code & 0xFF);
  const bool digit = last >= '1' && last <= '9';
  // hdv1…hdva, mx3n/p, mx4n/p, mx5n/p, xd51…xd5f, xdv1…xdvf; DVCPRO HD's dvh1…dvh6, dvhp and dvhq.
  if (stem == (fourcc("hdv ") >> 8) && (digit || last == 'a')) return kMpeg2;
  if ((stem == (fourcc("mx3 ") >> 8) || stem == (fourcc("mx4 ") >> 8) || stem == (fourcc("mx5 ") >> 8)) &&
      (last == 'n' || last == 'p'))
    return kMpeg2;
  if ((stem == (fourcc("xd5 ") >> 8) || stem == (fourcc("xdv ") >> 8)) && (digit || (last >= 'a' && last <= 'f')))
    return kMpeg2;
  if (stem == (fourcc("dvh ") >> 8) && ((last >= '1' && last <= '6') || last == 'p' || last == 'q')) return kDv;
  return nullptr;
}

// The family of `mp4v` by the object type of its `esds`, with the profile an MPEG-2 type states (the stream's
// own sequence extension takes precedence).
void describe_mp4v(std::optional<std::uint8_t> object_type, VideoCoding& v) {
  v.codec = kMpeg4Visual;
  if (!object_type) return;
  static constexpr const char* kMpeg2Profiles[] = {"Simple", "Main", "SNR Scalable", "Spatially Scalable", "High", "4:2:2"};
  if (*object_type >= 0x60 && *object_type <= 0x65) {
    v.codec = kMpeg2;
    v.profile = kMpeg2Profiles[*object_type - 0x60];
  } else if (*object_type == 0x6A) {
    v.codec = kMpeg1;
  }
}

}  // namespace walk

}  // namespace media_metadata::mp4
