#pragma once
// Resolve's clip records stored as blobs: the `Clip` column of `BtVideoInfo` (a Qt data-stream
// property list, or a Zstandard frame holding a Protocol Buffers message) and the custom clip name
// inside the `FieldsBlob` of `Sm2MpMedia`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "common/result.hpp"

#include "resolve_client/error.hpp"

namespace resolve_client::database::blob {

struct ClipInfo {
  std::string path;
  std::optional<std::string> range_name;
  std::optional<std::string> file_name;
  std::optional<std::string> codec;
  bool operator==(const ClipInfo&) const = default;
};

inline constexpr std::size_t kClipRecordLimit = 4096;
inline constexpr std::size_t kFieldsBlobLimit = 262144;

// A byte string with a read position.
struct Cursor {
  std::string_view data;
  std::size_t pos = 0;
};

common::Expected<std::string, error::Error> read_string(Cursor& c);
common::Expected<std::string, error::Error> binary_string(Cursor& c);
common::Expected<void, error::Error> skip_unconcerned_val(Cursor& c);
common::Expected<ClipInfo, error::Error> read_clip_info(std::string_view blob);
common::Expected<ClipInfo, error::Error> try_zstd_clip_info(std::string_view blob, std::size_t offset);
std::optional<std::string> read_custom_clip_name(std::string_view blob);
std::optional<std::string_view> find_proto_field(std::string_view message, std::uint32_t number);
// The offset (9, 8 or 4) of a Zstandard frame in a blob, by the first that counts.
std::optional<std::size_t> zstd_frame_offset(std::string_view blob);

// "[0a, ff, …]" of the first `limit` bytes.
std::string hex_list(std::string_view bytes, std::size_t limit);

}  // namespace resolve_client::database::blob
