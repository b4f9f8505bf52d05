// The parts of the MXF reader that its files share. mxf.cpp builds the record from the header metadata's
// descriptors; mxf_index.cpp reads the partitions and the index, mxf_essence.cpp the content packages and
// their elements, mxf_frame_data.cpp Canon's and ARRI's data of a frame, and mxf_present.cpp counts what a
// file cut short holds.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/smpte/metadata_visitor.hpp"
#include "media_metadata/smpte/mxf.hpp"

namespace media_metadata::smpte::mxf {

inline bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > std::numeric_limits<std::uint64_t>::max() - b; }
inline double round_half_away(double x) { return std::round(x); }

// ---- mxf_index.cpp

std::optional<std::uint64_t> essence_start(const PartitionInfo& p);
std::optional<std::uint32_t> pack_body_sid(const PartitionInfo& p);

// ---- mxf_essence.cpp

struct ElementPosition {
  std::uint64_t relative = 0;  // from the start of the content package
  std::uint64_t length = 0;
  std::uint64_t value_relative = 0;  // where its value begins, from the start of the content package
};
std::optional<ElementPosition> find_picture_element(io::Reader& r, std::uint64_t offset, std::uint64_t eubc,
                                                    std::size_t element_count);
std::optional<std::vector<std::uint8_t>> read_first_picture(io::Reader& r, const MxfInfo& info);

// ---- mxf_present.cpp

std::optional<std::uint64_t> count_what_is_present(io::Reader& r, const MxfInfo& info,
                                                   const metadata_visitor::MetadataVisitor& v, metadata::Metadata& m);
void count_clip_present(io::Reader& r, const MxfInfo& info, const metadata_visitor::MetadataVisitor& v,
                        metadata::Metadata& m);
void count_clip_sound_present(io::Reader& r, const MxfInfo& info, const metadata_visitor::MetadataVisitor& v,
                              metadata::Metadata& m);
std::optional<std::string> first_picture_avc_level(io::Reader& r, const MxfInfo& info);

}  // namespace media_metadata::smpte::mxf
