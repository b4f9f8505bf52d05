// The readers behind the parse entry, one per row of its extension table. Readers that are not part of this
// library yet answer Unsupported; tests put fakes in their place. The readers that may use a camera kit take
// the kits of the parse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <common/media_formats.hpp>

#include "media_metadata/metadata.hpp"

namespace media_metadata::metadata {

struct ReaderTable {
  Result<Metadata> (*isobmff)(io::Reader&, bool thumbnail) = nullptr;
  Result<Metadata> (*braw)(const std::filesystem::path&, bool thumbnail, const Kits&) = nullptr;
  Result<Metadata> (*mxf)(io::Reader&) = nullptr;
  Result<Metadata> (*r3d)(const std::filesystem::path&, bool thumbnail, const Kits&) = nullptr;
  Result<Metadata> (*ari)(io::Reader&) = nullptr;
  Result<Metadata> (*dng)(io::Reader&, bool thumbnail) = nullptr;
  Result<std::optional<maker_formats::insta360::Insta360Trailer>> (*insta360_trailer)(io::Reader&, bool picture) = nullptr;
  // Thumbnail sources 2 to 5 of the chain.
  std::optional<std::vector<std::uint8_t>> (*xocn_thumbnail)(const std::filesystem::path&, const Kits&) = nullptr;
  std::optional<std::vector<std::uint8_t>> (*arriraw_thumbnail)(const std::filesystem::path&, const Kits&) = nullptr;
  std::optional<std::vector<std::uint8_t>> (*native_thumbnail)(const std::filesystem::path&,
                                                               const std::optional<std::string>& codec,
                                                               const std::optional<std::string>& chroma,
                                                               const Kits&) = nullptr;
  std::optional<std::vector<std::uint8_t>> (*decode_frame)(const FirstFrameEssence&, bool apply,
                                                           std::uint8_t orientation, const Kits&) = nullptr;
  // Whether decode_frame can give a picture at all; the first frame is read only then (none: always).
  bool (*decode_frame_ready)(const Kits&) = nullptr;
};

// The readers of this library.
const ReaderTable& default_readers();

// What a reader is given of the file it reads.
struct ReaderInput {
  io::FileReader& file;
  const std::filesystem::path& path;
  bool thumbnail;
  const Kits& kits;
};

// The kits a reader's files may take their thumbnail from, after the sidecar JPEG.
enum KitThumbnail : unsigned { kXocnKit = 1u << 0, kArrirawKit = 1u << 1 };

// One row of the parse entry's extension table: a reader, the extensions of its files and the format they
// are (common/media_formats.hpp, where FFmpeg's demuxers of it are declared).
struct ReaderDescriptor {
  std::string_view name;
  std::string_view extensions;  // lower case, comma separated
  const common::media_formats::Format* format;
  Result<Metadata> (*read)(const ReaderTable&, const ReaderInput&);
  // A file of these extensions that is of another format, which `probe` tells from its first bytes (the
  // reader left at the start), read as such.
  bool (*probe)(io::Reader&) = nullptr;
  const common::media_formats::Format* probed_format = nullptr;
  Result<Metadata> (*probed_read)(const ReaderTable&, const ReaderInput&) = nullptr;
  // The file may be a frame of an image sequence: the frame count and duration are the sequence's.
  bool sequence_frame = false;
  // The extensions whose files may end in Insta360's trailer.
  std::string_view trailer_extensions;
  // KitThumbnail bits.
  unsigned kit_thumbnails = 0;
};

// The parse entry's extension table.
std::span<const ReaderDescriptor> reader_descriptors();
// The row of `ext` (lower case, byte-exact); none when no reader takes it.
const ReaderDescriptor* reader_for(std::string_view ext);
// The parse of a path with the given readers and the owner's camera kits (the record's `parse` and
// `parse_with_thumbnail` use the default readers).
Result<Metadata> parse_with(const ReaderTable& readers, const std::filesystem::path& path, bool thumbnail,
                            const Kits& kits = {});
// The extension as the dispatch sees it: lower case, none when missing or not UTF-8.
std::optional<std::string> dispatch_extension(const std::filesystem::path& p);

}  // namespace media_metadata::metadata
