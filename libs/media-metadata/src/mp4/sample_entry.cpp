// The sample descriptions of the MP4/QuickTime metadata walk: a video track's coding, a sound track's format,
// the decoder configuration of an `esds`, and the head of a first sample where a stream states its parameters.
#include <algorithm>

#include "cursor.hpp"
#include "media_metadata/smpte/metadata_visitor.hpp"
#include "walk.hpp"

namespace media_metadata::mp4 {

namespace walk {

// Child boxes of a sample description, in its body (which starts after the 8-byte box header).
std::optional<std::span<const std::uint8_t>> find_child(std::span<const std::uint8_t> body, std::size_t start,
                                                        std::uint32_t code, int depth) {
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

namespace {

// Whether `h` opens a DNxHD/DNxHR frame header: two zero bytes, the header's size and its form. DNxHD's
// header (forms 1 and 2, 4:4:4 the second) is 0x280 bytes; DNxHR's (form 3) grows with the picture, its
// size a multiple of four from 0x280 (1080p and below) to 0x2170 (0x2D8 at 2560×1440, 0x38C at 3840×2160
// and 4096×2160). The byte after the form tells the fields of an interlaced picture.
bool is_dnx_header(std::span<const std::uint8_t> h) {
  if (h.size() < 5 || h[0] != 0 || h[1] != 0) return false;
  const unsigned size = (unsigned{h[2]} << 8) | h[3];
  if (h[4] == 1 || h[4] == 2) return size == 0x280;
  return h[4] == 3 && size >= 0x280 && size <= 0x2170 && size % 4 == 0;
}

}  // namespace

// The family, profile, chroma and bit depth of a DNxHD/DNxHR picture from its frame header, whatever its
// size: the compression id at 0x28 names the family and the profile as in MXF (DNxHD's bit-rate class at
// the track's rate; 1256 and 1270 are the 4:4:4 ones, as is a header with its 4:4:4 flag), the bit-depth
// field at 0x21 the depth.
void describe_dnx_frame(io::Reader& r, const Track& t, metadata::VideoTrack& vt) {
  auto loc = resolve_sample(t.tables, 0);
  if (!loc || loc->size < 0x30 || !r.seek(loc->offset)) return;
  std::uint8_t h[0x30];
  if (!io::read_exact(r, h, sizeof h)) return;
  if (!is_dnx_header(h)) return;
  switch ((h[0x21] >> 5) & 3) {
    case 1: vt.bit_depth = 8; break;
    case 2: vt.bit_depth = 10; break;
    case 3: vt.bit_depth = 12; break;
    default: break;
  }
  const std::uint32_t cid = (std::uint32_t{h[0x28]} << 24) | (std::uint32_t{h[0x29]} << 16) |
                            (std::uint32_t{h[0x2A]} << 8) | h[0x2B];
  vt.chroma_subsampling = cid == 1256 || cid == 1270 || (h[0x2C] & 0x40) ? "4:4:4" : "4:2:2";
  auto name = smpte::metadata_visitor::vc3_name(cid, vt.frame_rate);
  vt.codec = std::move(name.codec);
  vt.codec_profile = std::move(name.profile);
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

}  // namespace walk

namespace {

std::string pascal_name(std::span<const std::uint8_t> b) {
  if (b.empty()) return {};
  std::size_t n = std::min<std::size_t>(b[0], b.size() - 1);
  return std::string(b.begin() + 1, b.begin() + 1 + static_cast<std::ptrdiff_t>(n));
}

// A sampling frequency index of the AudioSpecificConfig, with the explicit 24-bit rate after index 15.
std::optional<std::uint32_t> aac_rate(walk::BitReader& br) {
  static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};
  auto index = br.bits(4);
  if (!index) return std::nullopt;
  if (*index == 15) return br.bits(24);
  if (*index < std::size(kRates)) return kRates[*index];
  return std::nullopt;
}

}  // namespace

namespace walk {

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

}  // namespace walk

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
      if (auto c = walk::find_child(body, 78, fourcc("avcC"))) {
        v.config.emplace(c->begin(), c->end());
        walk::describe_avcc(*c, v);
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
      if (auto c = walk::find_child(body, 78, fourcc("avcC")); c && c->size() >= 7) {
        v.config.emplace(c->begin(), c->end());
        walk::describe_avcc(*c, v);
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
      if (auto c = walk::find_child(body, 78, fourcc("hvcC"))) {
        v.config.emplace(c->begin(), c->end());
        walk::describe_hvcc(*c, v);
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
      if (auto esds = walk::find_child(body, 78, fourcc("esds"))) {
        const walk::EsdsInfo info = walk::read_esds(*esds);
        walk::describe_mp4v(info.object_type, v);
        walk::describe_stream_headers(info.decoder_specific, v);
      } else {
        v.codec = walk::kMpeg4Visual;
      }
      break;
    case fourcc("av01"): v.codec = "AV1"; break;
    case fourcc("vp09"): v.codec = "VP9"; break;
    case fourcc("mjpa"):
    case fourcc("mjpb"):
    case fourcc("jpeg"): v.codec = "JPEG"; break;
    default:
      if (const char* family = walk::quicktime_mpeg_or_dv_family(e.code)) v.codec = family;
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

}  // namespace media_metadata::mp4
