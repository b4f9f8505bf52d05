// The metadata record of an MP4/QuickTime file, built from what the walk kept.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "../log.hpp"
#include "../text.hpp"
#include "common/result.hpp"
#include "cursor.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/fps.hpp"
#include "media_metadata/color_name.hpp"
#include "media_metadata/color_space.hpp"
#include "media_metadata/exif/exif.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "media_metadata/maker_formats/canon.hpp"
#include "media_metadata/maker_formats/dji.hpp"
#include "media_metadata/maker_formats/pana.hpp"
#include "media_metadata/maker_formats/sony.hpp"
#include "media_metadata/maker_formats/sony_nrt.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/mp4/metadata_visitor.hpp"
#include "media_metadata/smpte/metadata_visitor.hpp"

namespace media_metadata::mp4 {

namespace {

constexpr const char* kMetadataVisitorTarget = "media_metadata::mp4::metadata_visitor";
constexpr std::int64_t kMac1904ToUnix = 2082844800;

// Child boxes of a sample description, in its body (which starts after the 8-byte box header).
std::optional<std::span<const std::uint8_t>> find_child(std::span<const std::uint8_t> body, std::size_t start,
                                                        std::uint32_t code, int depth = 0) {
  std::size_t p = start;
  while (p + 8 <= body.size()) {
    std::uint32_t size = (static_cast<std::uint32_t>(body[p]) << 24) | (static_cast<std::uint32_t>(body[p + 1]) << 16) |
                         (static_cast<std::uint32_t>(body[p + 2]) << 8) | body[p + 3];
    std::uint32_t type = (static_cast<std::uint32_t>(body[p + 4]) << 24) |
                         (static_cast<std::uint32_t>(body[p + 5]) << 16) |
                         (static_cast<std::uint32_t>(body[p + 6]) << 8) | body[p + 7];
    if (size < 8 || size > body.size() - p) return std::nullopt;
    auto payload = body.subspan(p + 8, size - 8);
    if (type == code) return payload;
    if (type == fourcc("wave") && depth < 4)
      if (auto inner = find_child(payload, 0, code, depth + 1)) return inner;
    p += size;
  }
  return std::nullopt;
}

// Exp-Golomb reader over an RBSP (emulation-prevention bytes removed).
class BitReader {
 public:
  explicit BitReader(std::vector<std::uint8_t> b) : b_(std::move(b)) {}
  std::optional<std::uint32_t> bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= b_.size() * 8) return std::nullopt;
      v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    for (;;) {
      auto b = bits(1);
      if (!b) return std::nullopt;
      if (*b) break;
      if (++zeros > 31) return std::nullopt;
    }
    auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return ((1u << zeros) - 1) + *rest;
  }

 private:
  std::vector<std::uint8_t> b_;
  std::size_t pos_ = 0;
};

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

// Chroma and bit depth of a DNxHD/DNxHR picture from its frame header: the compression id at 0x28 (1256
// and 1270 are the 4:4:4 ones, as is a header with its 4:4:4 flag) and the bit-depth field at 0x21.
void describe_dnx_frame(io::Reader& r, const Track& t, metadata::VideoTrack& vt) {
  auto loc = resolve_sample(t.tables, 0);
  if (!loc || loc->size < 0x30 || !r.seek(loc->offset)) return;
  std::uint8_t h[0x30];
  if (!io::read_exact(r, h, sizeof h)) return;
  if (h[0] != 0 || h[1] != 0 || h[2] != 0x02 || h[3] != 0x80 || h[4] < 1 || h[4] > 3) return;
  switch ((h[0x21] >> 5) & 3) {
    case 1: vt.bit_depth = 8; break;
    case 2: vt.bit_depth = 10; break;
    case 3: vt.bit_depth = 12; break;
    default: break;
  }
  const std::uint32_t cid = (std::uint32_t{h[0x28]} << 24) | (std::uint32_t{h[0x29]} << 16) |
                            (std::uint32_t{h[0x2A]} << 8) | h[0x2B];
  vt.chroma_subsampling = cid == 1256 || cid == 1270 || (h[0x2C] & 0x40) ? "4:4:4" : "4:2:2";
}

// The first bytes of the first sample (in the sample table, else in the first fragment), at most 4 KiB, where
// a stream states its parameters; as many as there are in a file that ends inside the sample (a recording cut
// short).
std::optional<std::vector<std::uint8_t>> first_sample_head(io::Reader& r, const Track& t) {
  constexpr std::uint32_t kHeadBytes = 4096;
  std::optional<SampleLocation> loc;
  if (auto in_table = resolve_sample(t.tables, 0)) loc = *in_table;
  else loc = t.first_fragment_sample;
  if (!loc || loc->size < 8 || !r.seek(loc->offset)) return std::nullopt;
  auto head = io::read_declared(r, std::min(loc->size, kHeadBytes));
  if (!head || head->size() < 8) return std::nullopt;
  return std::move(*head);
}

// The level of H.264 whose sample entry carries no `avcC` (AVC-Intra): from the sequence parameter set in
// the head of the first sample.
std::optional<std::string> first_sample_avc_level(io::Reader& r, const Track& t) {
  auto head = first_sample_head(r, t);
  if (!head) return std::nullopt;
  return smpte::metadata_visitor::avc_level_in_access_unit(*head);
}

std::string pascal_name(std::span<const std::uint8_t> b) {
  if (b.empty()) return {};
  std::size_t n = std::min<std::size_t>(b[0], b.size() - 1);
  return std::string(b.begin() + 1, b.begin() + 1 + static_cast<std::ptrdiff_t>(n));
}

struct EsdsInfo {
  std::optional<std::uint8_t> object_type;
  // The decoder specific information: an audio configuration, or the headers of a video stream.
  std::span<const std::uint8_t> decoder_specific;
  // Channels and output sample rate of an AAC AudioSpecificConfig, when it states both.
  std::optional<std::uint32_t> channels, sample_rate;
};

// A sampling frequency index of the AudioSpecificConfig, with the explicit 24-bit rate after index 15.
std::optional<std::uint32_t> aac_rate(BitReader& br) {
  static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};
  auto index = br.bits(4);
  if (!index) return std::nullopt;
  if (*index == 15) return br.bits(24);
  if (*index < std::size(kRates)) return kRates[*index];
  return std::nullopt;
}

// MPEG-4 object type indication, decoder specific information and AAC channel configuration from an `esds`
// payload.
EsdsInfo read_esds(std::span<const std::uint8_t> esds) {
  EsdsInfo out;
  detail::Cursor c(esds);
  if (!c.skip(4)) return out;
  auto read_len = [&]() -> std::optional<std::uint32_t> {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) {
      auto b = c.u8();
      if (!b) return std::nullopt;
      len = (len << 7) | (*b & 0x7Fu);
      if (!(*b & 0x80)) return len;
    }
    return len;
  };
  auto tag = c.u8();
  if (!tag || *tag != 0x03 || !read_len()) return out;
  if (!c.skip(2)) return out;
  auto flags = c.u8();
  if (!flags) return out;
  if (*flags & 0x80)
    if (!c.skip(2)) return out;
  if (*flags & 0x40) {
    auto n = c.u8();
    if (!n || !c.skip(*n)) return out;
  }
  if (*flags & 0x20)
    if (!c.skip(2)) return out;
  tag = c.u8();
  if (!tag || *tag != 0x04 || !read_len()) return out;
  auto oti = c.u8();
  if (!oti) return out;
  out.object_type = *oti;
  if (!c.skip(12)) return out;  // stream type, buffer size, bit rates
  tag = c.u8();
  auto len = tag && *tag == 0x05 ? read_len() : std::nullopt;
  if (!len) return out;
  auto dsi = c.bytes(std::min<std::size_t>(*len, c.remaining()));
  if (!dsi) return out;
  out.decoder_specific = *dsi;
  if (*len < 2) return out;
  BitReader br(std::vector<std::uint8_t>(dsi->begin(), dsi->end()));
  auto aot = br.bits(5);
  if (!aot) return out;
  if (*aot == 31) {
    auto ext = br.bits(6);
    if (!ext) return out;
    aot = 32 + *ext;
  }
  auto rate = aac_rate(br);
  auto config = br.bits(4);
  if (!rate || !config || *config < 1 || *config > 7) return out;
  std::uint32_t channels = *config == 7 ? 8 : *config;
  // SBR (5) and parametric stereo (29) name the rate of the decoded output after the core's; parametric
  // stereo makes a mono core stereo.
  if (*aot == 5 || *aot == 29) {
    auto output = aac_rate(br);
    if (!output) return out;
    rate = output;
    if (*aot == 29 && channels == 1) channels = 2;
  }
  if (*rate == 0) return out;
  out.channels = channels;
  out.sample_rate = *rate;
  return out;
}

// The families of MPEG and DV video, named as the MXF reader names MPEG-2 (IMX and XDCAM among it).
constexpr const char* kMpeg1 = "MPEG-1";
constexpr const char* kMpeg2 = "MPEG-2";
constexpr const char* kMpeg4Visual = "MPEG-4 Visual";
constexpr const char* kDv = "DV";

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

}  // namespace

VideoCoding describe_video_entry(const box::SampleEntry& e) {
  VideoCoding v;
  std::span<const std::uint8_t> body(e.body);
  if (body.size() >= 28) {
    v.width = static_cast<std::uint16_t>((body[24] << 8) | body[25]);
    v.height = static_cast<std::uint16_t>((body[26] << 8) | body[27]);
  }
  switch (e.code) {
    case fourcc("avc1"):
    case fourcc("avc3"):
      v.codec = "H.264";
      if (auto c = find_child(body, 78, fourcc("avcC"))) {
        v.config.emplace(c->begin(), c->end());
        describe_avcc(*c, v);
      }
      break;
    // AVC-Intra: Panasonic's classes 50 (4:2:0) and 100 (4:2:2), 10 bits, by raster and rate, and Avid's
    // entry. Their parameter sets are in the stream, with an `avcC` only where the writer adds one.
    case fourcc("ai12"):
    case fourcc("ai13"):
    case fourcc("ai15"):
    case fourcc("ai16"):
    case fourcc("ai1p"):
    case fourcc("ai1q"):
    case fourcc("ai52"):
    case fourcc("ai53"):
    case fourcc("ai55"):
    case fourcc("ai56"):
    case fourcc("ai5p"):
    case fourcc("ai5q"):
    case fourcc("AVin"):
      v.codec = "H.264";
      if (auto c = find_child(body, 78, fourcc("avcC")); c && c->size() >= 7) {
        v.config.emplace(c->begin(), c->end());
        describe_avcc(*c, v);
      } else if ((e.code >> 8) == (fourcc("ai1 ") >> 8)) {
        v.profile = "High 4:2:2 Intra";
        v.chroma = "4:2:2";
        v.bit_depth = 10;
      } else if ((e.code >> 8) == (fourcc("ai5 ") >> 8)) {
        v.profile = "High 10 Intra";
        v.chroma = "4:2:0";
        v.bit_depth = 10;
      }
      break;
    case fourcc("hvc1"):
    case fourcc("hev1"):
      v.codec = "H.265";
      if (auto c = find_child(body, 78, fourcc("hvcC"))) {
        v.config.emplace(c->begin(), c->end());
        describe_hvcc(*c, v);
      }
      break;
    case fourcc("apco"): v.codec = "Apple ProRes 422 Proxy"; break;
    case fourcc("apcs"): v.codec = "Apple ProRes 422 LT"; break;
    case fourcc("apcn"): v.codec = "Apple ProRes 422"; break;
    case fourcc("apch"): v.codec = "Apple ProRes 422 HQ"; break;
    case fourcc("ap4h"): v.codec = "Apple ProRes 4444"; break;
    case fourcc("ap4x"): v.codec = "Apple ProRes 4444 XQ"; break;
    case fourcc("AVdn"):
    case fourcc("AVdh"): v.codec = "DNxHD"; break;
    case fourcc("mp4v"):
      if (auto esds = find_child(body, 78, fourcc("esds"))) {
        const EsdsInfo info = read_esds(*esds);
        describe_mp4v(info.object_type, v);
        describe_stream_headers(info.decoder_specific, v);
      } else {
        v.codec = kMpeg4Visual;
      }
      break;
    case fourcc("av01"): v.codec = "AV1"; break;
    case fourcc("vp09"): v.codec = "VP9"; break;
    case fourcc("mjpa"):
    case fourcc("mjpb"):
    case fourcc("jpeg"): v.codec = "JPEG"; break;
    default:
      if (const char* family = quicktime_mpeg_or_dv_family(e.code)) v.codec = family;
      else v.codec = fourcc_text(e.code);
      break;
  }
  if (e.code == fourcc("apco") || e.code == fourcc("apcs") || e.code == fourcc("apcn") || e.code == fourcc("apch")) {
    v.chroma = "4:2:2";
    v.bit_depth = 10;
  } else if (e.code == fourcc("ap4h") || e.code == fourcc("ap4x")) {
    v.chroma = "4:4:4";
    v.bit_depth = 12;
  } else if (e.code == fourcc("AVdn") || e.code == fourcc("AVdh")) {
    v.chroma = "4:2:2";
  }
  // Compressor name as a fallback text is not used: it names the writer's encoder, not the family.
  (void)pascal_name;
  return v;
}

std::optional<std::string> sound_format_name(std::uint32_t code, std::optional<std::uint8_t> oti) {
  switch (code) {
    case fourcc("raw "):
    case fourcc("lpcm"):
    case fourcc("sowt"):
    case fourcc("twos"):
    case fourcc("in24"):
    case fourcc("in32"):
    case fourcc("fl32"):
    case fourcc("fl64"): return "PCM";
    case fourcc("ac-3"): return "AC-3";
    case fourcc("alac"): return "ALAC";
    case fourcc("fLaC"): return "FLAC";
    case fourcc("ec-3"): return "E-AC-3";
    case fourcc("mp4a"):
      if (!oti) return std::nullopt;
      if (*oti == 0x40 || *oti == 0x66 || *oti == 0x67 || *oti == 0x68) return "AAC";
      if (*oti == 0x69 || *oti == 0x6B) return "MPEG Audio";
      return std::nullopt;
    default: return std::nullopt;
  }
}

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

// Channels of an AC-3 (`dac3`) or E-AC-3 (`dec3`, first independent substream) configuration.
std::optional<std::uint32_t> ac3_channels(std::span<const std::uint8_t> cfg, bool enhanced) {
  static constexpr std::uint32_t kAcmod[] = {2, 1, 2, 3, 3, 4, 4, 5};
  BitReader br(std::vector<std::uint8_t>(cfg.begin(), cfg.end()));
  if (enhanced) {
    if (!br.bits(13) || !br.bits(3) || !br.bits(2) || !br.bits(5) || !br.bits(1) || !br.bits(1) || !br.bits(3))
      return std::nullopt;
  } else {
    if (!br.bits(2) || !br.bits(5) || !br.bits(3)) return std::nullopt;
  }
  auto acmod = br.bits(3);
  auto lfe = br.bits(1);
  if (!acmod || !lfe) return std::nullopt;
  return kAcmod[*acmod] + *lfe;
}

// Channels from the header of an MPEG audio frame.
std::optional<std::uint32_t> mpeg_audio_channels(io::Reader& r, const Track& t) {
  auto loc = resolve_sample(t.tables, 0);
  if (!loc || loc->size < 4 || !r.seek(loc->offset)) return std::nullopt;
  std::uint8_t h[4];
  if (!io::read_exact(r, h, 4)) return std::nullopt;
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
  return (h[3] >> 6) == 3 ? 1u : 2u;
}

// A duration of all ones is the boxes' mark of one not known (and the sum that did not fit).
constexpr std::uint64_t kUnknownDuration = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> rate_of(std::uint64_t bytes, std::uint64_t duration, std::uint32_t timescale) {
  if (duration == kUnknownDuration || bytes == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return checked::bits_per_second(bytes, duration, timescale);
}

// The samples an edit list shows when it shows less than the whole media: how many, their bytes and the time
// they are shown for, in media units. Each part shows the media its time passes through at its rate (a part
// at half the rate shows half as many samples for as long), and a part at rate 0 holds the one sample at its
// start for its time. One part is counted from the media's first sample (as mediainfo counts it; a part's
// start is often only the shift of the first composition time); several parts each from their own start in
// the media, a sample shown twice counted twice. None for a track shown whole, or with edits this reader does
// not follow (a part played backwards among them).
struct Presented {
  std::uint64_t count = 0, bytes = 0, duration = 0;
};
std::optional<Presented> presented_range(const Track& t, std::uint32_t movie_scale) {
  constexpr std::int32_t kOwnRate = 0x10000;
  if (t.edits.empty() || !t.stts || !t.tables.stsz || !t.mdhd || !t.mdhd->timescale || !movie_scale) return std::nullopt;
  const std::uint64_t media = t.media_duration();
  const auto shown = static_cast<std::size_t>(
      std::count_if(t.edits.begin(), t.edits.end(), [](const box::EditEntry& e) { return e.media_time != -1; }));
  if (shown == 0) return std::nullopt;
  // Where the parts begin and where they end in media units, each list in time order: a sample is shown as
  // many times as there are parts begun by its start and not yet ended. The parts that hold a picture: where
  // in the media each holds it. At most two numbers a part, as an edit list may hold millions.
  std::vector<std::uint64_t> starts, ends, holds;
  starts.reserve(shown);
  ends.reserve(shown);
  Presented p;
  for (const auto& e : t.edits) {
    if (e.media_time == -1) continue;  // an empty edit
    if (e.media_time < 0 || e.segment_duration == 0 || e.segment_duration == kUnknownDuration || e.media_rate < 0)
      return std::nullopt;
    auto time = checked::number<std::uint64_t>(static_cast<long double>(e.segment_duration) * t.mdhd->timescale /
                                               movie_scale);
    if (!time || *time == 0) return std::nullopt;
    auto start = static_cast<std::uint64_t>(e.media_time);
    if (e.media_rate == 0) {
      if (shown == 1) start = 0;
      if (start >= media) continue;
      p.duration = checked::saturating_add(p.duration, *time);
      holds.push_back(start);
      continue;
    }
    auto length = e.media_rate == kOwnRate ? time
                                           : checked::number<std::uint64_t>(static_cast<long double>(*time) *
                                                                            e.media_rate / kOwnRate);
    if (!length || *length == 0) return std::nullopt;
    if (shown == 1) {
      if (*length >= media) return std::nullopt;
      start = 0;
    }
    if (start >= media) continue;
    const std::uint64_t end = std::min(media, checked::saturating_add(start, *length));
    auto showing = e.media_rate == kOwnRate ? std::optional<std::uint64_t>(end - start)
                                            : checked::number<std::uint64_t>(static_cast<long double>(end - start) *
                                                                             kOwnRate / e.media_rate);
    if (!showing) return std::nullopt;
    p.duration = checked::saturating_add(p.duration, *showing);
    starts.push_back(start);
    ends.push_back(end);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::sort(holds.begin(), holds.end());
  const auto& sizes = *t.tables.stsz;
  std::uint64_t time = 0, index = 0, open = 0;
  std::size_t begun = 0, ended = 0, held = 0;
  auto pending = [&] { return ended < ends.size() || held < holds.size(); };
  for (auto [n, d] : t.stts->entries) {
    for (std::uint32_t k = 0; k < n && index < sizes.sample_count && pending(); ++k, ++index) {
      for (; begun < starts.size() && starts[begun] <= time; ++begun) ++open;
      for (; ended < ends.size() && ends[ended] <= time; ++ended) --open;
      const std::uint64_t next = checked::saturating_add(time, d);
      std::uint64_t times = open;
      for (; held < holds.size() && holds[held] < next; ++held) ++times;
      p.count = checked::saturating_add(p.count, times);
      p.bytes = checked::saturating_add(p.bytes, checked::saturating_mul(times, sizes.size_of(static_cast<std::uint32_t>(index))));
      time = next;
    }
    if (index >= sizes.sample_count || !pending()) break;
  }
  if (p.count == 0 || p.duration == 0) return std::nullopt;
  return p;
}

// The standard rate, n or n × 1000/1001 frames a second, nearest to that of `intervals` sample durations over
// `units` at `per_second` units a second, if its time for them is within `tolerance` units of theirs. None
// where the tolerance is half the step from one whole rate to the next or more: the time names no one rate.
std::optional<long double> standard_rate(std::uint64_t intervals, std::uint64_t units, std::uint32_t per_second,
                                         long double tolerance) {
  if (intervals == 0 || units == 0 || per_second == 0) return std::nullopt;
  const long double time = static_cast<long double>(intervals) * per_second;
  const long double mean = time / static_cast<long double>(units);
  std::optional<long double> best;
  long double best_off = tolerance;
  for (long double scale : {1.0L, 1000.0L / 1001.0L})
    for (long double n : {std::floor(mean / scale), std::ceil(mean / scale)}) {
      if (n < 1) continue;
      const long double rate = n * scale, off = std::fabs(static_cast<long double>(units) - time / rate);
      if (2 * tolerance >= time / (rate * (rate + 1))) return std::nullopt;
      if (off < best_off || (!best && off <= best_off)) {
        best = rate;
        best_off = off;
      }
    }
  return best;
}

// The frame rate of a video track from its samples' durations at `ts` units a second. The last sample's
// duration is left out where the rate is one: a muxer guesses it, or stretches it to the sound's end.
// - At a time scale that is no multiple of the rate the durations alternate (29.97 a second at 1000 units:
//   33, 33, 34), and the time from the first sample to the last is that of a standard rate within the
//   timestamps' rounding (two units, or a millisecond for a track copied from Matroska): that rate.
// - A movie joined from pieces has one longer sample at each join: where all but a few samples, at most one
//   in twenty, have one duration give or take that rounding, and the others add at most a tenth of the time
//   beyond the frames they stand for, the rate is theirs.
// - Otherwise the rate varies, and is the mean over every sample (as mediainfo gives it).
std::optional<double> video_frame_rate(const box::DurationTally& d, std::uint32_t ts) {
  const std::uint64_t n = d.samples(), sum = d.sum();
  if (n == 0 || sum == 0 || ts == 0 || sum == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const long double rounding = std::max(2.0L, ts / 1000.0L);
  const bool leave_last = n >= 2 && d.last() < sum;
  if (leave_last)
    if (auto s = standard_rate(n - 1, sum - d.last(), ts, rounding)) return checked::frame_rate(static_cast<double>(*s));
  if (auto common = d.most_common(); common && *common > 0) {
    const std::uint32_t jitter = std::min(static_cast<std::uint32_t>(rounding), *common / 4);
    const std::uint32_t low = *common - jitter,
                        high = *common > std::numeric_limits<std::uint32_t>::max() - jitter ? *common : *common + jitter;
    auto [regular, units] = d.within(low, high);
    std::uint64_t counted = n;
    if (leave_last) {
      --counted;
      if (d.last() >= low && d.last() <= high && regular > 0) {
        --regular;
        units -= std::min<std::uint64_t>(units, d.last());
      }
    }
    const std::uint64_t others = counted - std::min(counted, regular);
    // The time the other samples hold beyond the frames they stand for: a join's sound overhang is short, a
    // gap of a variable rate (a screen recording that paused) long.
    const long double time = static_cast<long double>(leave_last ? sum - d.last() : sum),
                      beyond = time - static_cast<long double>(units) -
                               static_cast<long double>(others) * static_cast<long double>(units) / static_cast<long double>(std::max<std::uint64_t>(regular, 1));
    if (regular > 0 && units > 0 && others <= counted / 20 && beyond <= time / 10) {
      if (auto s = standard_rate(regular, units, ts, rounding * static_cast<long double>(others + 1)))
        return checked::frame_rate(static_cast<double>(*s));
      return checked::rate_of_count(regular, units, ts);
    }
  }
  return checked::rate_of_count(n, sum, ts);
}

void add_video_track(io::Reader& r, const Track& t, bool fragmented, std::uint32_t movie_scale,
                     metadata::Metadata& m) {
  metadata::VideoTrack vt;
  if (t.tkhd) {
    vt.id = t.tkhd->track_id;
    vt.rotation = t.tkhd->rotation();
  }
  if (t.stsd && !t.stsd->entries.empty()) {
    VideoCoding c = describe_video_entry(t.stsd->entries.front());
    // MPEG and DV video whose sample entry does not hold the stream's headers (QuickTime's codes, an `esds`
    // without them): those at the head of the first sample.
    if (has_stream_headers(c) && !c.chroma && !c.level)
      if (auto head = first_sample_head(r, t)) describe_stream_headers(*head, c);
    vt.codec = c.codec;
    vt.codec_profile = c.profile;
    vt.codec_level = c.level;
    vt.chroma_subsampling = c.chroma;
    vt.bit_depth = c.bit_depth;
    vt.width = c.width;
    vt.height = c.height;
    const std::uint32_t code = t.stsd->entries.front().code;
    if (code == fourcc("AVdn") || code == fourcc("AVdh")) describe_dnx_frame(r, t, vt);
    if (vt.codec == "H.264" && !vt.codec_level && t.tables.stsz) vt.codec_level = first_sample_avc_level(r, t);
  }
  // A fragmented movie's samples are in its fragments as well; with none counted anywhere its count is
  // unknown rather than 0.
  std::uint64_t count = t.sample_count();
  if (t.tables.stsz && !(fragmented && count == 0)) {
    std::uint64_t dur = t.total_duration(), bytes = t.total_bytes();
    // An edit list that shows a part of the media: count and bit rate of that part, as the movie's duration
    // gives it. The rate stays the samples' own: the part's span is seldom a whole number of frames.
    if (!fragmented)
      if (auto shown = presented_range(t, movie_scale)) {
        count = shown->count;
        dur = shown->duration;
        bytes = shown->bytes;
      }
    vt.frame_count = checked::count32(count);
    // The rate is the samples' own, whatever part of them an edit list shows.
    vt.frame_rate = metadata_visitor::track_frame_rate(t);
    vt.bit_rate = rate_of(bytes, dur, t.mdhd ? t.mdhd->timescale : 0);
  }
  if (m.video.tracks.empty()) {
    m.video.codec = vt.codec;
    m.video.codec_profile = vt.codec_profile;
    m.video.codec_level = vt.codec_level;
    m.video.chroma_subsampling = vt.chroma_subsampling;
    m.video.bit_depth = vt.bit_depth;
    m.video.width = vt.width;
    m.video.height = vt.height;
    m.video.frame_count = vt.frame_count;
    m.video.frame_rate = vt.frame_rate;
    m.video.bit_rate = vt.bit_rate;
    m.video.rotation = vt.rotation;
  }
  m.video.tracks.push_back(std::move(vt));
}

// Names the coding of a sound track and adds it to the audio section.
void flush_current_track(io::Reader& r, const Track& t, metadata::Metadata& m) {
  if (!t.stsd || t.stsd->entries.empty()) return;
  const auto& e = t.stsd->entries.front();
  std::span<const std::uint8_t> body(e.body);
  metadata::SoundTrack st;
  if (t.tkhd) st.id = t.tkhd->track_id;
  std::size_t children = 28;
  std::uint16_t field_bits = 0;
  if (body.size() >= 28) {
    std::uint16_t version = static_cast<std::uint16_t>((body[8] << 8) | body[9]);
    st.channel_count = static_cast<std::uint32_t>((body[16] << 8) | body[17]);
    field_bits = static_cast<std::uint16_t>((body[18] << 8) | body[19]);
    std::uint32_t rate = (static_cast<std::uint32_t>(body[24]) << 8) | body[25];
    st.sample_rate = rate;
    if (version == 1) {
      children = 44;
    } else if (version == 2 && body.size() >= 64) {
      children = 64;
      detail::Cursor c(body.subspan(32));
      std::uint64_t bits = *c.u64();
      double r;
      std::memcpy(&r, &bits, sizeof r);
      if (std::isfinite(r) && r > 0 && r < 4294967296.0) st.sample_rate = static_cast<std::uint32_t>(std::llround(r));
      st.channel_count = *c.u32();
      (void)c.u32();  // always 0x7F000000
      field_bits = static_cast<std::uint16_t>(*c.u32());
    }
  }
  // The 16-bit field holds no rate above 65535 Hz: a sampling rate box, where there is one, states it whole.
  if (auto srat = find_child(body, children, fourcc("srat")); srat && srat->size() >= 8 && (*srat)[0] == 0)
    if (auto rate = detail::Cursor(srat->subspan(4)).u32(); rate && *rate != 0) st.sample_rate = *rate;
  std::optional<std::uint8_t> oti;
  if (e.code == fourcc("mp4a")) {
    if (auto esds = find_child(body, children, fourcc("esds"))) {
      EsdsInfo info = read_esds(*esds);
      oti = info.object_type;
      // Both from the audio configuration, or both from the sample entry: never a pair of the two.
      if (info.channels && info.sample_rate) {
        st.channel_count = *info.channels;
        st.sample_rate = *info.sample_rate;
      }
    }
    if (oti && (*oti == 0x69 || *oti == 0x6B))
      if (auto ch = mpeg_audio_channels(r, t)) st.channel_count = *ch;
  } else if (e.code == fourcc("ac-3")) {
    if (auto cfg = find_child(body, children, fourcc("dac3")))
      if (auto ch = ac3_channels(*cfg, false)) st.channel_count = *ch;
  } else if (e.code == fourcc("ec-3")) {
    if (auto cfg = find_child(body, children, fourcc("dec3")))
      if (auto ch = ac3_channels(*cfg, true)) st.channel_count = *ch;
  } else if (e.code == fourcc("alac")) {
    // The magic cookie: version and flags, the frame length (4 bytes), the compatible version, the bit depth,
    // and last (24 bytes in) the sample rate in 32 bits.
    if (auto cfg = find_child(body, children, fourcc("alac"))) {
      if (cfg->size() >= 10 && (*cfg)[9]) st.bit_depth = (*cfg)[9];
      if (auto rate = detail::Cursor(cfg->subspan(std::min<std::size_t>(cfg->size(), 24))).u32(); rate && *rate != 0)
        st.sample_rate = *rate;
    }
  } else if (e.code == fourcc("fLaC")) {
    // Version and flags, then the stream-information block: 10 bytes in, the sample rate (20 bits), the
    // channels less one (3 bits) and the bits per sample less one (5 bits).
    if (auto cfg = find_child(body, children, fourcc("dfLa")); cfg && cfg->size() >= 8 + 14 && ((*cfg)[4] & 0x7F) == 0) {
      const auto* info = cfg->data() + 8;
      st.bit_depth = static_cast<std::uint16_t>((((info[12] & 1u) << 4) | (info[13] >> 4)) + 1);
      const std::uint32_t rate = (std::uint32_t{info[10]} << 12) | (std::uint32_t{info[11]} << 4) | (info[12] >> 4);
      if (rate != 0) st.sample_rate = rate;
    }
  }
  // Nothing states the rate (a field of 0 left by a writer): the media's timescale, as sound tracks count
  // their samples in it.
  if (st.sample_rate.value_or(0) == 0 && t.mdhd && t.mdhd->timescale > 1) st.sample_rate = t.mdhd->timescale;
  st.format = sound_format_name(e.code, oti);
  if (!st.format && e.code != fourcc("mp4a")) st.format = fourcc_text(e.code);
  switch (e.code) {
    case fourcc("in24"): st.bit_depth = 24; break;
    case fourcc("in32"):
    case fourcc("fl32"): st.bit_depth = 32; break;
    case fourcc("fl64"): st.bit_depth = 64; break;
    case fourcc("lpcm"):
    case fourcc("sowt"):
    case fourcc("twos"):
    case fourcc("raw "):
      if (field_bits) st.bit_depth = field_bits;
      break;
    default: break;
  }
  if ((t.tables.stsz || t.fragment_runs) && t.mdhd)
    st.bit_rate = rate_of(t.total_bytes(), t.total_duration(), t.mdhd->timescale);
  auto& a = m.audio_mut();
  a.channels = a.channels.value_or(0) + st.channel_count;
  if (a.tracks.empty()) a.sample_rate = st.sample_rate;
  a.tracks.push_back(std::move(st));
}

Result<void> read_timecode_track(io::Reader& r, const Track& t, metadata::Metadata& m) {
  if (!t.stsd || t.stsd->entries.empty() || t.stsd->entries.front().code != fourcc("tmcd")) return {};
  box::TimecodeEntry e = TAVRIN_TRY(box::read_tmcd_entry(t.stsd->entries.front()));
  if (e.number_of_frames == 0) return {};
  // In a fragmented movie the sample is in the first fragment.
  auto in_table = resolve_sample(t.tables, 0);
  if (!in_table && !t.first_fragment_sample) return fail(in_table.error());
  SampleLocation loc = in_table ? *in_table : *t.first_fragment_sample;
  if (loc.size < 4) return {};
  TAVRIN_TRY_VOID(r.seek(loc.offset));
  std::uint32_t n = TAVRIN_TRY(io::be_u32(r));
  std::uint32_t flags = (e.flags & 1u) | (e.flags & 2u);
  auto tc = metadata::Timecode::make(n, flags, e.number_of_frames);
  if (!tc) return {};
  metadata::TimecodeDescription d;
  d.frame_rate = static_cast<double>(e.number_of_frames);
  d.timecode = *tc;
  m.timecode = std::move(d);
  return {};
}

// The clip-level record of the timed-metadata track, from its first sample; the reader's position is kept.
Result<void> read_timed_meta(io::Reader& r, const Mp4Info& info, metadata::Metadata& m) {
  auto i = info.timed_meta_track();
  if (!i) return {};
  const Track& t = info.tracks[*i];
  std::uint32_t code = t.entry_code();
  return with_position_guard(r, [&]() -> Result<void> {
    SampleLocation loc = TAVRIN_TRY(resolve_sample(t.tables, 0));
    if (code == fourcc("rtmd")) {
      auto s = TAVRIN_TRY(maker_formats::sony::read_sony_rtmd(r, loc.size, loc.offset));
      m.timed_meta = maker_formats::sony::rtmd_to_timed_meta(std::move(s));
      return {};
    }
    switch (code) {
      case fourcc("CTMD"): {
        auto c = TAVRIN_TRY(maker_formats::canon::read_canon_ctmd(r, loc.size, loc.offset));
        color_name::project_color_to_video(m, c.gamma, c.gamut);
        m.timed_meta = maker_formats::canon::ctmd_to_timed_meta(c);
        return {};
      }
      case fourcc("cndm"): {
        m.timed_meta = TAVRIN_TRY(maker_formats::canon::read_canon_cndm(r, loc.size, loc.offset));
        return {};
      }
      case fourcc("djmd"): {
        TAVRIN_TRY_VOID(r.seek(loc.offset));
        auto bytes = TAVRIN_TRY(io::read_declared_exact(r, loc.size));
        return maker_formats::dji::apply_first_sample(bytes, m);
      }
      case fourcc("gpmd"): {
        auto items = TAVRIN_TRY(maker_formats::gopro::read_gopro_gpmd(r, loc.size, loc.offset));
        metadata::TimedMeta tm;
        tm.data = metadata::TimedMetaData(metadata_visitor::gpmf_items_to_meta(items));
        m.timed_meta = std::move(tm);
        return {};
      }
      default: break;
    }
    MM_DEBUG(kMetadataVisitorTarget, "timed metadata track {} has no reader here", fourcc_text(code));
    return {};
  });
}

std::optional<std::int64_t> to_ms(std::uint64_t duration, std::uint32_t timescale) {
  if (!duration || duration == kUnknownDuration) return std::nullopt;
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
    if (t.handler == fourcc("vide")) add_video_track(r, t, info.fragmented, info.mvhd ? info.mvhd->timescale : 0, m);
    else if (t.handler == fourcc("soun")) flush_current_track(r, t, m);
  }
  for (const auto& t : info.tracks) {
    if (t.handler != fourcc("tmcd") && t.entry_code() != fourcc("tmcd")) continue;
    auto done = read_timecode_track(r, t, m);
    if (!done) MM_DEBUG(kMetadataVisitorTarget, "timecode track not read: {}", done.error().display());
    if (m.timecode) break;
  }
  if (auto tm = read_timed_meta(r, info, m); !tm)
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

namespace media_metadata::mp4::metadata_visitor {

std::optional<double> track_frame_rate(const Track& t) {
  const std::uint32_t ts = t.mdhd ? t.mdhd->timescale : 0;
  box::DurationTally all;
  if (t.stts)
    for (auto [n, d] : t.stts->entries) all.add(d, n);
  all.merge(t.fragments.durations);
  if (auto rate = video_frame_rate(all, ts)) return rate;
  // No durations listed anywhere: the count over the track's duration, where that is known.
  const std::uint64_t dur = t.total_duration();
  if (all.samples() == 0 && dur != kUnknownDuration) return checked::rate_of_count(t.sample_count(), dur, ts);
  return std::nullopt;
}

std::uint32_t timecode_expansion_ratio(std::optional<double> video_fps, double timecode_fps) {
  if (!video_fps || !std::isfinite(*video_fps) || *video_fps <= 0 || !std::isfinite(timecode_fps) || timecode_fps <= 0)
    return 1;
  // Rates beyond any real clip saturate; the quotient test below then gives 1 anyway.
  auto whole = [](double r) {
    double v = std::max(1.0, std::round(r));
    return v >= 1e18 ? std::uint64_t{1000000000000000000ull} : static_cast<std::uint64_t>(v);
  };
  std::uint64_t video = whole(*video_fps), tc = whole(timecode_fps);
  if (video < tc || video % tc != 0) return 1;
  std::uint64_t q = video / tc;
  return q < 9 ? static_cast<std::uint32_t>(q) : 1;
}

}  // namespace media_metadata::mp4::metadata_visitor
