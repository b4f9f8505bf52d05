// The readers behind the parse entry, one per row of its extension table. Readers that are not part of this
// library yet answer Unsupported; tests put fakes in their place. The readers that may use a camera kit take
// the kits of the parse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
};

// The readers of this library.
const ReaderTable& default_readers();
// The parse of a path with the given readers and the owner's camera kits (the record's `parse` and
// `parse_with_thumbnail` use the default readers).
Result<Metadata> parse_with(const ReaderTable& readers, const std::filesystem::path& path, bool thumbnail,
                            const Kits& kits = {});
// The extension as the dispatch sees it: lower case, none when missing or not UTF-8.
std::optional<std::string> dispatch_extension(const std::filesystem::path& p);

}  // namespace media_metadata::metadata
