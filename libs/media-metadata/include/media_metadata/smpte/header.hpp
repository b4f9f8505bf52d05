// Header metadata sets and the walk over a partition's header metadata.
#pragma once

#include <map>
#include <string>

#include "media_metadata/smpte/local_set.hpp"
#include "media_metadata/smpte/partitions.hpp"

namespace media_metadata::smpte {

// Gives header metadata sets a typed form. A set's key is mapped to a kind, and the from_local_set
// functions turn a tag-based LocalSet into named Data fields, taking the primer that ties tags to
// labels. The walk over a partition passes sets and text elements to a LocalSetVisitor and yields
// the Preface.
enum class HeaderMetadataSet {
  Preface, Identification, ContentStorage, EssenceContainerData, MaterialPackage, SourcePackage, TimelineTrack,
  EventTrack, StaticTrack, Sequence, SourceClip, TimecodeComponent, DMSegment, DMSourceClip, Filler,
  PackageMarkerObject, FileDescriptor, GenericPictureEssenceDescriptor, CDCIEssenceDescriptor, MPEGVideoDescriptor,
  RGBAEssenceDescriptor, GenericSoundEssenceDescriptor, GenericDataEssenceDescriptor, MultipleDescriptor,
  NetworkLocator, TextLocator, ApplicationPlugInObject, ApplicationReferencedObject,
  ContainerConstraintsSubDescriptor, AVCSubDescriptor, HEVCSubDescriptor, AES3PCMDescriptor, ANCDataDescriptor,
  TextBasedFramework, UTF8TextBasedSet, WAVEPCMDescriptor,
};
const char* header_set_name(HeaderMetadataSet s);

// The enum has no member for an unknown key, so the Result has to carry that case as an error.
Result<HeaderMetadataSet> get_header_metadata_set(const klv::Ul& key);

using FieldMap = std::map<std::string, Data>;

struct Preface {
  // A default-constructed Data has type UInt8 but holds no value, so test absent() rather than
  // type() to learn whether a field is there.
  Data instance_uid, last_modified_date, version, identifications, content_storage, operational_pattern,
      essence_containers, dm_schemes;
  FieldMap other_fields;
  static Result<Preface> from_local_set(const klv::LocalSet& set, const klv::Primer& primer);
};

struct Identification {
  Data instance_uid, generation_uid, company_name, product_name, version_string, product_uid, modification_date;
  FieldMap other_fields;
  static Result<Identification> from_local_set(const klv::LocalSet& set, const klv::Primer& primer);
};

// Unlike the sets around it, this one has no other_fields map; MaterialPackage wraps it and adds
// one.
struct GenericPackage {
  Data instance_uid, package_uid, package_creation_date, package_modified_date, tracks;
  static Result<GenericPackage> from_local_set(const klv::LocalSet& set, const klv::Primer& primer);
};

struct MaterialPackage {
  GenericPackage package;
  FieldMap other_fields;
  static Result<MaterialPackage> from_local_set(const klv::LocalSet& set, const klv::Primer& primer);
};

struct TimecodeComponent {
  Data instance_uid, data_definition, start_timecode, rounded_timecode_base, drop_frame;
  FieldMap other_fields;
  static Result<TimecodeComponent> from_local_set(const klv::LocalSet& set, const klv::Primer& primer);
};

struct UTF8TextBasedSet {
  Data instance_uid, utf8_text_data;
  FieldMap other_fields;
  static Result<UTF8TextBasedSet> from_local_set(const klv::LocalSet& set, const klv::Primer& primer);
};

class LocalSetVisitor {
 public:
  virtual ~LocalSetVisitor() = default;
  // True stops the walk.
  virtual Result<bool> visit_local_set(const klv::Ul& key, const klv::LocalSet& set, const klv::Primer& primer) = 0;
  // Returns no stop flag, so an implementation can only continue or fail here.
  virtual Result<void> visit_text_element(const klv::Ul& key, const std::string& text) = 0;
};

// Tags from 0x8000 up have meaning only through a primer, so pass the one belonging to the same
// header metadata.
Result<Preface> read_preface_set(io::Reader& r, const klv::Primer& primer);
// A failed walk may already have called the visitor; reset what it gathered before trying another
// partition.
Result<Preface> traverse_header_metadata_with_visitor(io::Reader& r, const mxf::PartitionInfo& partition,
                                                      LocalSetVisitor& visitor);

}  // namespace media_metadata::smpte
