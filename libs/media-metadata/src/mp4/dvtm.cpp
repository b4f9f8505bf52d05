#include "media_metadata/mp4/dvtm.hpp"

namespace media_metadata::mp4::box::djmd::dvtm {

namespace {
// A protobuf reader for the few length-delimited fields the header needs; other fields are skipped.
struct Pb {
  std::span<const std::uint8_t> b;
  std::size_t i = 0;
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i >= b.size()) return false;
      std::uint8_t c = b[i++];
      v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  // Finds the last occurrence of length-delimited field `want` (protobuf's rule for embedded messages is a
  // merge; the header only needs its one string); false on malformed input.
  bool field(std::uint32_t want, std::optional<std::span<const std::uint8_t>>& out) {
    while (i < b.size()) {
      std::uint64_t key = 0;
      if (!varint(key)) return false;
      std::uint64_t num = key >> 3;
      switch (key & 7) {
        case 0: {
          std::uint64_t v;
          if (!varint(v)) return false;
          break;
        }
        case 1:
          if (b.size() - i < 8) return false;
          i += 8;
          break;
        case 2: {
          std::uint64_t len;
          if (!varint(len) || len > b.size() - i) return false;
          if (num == want) out = b.subspan(i, static_cast<std::size_t>(len));
          i += static_cast<std::size_t>(len);
          break;
        }
        case 5:
          if (b.size() - i < 4) return false;
          i += 4;
          break;
        default:
          return false;
      }
      if (num == 0) return false;
    }
    return true;
  }
};
error::Error bad() { return error::Error::invalid_data("invalid protobuf message"); }
}  // namespace

[[nodiscard]] Result<ClipMeta> decode_clip_header(std::span<const std::uint8_t> bytes) {
  std::optional<std::span<const std::uint8_t>> meta;
  if (!Pb{bytes}.field(1, meta)) return fail(bad());
  ClipMeta out;
  if (!meta) return out;
  std::optional<std::span<const std::uint8_t>> header;
  if (!Pb{*meta}.field(1, header)) return fail(bad());
  if (!header) return out;
  std::optional<std::span<const std::uint8_t>> name;
  if (!Pb{*header}.field(1, name)) return fail(bad());
  out.clip_meta_header = ClipMetaHeader{name ? std::string(name->begin(), name->end()) : std::string()};
  return out;
}

DvtmProduct DvtmProduct::from_proto_file_name(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, Kind> kTable[] = {
      {"dvtm_hg4181.proto", Kind::Hg4181}, {"dvtm_pp-101.proto", Kind::OsmoPocket},
      {"dvtm_osmo_pocket_4.proto", Kind::OsmoPocket}, {"dvtm_wm260.proto", Kind::Wm260},
      {"dvtm_wm261.proto", Kind::Wm261}, {"dvtm_ac203.proto", Kind::Ac203}, {"dvtm_ac204.proto", Kind::Ac203},
      {"dvtm_ac206.proto", Kind::Ac203}, {"dvtm_mavic4.proto", Kind::Mavic4}, {"dvtm_fc4280.proto", Kind::Fc4280},
      {"dvtm_neo2.proto", Kind::Neo2}, {"dvtm_oq101.proto", Kind::Oq101}};
  for (const auto& [n, k] : kTable)
    if (lower == n) return DvtmProduct{k, {}};
  return DvtmProduct{Kind::Other, std::string(name)};
}

std::optional<DvtmProduct> detect_product(std::span<const std::uint8_t> bytes) {
  auto clip = decode_clip_header(bytes);
  if (!clip || !clip->clip_meta_header) return std::nullopt;
  return DvtmProduct::from_proto_file_name(clip->clip_meta_header->proto_file_name);
}

}  // namespace media_metadata::mp4::box::djmd::dvtm
