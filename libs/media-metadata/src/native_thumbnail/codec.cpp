/*
 * Decides which codec a video frame belongs to, and rewrites length-prefixed H.264 and HEVC
 * samples as an Annex B byte stream. A ProRes frame is known by its own marker; otherwise the
 * codec name settles the matter where it can, and the frame's leading start code and unit header
 * where it cannot. The raw format name for FFmpeg rests on that same answer. The rewrite takes the
 * parameter sets and the length size from the configuration record, and puts the sets ahead of the
 * sample's units.
 */
#include "media_metadata/native_thumbnail/codec.hpp"

#include <cmath>

#include "media_metadata/fps.hpp"

namespace media_metadata {

// Rounds to three decimals: 30000/1001 (29.97002...) becomes 29.97 and 24000/1001 becomes 23.976.
double normalize_fps(double fps) { return std::round(fps * 1000.0) / 1000.0; }

}  // namespace media_metadata

namespace media_metadata::native_thumbnail::codec {

namespace {
// Packs four characters with the first in the top byte: "apch" gives 0x61706368.
constexpr std::uint32_t cc(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}
bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
}  // namespace

std::optional<CodecKind> detect_codec(const std::optional<std::string>& name, std::span<const std::uint8_t> f) {
  if (f.size() >= 8 && f[4] == 'i' && f[5] == 'c' && f[6] == 'p' && f[7] == 'f') {
    if (!name) return std::nullopt;
    // The first entry found within the name wins, so order matters: "Apple ProRes 422" is also
    // part of the Proxy, LT and HQ names and has to come after them, as 4444 does after 4444 XQ.
    static const std::pair<const char*, std::uint32_t> prores[] = {
        {"Apple ProRes 4444 XQ", cc("ap4x")},  {"Apple ProRes 4444", cc("ap4h")}, {"Apple ProRes 422 Proxy", cc("apco")},
        {"Apple ProRes 422 LT", cc("apcs")},   {"Apple ProRes 422 HQ", cc("apch")}, {"Apple ProRes 422", cc("apcn")},
    };
    for (const auto& [n, code] : prores)
      if (contains(*name, n)) return CodecKind{Kind::ProRes, code};
    return std::nullopt;
  }
  if (name) {
    if (name->size() >= 3 && name->compare(0, 3, "DNx") == 0) return CodecKind{Kind::Dnx, 0};
    if (contains(*name, "HEVC") || contains(*name, "H.265")) return CodecKind{Kind::Hevc, 0};
    if (contains(*name, "H.264") || contains(*name, "AVC")) return CodecKind{Kind::H264, 0};
  }
  std::uint8_t b = 0;
  if (f.size() >= 4 && f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 1) {
    if (f.size() == 4) return std::nullopt;
    b = f[4];
  } else if (f.size() > 3 && f[0] == 0 && f[1] == 0 && f[2] == 1) {
    b = f[3];
  } else {
    return std::nullopt;
  }
  // HEVC keeps the unit type in bits 1 to 6, so this accepts types 32 to 35 (VPS, SPS, PPS,
  // delimiter): 0x42 is type 33.
  if ((b & 0x78) == 0x40) return CodecKind{Kind::Hevc, 0};
  std::uint8_t t = b & 0x1F;
  // H.264 keeps its type in the low five bits: 0x67 gives 7, an SPS.
  if (t == 1 || t == 5 || t == 7 || t == 8 || t == 9) return CodecKind{Kind::H264, 0};
  return std::nullopt;
}

std::optional<std::string_view> ffmpeg_raw_format(const std::optional<std::string>& name,
                                                  std::span<const std::uint8_t> frame) {
  auto k = detect_codec(name, frame);
  if (!k) return std::nullopt;
  if (k->kind == Kind::H264) return "h264";
  if (k->kind == Kind::Hevc) return "hevc";
  return std::nullopt;
}

// A kind of 0 reads rec as an avcC record, 1 as an hvcC record. The spans in sets point into rec,
// and their bytes are copied only when the output is built.
std::optional<std::vector<std::uint8_t>> avcc_to_annex_b(std::span<const std::uint8_t> rec,
                                                         std::span<const std::uint8_t> sample, std::uint8_t kind) {
  if (kind > 1) return std::nullopt;
  std::vector<std::span<const std::uint8_t>> sets;
  std::size_t length_size = 0;
  auto u16 = [&](std::size_t at) { return static_cast<std::size_t>((rec[at] << 8) | rec[at + 1]); };
  if (kind == 0) {
    if (rec.size() < 6 || rec[0] != 1) return std::nullopt;
    // The low two bits hold the size of a length prefix less one: 0xFF gives 4 bytes.
    length_size = (rec[4] & 3u) + 1;
    std::size_t p = 6;
    std::size_t nsps = rec[5] & 0x1Fu;
    for (std::size_t i = 0; i < nsps; ++i) {
      if (p + 2 > rec.size()) return std::nullopt;
      std::size_t len = u16(p);
      p += 2;
      // The check before the length was read keeps p within rec, so the subtraction cannot wrap.
      if (len > rec.size() - p) return std::nullopt;
      sets.push_back(rec.subspan(p, len));
      p += len;
    }
    if (p + 1 > rec.size()) return std::nullopt;
    std::size_t npps = rec[p++];
    for (std::size_t i = 0; i < npps; ++i) {
      if (p + 2 > rec.size()) return std::nullopt;
      std::size_t len = u16(p);
      p += 2;
      if (len > rec.size() - p) return std::nullopt;
      sets.push_back(rec.subspan(p, len));
      p += len;
    }
  } else {
    if (rec.size() < 23 || rec[0] != 1) return std::nullopt;
    length_size = (rec[21] & 3u) + 1;
    std::size_t arrays = rec[22];
    std::size_t p = 23;
    for (std::size_t a = 0; a < arrays; ++a) {
      // Each array opens with a type byte, passed over here, and a 16-bit count of its units.
      if (p + 3 > rec.size()) return std::nullopt;
      std::size_t count = u16(p + 1);
      p += 3;
      for (std::size_t i = 0; i < count; ++i) {
        if (p + 2 > rec.size()) return std::nullopt;
        std::size_t len = u16(p);
        p += 2;
        if (len > rec.size() - p) return std::nullopt;
        sets.push_back(rec.subspan(p, len));
        p += len;
      }
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(sample.size() + 256);
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  for (auto s : sets) {
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), s.begin(), s.end());
  }
  std::size_t p = 0;
  bool any = false;
  while (sample.size() - p >= length_size) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < length_size; ++i) len = (len << 8) | sample[p + i];
    p += length_size;
    // A zero length, or one past the sample's end, stops the copy but keeps the units before it.
    if (len == 0 || len > sample.size() - p) break;
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(p),
               sample.begin() + static_cast<std::ptrdiff_t>(p + len));
    p += len;
    any = true;
  }
  // Parameter sets without a single unit from the sample are no result.
  if (!any) return std::nullopt;
  return out;
}

}  // namespace media_metadata::native_thumbnail::codec
