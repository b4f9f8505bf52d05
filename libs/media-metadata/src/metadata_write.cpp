// The metadata record's writing, and that of the records it holds that are written alone: the generic
// record code for them is instantiated here, in a file of its own so that the writing, the reading and
// the description compile side by side and nothing else recompiles them.
#include "common/record.hpp"
#include "media_metadata/metadata.hpp"

namespace media_metadata::metadata {

TAVRIN_RECORD_CODEC_WRITE(Metadata)

std::string to_json(const Metadata& m) {
  std::string out;
  out.reserve(128);
  common::write(out, m);
  return out;
}
std::string to_json(const TimedMeta& t) { return common::to_json_string(t); }
std::string to_json(const AcquisitionMetadata& a) { return common::to_json_string(a); }
std::string to_json(const MetadataItem& item) { return common::to_json_string(item); }
std::string to_json(const Datetime& d) { return common::to_json_string(d); }

}  // namespace media_metadata::metadata
