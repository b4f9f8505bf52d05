/*
 * Walks the header metadata of an MXF partition and turns its local sets into typed structs.
 * traverse_header_metadata_with_visitor reads the primer pack, then the Preface, and hands later
 * sets to a visitor along with that primer, which the from_local_set builders need for looking up
 * fields. get_header_metadata_set maps a set's key to its kind, and read_preface_set relies on it
 * to insist on a Preface. The builders differ in strictness: some fail on a missing field,
 * Identification tolerates absence, and GenericPackage also tolerates fields that do not decode.
 */
#include "common/result.hpp"
#include "media_metadata/smpte/header.hpp"

#include <fmt/format.h>

#include <limits>

#include "../log.hpp"
#include "../text.hpp"

namespace media_metadata::smpte {

namespace {
constexpr const char* kMxfTarget = "media_metadata::smpte::mxf";
const std::array<std::uint8_t, 16> kXmlDocumentTextKey = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05,
                                                          0x03, 0x01, 0x02, 0x20, 0x01, 0x00, 0x00, 0x00};

// One structural set kind, selected by bytes 15 and 16 of its key. Positions count from 1, so
// these are the last two bytes.
struct StructuralRow {
  std::uint8_t b15, b16;
  HeaderMetadataSet set;
};
// Both bytes must match: the HEVC row needs 0x81 followed by 1, and 0x81 followed by 0 is not
// found. The pairs are distinct, so the order of the rows does not affect the result.
const StructuralRow kStructural[] = {
    {0x2F, 0, HeaderMetadataSet::Preface},
    {0x30, 0, HeaderMetadataSet::Identification},
    {0x18, 0, HeaderMetadataSet::ContentStorage},
    {0x23, 0, HeaderMetadataSet::EssenceContainerData},
    {0x36, 0, HeaderMetadataSet::MaterialPackage},
    {0x37, 0, HeaderMetadataSet::SourcePackage},
    {0x3B, 0, HeaderMetadataSet::TimelineTrack},
    {0x39, 0, HeaderMetadataSet::EventTrack},
    {0x3A, 0, HeaderMetadataSet::StaticTrack},
    {0x0F, 0, HeaderMetadataSet::Sequence},
    {0x11, 0, HeaderMetadataSet::SourceClip},
    {0x14, 0, HeaderMetadataSet::TimecodeComponent},
    {0x41, 0, HeaderMetadataSet::DMSegment},
    {0x45, 0, HeaderMetadataSet::DMSourceClip},
    {0x09, 0, HeaderMetadataSet::Filler},
    {0x60, 0, HeaderMetadataSet::PackageMarkerObject},
    {0x25, 0, HeaderMetadataSet::FileDescriptor},
    {0x27, 0, HeaderMetadataSet::GenericPictureEssenceDescriptor},
    {0x28, 0, HeaderMetadataSet::CDCIEssenceDescriptor},
    {0x51, 0, HeaderMetadataSet::MPEGVideoDescriptor},
    {0x29, 0, HeaderMetadataSet::RGBAEssenceDescriptor},
    {0x42, 0, HeaderMetadataSet::GenericSoundEssenceDescriptor},
    {0x43, 0, HeaderMetadataSet::GenericDataEssenceDescriptor},
    {0x44, 0, HeaderMetadataSet::MultipleDescriptor},
    {0x32, 0, HeaderMetadataSet::NetworkLocator},
    {0x33, 0, HeaderMetadataSet::TextLocator},
    {0x61, 0, HeaderMetadataSet::ApplicationPlugInObject},
    {0x62, 0, HeaderMetadataSet::ApplicationReferencedObject},
    {0x67, 0, HeaderMetadataSet::ContainerConstraintsSubDescriptor},
    {0x6E, 0, HeaderMetadataSet::AVCSubDescriptor},
    {0x81, 1, HeaderMetadataSet::HEVCSubDescriptor},
    {0x47, 0, HeaderMetadataSet::AES3PCMDescriptor},
    {0x5C, 0, HeaderMetadataSet::ANCDataDescriptor},
    {0x48, 0, HeaderMetadataSet::WAVEPCMDescriptor},
};

// Decodes the whole set into a map keyed by field name, then removes the names the caller has
// already placed in members. A failure in into_map fails the caller too. Removing a name that is
// not in the map does nothing.
Result<FieldMap> rest_without(const klv::LocalSet& set, const klv::Primer& primer,
                              std::initializer_list<const char*> removed) {
  FieldMap m = TAVRIN_TRY(set.into_map(primer));
  for (const char* name : removed) m.erase(name);
  return m;
}
}  // namespace

// Indexed by the enumerator's number, so the order must follow HeaderMetadataSet and not the order
// of kStructural, which has no rows for the two text-based sets.
const char* header_set_name(HeaderMetadataSet s) {
  static const char* names[] = {
      "Preface", "Identification", "ContentStorage", "EssenceContainerData", "MaterialPackage", "SourcePackage",
      "TimelineTrack", "EventTrack", "StaticTrack", "Sequence", "SourceClip", "TimecodeComponent", "DMSegment",
      "DMSourceClip", "Filler", "PackageMarkerObject", "FileDescriptor", "GenericPictureEssenceDescriptor",
      "CDCIEssenceDescriptor", "MPEGVideoDescriptor", "RGBAEssenceDescriptor", "GenericSoundEssenceDescriptor",
      "GenericDataEssenceDescriptor", "MultipleDescriptor", "NetworkLocator", "TextLocator",
      "ApplicationPlugInObject", "ApplicationReferencedObject", "ContainerConstraintsSubDescriptor",
      "AVCSubDescriptor", "HEVCSubDescriptor", "AES3PCMDescriptor", "ANCDataDescriptor", "TextBasedFramework",
      "UTF8TextBasedSet", "WAVEPCMDescriptor"};
  return names[static_cast<std::size_t>(s)];
}

// Narrows the key in steps: byte 6 must be 0x53 or 0x13, then the key must match the structural or
// the descriptive pattern, and its last bytes choose the kind. Unknown kinds come back as errors,
// so a caller that wants to skip them has to handle the failure.
Result<HeaderMetadataSet> get_header_metadata_set(const klv::Ul& key) {
  std::uint8_t rd = key.byte(6);
  if (rd != 0x53 && rd != 0x13)
    return fail(error::Error::invalid_data(
        fmt::format("Unsupported registry designator 0x{:02x} in metadata set UL: {}", rd, key.to_string())));
  if (klv::check_klv_key_is(key, klv::KeyEnum::StructuralMetadataSet)) {
    for (const auto& row : kStructural)
      if (row.b15 == key.byte(15) && row.b16 == key.byte(16)) return row.set;
    return fail(error::Error::invalid_data("not supported structural metadata set"));
  }
  if (klv::check_klv_key_is(key, klv::KeyEnum::DescriptiveMetadataSet)) {
    if (key.byte(13) != 0x04)
      return fail(error::Error::invalid_data(fmt::format("unsupported MXF set kind discriminator {:#04x}", key.byte(13))));
    // Bytes 14 and 15 must be equal and byte 16 zero. With byte 13 at 4, the ending 1, 1, 0 gives
    // TextBasedFramework and 2, 2, 0 gives UTF8TextBasedSet, while 1, 2, 0 is refused.
    if (key.byte(14) == key.byte(15) && key.byte(16) == 0) {
      if (key.byte(14) == 1) return HeaderMetadataSet::TextBasedFramework;
      if (key.byte(14) == 2) return HeaderMetadataSet::UTF8TextBasedSet;
    }
    return fail(error::Error::invalid_data("not supported descriptive metadata set"));
  }
  return fail(error::Error::invalid_data("not supported header metadata set"));
}

// Uses the member's name as the lookup name too, so renaming a member changes which field is
// looked up. It expects out, set and primer in scope, and returns from the enclosing function when
// the lookup fails.
#define REQ(field) out.field = TAVRIN_TRY(set.get_required_data_by_name(#field, primer))

// Each field read with REQ is mandatory, and the first failure ends the build. instance_uid is not
// in the removed list, so it stays available in other_fields as well as in its member.
Result<Preface> Preface::from_local_set(const klv::LocalSet& set, const klv::Primer& primer) {
  Preface out;
  REQ(instance_uid);
  REQ(last_modified_date);
  REQ(version);
  REQ(identifications);
  REQ(content_storage);
  REQ(operational_pattern);
  REQ(essence_containers);
  REQ(dm_schemes);
  out.other_fields = TAVRIN_TRY(rest_without(set, primer, {"last_modified_date", "version", "identifications",
                                                           "content_storage", "operational_pattern", "essence_containers",
                                                           "dm_schemes"}));
  return out;
}

Result<Identification> Identification::from_local_set(const klv::LocalSet& set, const klv::Primer& primer) {
  // Writers differ in which identification fields they fill; a missing one is left absent.
  Identification out;
  // The pairs must share one type for this loop to compile, so a listed member has to have the
  // same type as the others.
  for (auto [field, name] : {std::pair{&Identification::instance_uid, "instance_uid"},
                             std::pair{&Identification::generation_uid, "generation_uid"},
                             std::pair{&Identification::company_name, "company_name"},
                             std::pair{&Identification::product_name, "product_name"},
                             std::pair{&Identification::version_string, "version_string"},
                             std::pair{&Identification::product_uid, "product_uid"},
                             std::pair{&Identification::modification_date, "modification_date"}}) {
    // Two levels of failure: an error in the lookup fails the whole set, while an empty result
    // only leaves the member unset.
    auto d = TAVRIN_TRY(set.get_data_by_name(name, primer));
    if (d) out.*field = std::move(*d);
  }
  out.other_fields = TAVRIN_TRY(rest_without(set, primer, {"generation_uid", "company_name", "product_name",
                                                           "version_string", "product_uid", "modification_date"}));
  return out;
}

Result<GenericPackage> GenericPackage::from_local_set(const klv::LocalSet& set, const klv::Primer& primer) {
  // A package is kept whatever one of its fields holds: a field that is missing or does not decode (a
  // package UID another writer formed differently) is left absent and the others are still read.
  GenericPackage out;
  for (auto [field, name] : {std::pair{&GenericPackage::instance_uid, "instance_uid"},
                             std::pair{&GenericPackage::package_uid, "package_uid"},
                             std::pair{&GenericPackage::package_creation_date, "package_creation_date"},
                             std::pair{&GenericPackage::package_modified_date, "package_modified_date"},
                             std::pair{&GenericPackage::tracks, "tracks"}}) {
    auto d = set.get_data_by_name(name, primer);
    // Unlike in Identification, a lookup error is traced and skipped, so this builder does not
    // fail because of a field.
    if (!d) {
      MM_TRACE(kMxfTarget, "package field {} not read: {}", name, d.error().display());
      continue;
    }
    if (*d) out.*field = std::move(**d);
  }
  return out;
}

// Reads the common package fields first, then goes through the items one by one instead of calling
// rest_without, so that one undecodable item does not lose the whole package. Nothing is removed
// afterwards, so fields already held in package can appear in other_fields too.
Result<MaterialPackage> MaterialPackage::from_local_set(const klv::LocalSet& set, const klv::Primer& primer) {
  MaterialPackage out;
  out.package = TAVRIN_TRY(GenericPackage::from_local_set(set, primer));
  for (const auto& item : set.items()) {
    auto d = set.get_data(static_cast<std::uint16_t>(item.tag), primer);
    if (!d || !*d) continue;
    const local_sets::TagInfo* info = nullptr;
    // Tags below 0x8000 are looked up in the static table. Tags with the top bit set get their
    // meaning from this file's primer, which maps them to an AUID that is then looked up by its
    // 128-bit value. An item whose name is found by neither route is dropped.
    if (!(item.tag & 0x8000)) info = local_sets::static_tag_info(static_cast<std::uint16_t>(item.tag));
    else if (auto auid = primer.resolve(static_cast<std::uint16_t>(item.tag)))
      info = local_sets::dynamic_tag_info(auid->as_u128());
    if (info) out.other_fields.emplace(info->name, std::move(**d));
  }
  return out;
}

// data_definition and instance_uid are mandatory but not removed, so both remain in other_fields
// beside their members.
Result<TimecodeComponent> TimecodeComponent::from_local_set(const klv::LocalSet& set, const klv::Primer& primer) {
  TimecodeComponent out;
  REQ(instance_uid);
  REQ(data_definition);
  REQ(start_timecode);
  REQ(rounded_timecode_base);
  REQ(drop_frame);
  out.other_fields = TAVRIN_TRY(rest_without(set, primer, {"start_timecode", "rounded_timecode_base", "drop_frame"}));
  return out;
}

Result<UTF8TextBasedSet> UTF8TextBasedSet::from_local_set(const klv::LocalSet& set, const klv::Primer& primer) {
  UTF8TextBasedSet out;
  REQ(instance_uid);
  REQ(utf8_text_data);
  out.other_fields = TAVRIN_TRY(rest_without(set, primer, {"utf8_text_data"}));
  return out;
}

#undef REQ

Result<Preface> read_preface_set(io::Reader& r, const klv::Primer& primer) {
  auto pair = TAVRIN_TRY(klv::read_local_set(r));
  auto kind = get_header_metadata_set(pair.first);
  // An unrecognised key and a recognised set of another kind end in the same error, which names
  // the key that was found.
  if (!kind || *kind != HeaderMetadataSet::Preface)
    return fail(error::Error::invalid_data("the first header metadata set is not a Preface: " + pair.first.to_string()));
  return Preface::from_local_set(pair.second, primer);
}

// Returns the Preface, which the visitor does not receive. The order of the reads is fixed: the
// primer pack comes directly after the partition pack, and the Preface needs it to be decoded.
Result<Preface> traverse_header_metadata_with_visitor(io::Reader& r, const mxf::PartitionInfo& partition,
                                                      LocalSetVisitor& visitor) {
  // Written as a subtraction so that the test itself cannot wrap around.
  if (partition.offset > std::numeric_limits<std::uint64_t>::max() - partition.pack_length)
    return fail(error::Error::invalid_data("partition offset overflows"));
  std::uint64_t s = partition.offset + partition.pack_length;
  TAVRIN_TRY_VOID(r.seek(s));
  klv::Primer primer = TAVRIN_TRY(klv::read_primer_pack(r));
  Preface preface = TAVRIN_TRY(read_preface_set(r, primer));
  std::uint64_t hbc = TAVRIN_TRY(partition.pack.header_byte_count.uint64_val());
  // The byte count runs from the end of the partition pack, not from the end of the primer: offset
  // 0, pack length 124 and count 4096 give s = 124 and e = 4220. A sum too large for 64 bits is
  // capped at the maximum instead of wrapping to a small end that would stop the loop early.
  std::uint64_t e = s > std::numeric_limits<std::uint64_t>::max() - hbc ? std::numeric_limits<std::uint64_t>::max()
                                                                        : s + hbc;
  // Every turn consumes at least a key and a length, so the loop ends by E or by the end of the data.
  while (r.position() < e) {
    std::uint64_t p = r.position();
    klv::Ul key = TAVRIN_TRY(klv::Ul::read(r));
    if (key.bytes() == kXmlDocumentTextKey) {
      klv::BerLen len = TAVRIN_TRY(klv::BerLen::read(r));
      auto bytes = TAVRIN_TRY(io::read_declared_exact(r, len.length()));
      // The value has already been consumed here, so skipping bad text leaves the reader at the
      // next key.
      if (auto bad = detail::utf8_error_at(bytes)) {
        MM_WARN(kMxfTarget, "XML Document Text 不是合法 UTF-8，跳过: invalid utf-8 sequence at index {}", *bad);
        continue;
      }
      TAVRIN_TRY_VOID(visitor.visit_text_element(key, std::string(bytes.begin(), bytes.end())));
      continue;
    }
    // read_local_set reads the key itself, so the reader goes back to the start of the element
    // after the key was peeked at.
    TAVRIN_TRY_VOID(r.seek(p));
    auto pair = TAVRIN_TRY(klv::read_local_set(r));
    // Fill items and sets without items are passed over; the visitor sees only sets with content.
    if (!klv::check_klv_key_is(pair.first, klv::KeyEnum::FillItem) && !pair.second.items().empty()) {
      bool stop = TAVRIN_TRY(visitor.visit_local_set(pair.first, pair.second, primer));
      // A true result from the visitor ends the walk early and still counts as success. An error
      // from it ends the walk as well, but is returned in place of the Preface.
      if (stop) break;
    }
  }
  return preface;
}

}  // namespace media_metadata::smpte
