// File layout of an MXF file: random index pack, partitions and index tables.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media_metadata/smpte/data.hpp"
#include "media_metadata/smpte/klv.hpp"
#include "media_metadata/smpte/local_set.hpp"

namespace media_metadata::smpte::mxf {

struct RandomIndexEntry {
  std::uint32_t body_sid = 0;
  std::uint64_t byte_offset = 0;
};

struct PartitionPack {
  Data major_version, minor_version, kag_size, this_partition, previous_partition, footer_partition,
      header_byte_count, index_byte_count, index_sid, body_offset, body_sid, operational_pattern, essence_containers;
  static Result<PartitionPack> read(io::Reader& r);
};

enum class PartitionKind { Header = 2, Body = 3, Footer = 4 };
enum class PartitionStatus { OpenIncomplete = 1, ClosedIncomplete = 2, OpenComplete = 3, ClosedComplete = 4 };

struct PartitionInfo {
  PartitionPack pack;
  std::uint64_t offset = 0;
  std::uint64_t pack_length = 0;
  std::uint32_t body_sid = 0;
  PartitionStatus status = PartitionStatus::OpenIncomplete;
  PartitionKind kind = PartitionKind::Header;
};

struct DeltaEntry {
  std::int8_t pos_table_index = 0;
  std::uint8_t slice = 0;
  std::uint32_t element_delta = 0;
};

struct IndexEntry {
  std::int8_t temporal_offset = 0;
  std::int8_t key_frame_offset = 0;
  std::uint8_t flags = 0;
  std::uint64_t stream_offset = 0;
  std::vector<std::uint32_t> slice_offsets;
};

struct IndexTableSegment {
  Data instance_uid, index_edit_rate, index_start_position, index_duration, edit_unit_byte_count, index_sid, body_sid;
  std::optional<Data> slice_count, pos_table_count;
  std::vector<DeltaEntry> delta_entry_array;
  std::vector<IndexEntry> index_entry_array;

  static Result<IndexTableSegment> read(io::Reader& r, std::uint64_t length, klv::LengthReader len_reader);
};

struct IndexTableEntry {
  std::vector<IndexTableSegment> segments;
  std::uint32_t body_sid = 0;
};

struct MxfInfo {
  std::vector<PartitionInfo> partitions;
  std::vector<IndexTableEntry> index_tables;
  std::vector<RandomIndexEntry> random_index;
  // The file has no random index pack at its end (a recording cut short): the partitions are those found
  // from the header and the footer, and the random index is made from them.
  bool random_index_missing = false;

  Result<const PartitionInfo*> find_valid_partition() const;
  // The partitions whose header metadata may be read, best first: the closed partitions that carry header
  // metadata (their sets are final), then the open ones, each in file order; the first partition when none
  // says it carries any. find_valid_partition answers the first of them.
  std::vector<const PartitionInfo*> header_metadata_partitions() const;
};

// Calls `read` with the partitions of header_metadata_partitions in turn until one answers success (its sets
// read whole), and answers that; when none does, the error of the first. `read` starts afresh on each call.
template <class F>
Result<void> read_first_whole_header_metadata(const MxfInfo& info, F&& read) {
  std::optional<error::Error> first;
  for (const PartitionInfo* p : info.header_metadata_partitions()) {
    Result<void> r = read(*p);
    if (r) return {};
    if (!first) first = std::move(r.error());
  }
  if (!first) return fail(error::Error::invalid_data("No valid partition found"));
  return fail(std::move(*first));
}

Result<std::optional<std::vector<RandomIndexEntry>>> read_rip(io::Reader& r);
Result<std::pair<PartitionKind, PartitionStatus>> get_partition_kind_status(const klv::Ul& key);
struct PartitionRead {
  PartitionPack pack;
  PartitionKind kind;
  PartitionStatus status;
  std::uint64_t pack_length;
};
Result<PartitionRead> read_partition_info(io::Reader& r);
Result<std::vector<PartitionInfo>> read_partitions_layout(io::Reader& r, const std::vector<RandomIndexEntry>& rip);
Result<std::vector<IndexTableSegment>> read_index_table_segments(io::Reader& r, const PartitionInfo& p);
Result<std::vector<IndexTableEntry>> read_index_table(io::Reader& r, const std::vector<PartitionInfo>& partitions);

}  // namespace media_metadata::smpte::mxf
