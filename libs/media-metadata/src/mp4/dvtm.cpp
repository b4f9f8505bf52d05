/*
 * Picks the DJI product kind from the proto file name that a decoded clip header carries. The
 * bytes go through decode_clip_header, and the name found there is matched against a fixed table.
 * No header means no product, while an unknown name still gives one, of kind Other.
 */
#include "media_metadata/mp4/dvtm.hpp"

namespace media_metadata::mp4::box::djmd::dvtm {

// decode_clip_header is defined with the DVTM messages (maker_formats/dji.cpp).

DvtmProduct DvtmProduct::from_proto_file_name(std::string_view name) {
  // Just A to Z are folded, so the match does not depend on the locale.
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
  // Keeps the name as it was spelled, not the lowered copy.
  return DvtmProduct{Kind::Other, std::string(name)};
}

std::optional<DvtmProduct> detect_product(std::span<const std::uint8_t> bytes) {
  auto clip = decode_clip_header(bytes);
  if (!clip || !clip->clip_meta_header) return std::nullopt;
  return DvtmProduct::from_proto_file_name(clip->clip_meta_header->proto_file_name);
}

}  // namespace media_metadata::mp4::box::djmd::dvtm
