// libFuzzer entry: the native R3D reader (header, RII index, frame chunks and their per-frame records)
// over an in-memory file.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/log.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/r3d/chunk.hpp"
#include "media_metadata/r3d/r3d.hpp"

// Reads the header record, the entry count and the index from one shared reader, then follows
// index entries to their chunks. Each record that can be read is also converted to timed metadata.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  common::log::set_level(common::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace chunk = media_metadata::r3d::chunk;
  media_metadata::io::MemReader r(std::span<const std::uint8_t>(data, size));
  if (auto header = chunk::read_header_metadata(r)) (void)media_metadata::r3d::native_record_to_timed_meta(*header);
  (void)chunk::rii_entry_count(r);
  if (auto index = chunk::read_rii_index(r)) {
    // At most eight entries are followed, which bounds the time a large index can take.
    std::size_t n = std::min<std::size_t>(index->size(), 8);
    // An entry counts blocks of 4096 bytes: block 3 is at offset 12288. It is widened to 64 bits
    // before the product, so a large index cannot wrap at 32 bits.
    for (std::size_t i = 0; i < n; ++i)
      if (auto rec = chunk::read_chunk_metadata_at(r, std::uint64_t{(*index)[i].block_index} * 4096))
        (void)media_metadata::r3d::native_record_to_timed_meta(*rec);
  }
  return 0;
}
