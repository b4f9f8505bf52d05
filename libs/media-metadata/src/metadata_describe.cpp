// The metadata record's description: the generic record code for it and every record it holds is
// instantiated here, in a file of its own so that the writing, the reading and the description compile
// side by side and nothing else recompiles them.
#include "common/record.hpp"
#include "media_metadata/metadata.hpp"

namespace media_metadata::metadata {

TAVRIN_RECORD_CODEC_DESCRIBE(Metadata)

}  // namespace media_metadata::metadata
