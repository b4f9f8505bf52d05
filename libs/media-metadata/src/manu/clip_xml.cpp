/*
 * Extracts camera settings from two kinds of clip XML: the acquisition groups of a NonRealTimeMeta
 * document, and the capture gamma and gamut of a P2 clip. Both parsers load the bytes through one
 * helper and look elements up by local name. Broken XML is an error, while absent optional
 * elements just leave the result emptier.
 */
#include "media_metadata/manu/clip_xml.hpp"

#include <pugixml.hpp>

#include <cstring>

namespace media_metadata::manu {

namespace {
// Element names are matched without their namespace prefix.
const char* local(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}
// Gives the first match, or a null node. A null node has no children and tests false, so lookups
// can be chained without a check at each step.
pugi::xml_node child(pugi::xml_node n, const char* name) {
  for (auto c : n.children())
    if (std::strcmp(local(c.name()), name) == 0) return c;
  return {};
}
// The pointer returned is the caller's own document, and the nodes taken from it are valid only
// while that document lives.
[[nodiscard]] Result<pugi::xml_document*> load(pugi::xml_document& doc, std::span<const std::uint8_t> bytes) {
  auto r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  if (!r) return fail(error::Error(error::Kind::XmlError, r.description()));
  return &doc;
}
}  // namespace

[[nodiscard]] Result<sony::NonRealTimeMeta> sony::parse_nrt_xml(std::span<const std::uint8_t> bytes) {
  pugi::xml_document doc;
  MM_CHECK(load(doc, bytes));
  auto root = doc.document_element();
  if (std::strcmp(local(root.name()), "NonRealTimeMeta") != 0)
    return fail(error::Error(error::Kind::XmlError, "missing NonRealTimeMeta root"));
  NonRealTimeMeta out;
  // Without an AcquisitionRecord the loop runs zero times, and the result is an empty record, not
  // an error.
  for (auto g : child(root, "AcquisitionRecord").children()) {
    if (std::strcmp(local(g.name()), "Group") != 0) continue;
    // A missing attribute reads as an empty string, so the group is still kept.
    AcquisitionGroup group{g.attribute("name").as_string(), {}};
    for (auto i : g.children())
      if (std::strcmp(local(i.name()), "Item") == 0)
        group.items.push_back({i.attribute("name").as_string(), i.attribute("value").as_string()});
    out.acquisition_record.push_back(std::move(group));
  }
  return out;
}

[[nodiscard]] Result<pana::P2ClipXml> pana::parse_xml(std::span<const std::uint8_t> bytes) {
  pugi::xml_document doc;
  MM_CHECK(load(doc, bytes));
  P2ClipXml out;
  // The clip element sits under the P2Main root (ClipContent), or is the root itself.
  pugi::xml_node clip = doc.document_element();
  if (auto content = child(clip, "ClipContent")) clip = content;
  // ClipMetadata is an optional level: when it is absent, UserArea is looked for directly under
  // the clip.
  auto unit = child(child(child(clip, "ClipMetadata") ? child(clip, "ClipMetadata") : clip, "UserArea"), "AcquisitionMetadata");
  unit = child(unit, "CameraUnitMetadata");
  if (!unit) return out;
  // Set before gamma and gamut are looked up, so a unit that names neither can be told from no
  // unit at all.
  out.has_camera_unit = true;
  if (auto g = child(child(unit, "Gamma"), "CaptureGamma")) out.capture_gamma = g.text().as_string();
  if (auto g = child(child(unit, "Gamut"), "CaptureGamut")) out.capture_gamut = g.text().as_string();
  return out;
}

}  // namespace media_metadata::manu
