/*
 * Supplies the record codecs of RedTimedMeta and RedMeta through the shared macro.
 */
#include "media_metadata/maker_records/red.hpp"
#include "common/record.hpp"

namespace media_metadata::metadata {
TAVRIN_RECORD_CODEC(RedTimedMeta)
TAVRIN_RECORD_CODEC(RedMeta)
}  // namespace media_metadata::metadata
