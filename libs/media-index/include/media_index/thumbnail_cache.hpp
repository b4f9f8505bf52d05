#pragma once
// The thumbnail cache: WebP pictures named after the file identity hash, up to three per hash (one
// per kind), at ROOT/H[0..2]/H{suffix}.webp. The cache never creates or checks its root by itself.
// Every operation that touches the disk blocks: run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <expected>

#include <common/record_decl.hpp>
#include <common/result.hpp>

namespace media_index::thumbnail_cache {

enum class ThumbKind : std::uint8_t { Auto = 0, ResolveFirstFrame = 1, UserFrame = 2 };
TAVRIN_ENUM(ThumbKind, "media_index::thumbnail_cache",
            " 缩略图的来源种类；文件名后缀是种类的唯一编码",
            TAVRIN_VARIANT_DOC(Auto, "auto", " 本地提取链的产物（{hash}.webp），每次提取都会覆盖"),
            TAVRIN_VARIANT_DOC(ResolveFirstFrame, "resolveFirstFrame",
                               " DaVinci Resolve 批量导出的首帧（{hash}.dr.webp），重新索引不会覆盖"),
            TAVRIN_VARIANT_DOC(UserFrame, "userFrame",
                               " 用户在 DaVinci Resolve 中选定的帧（{hash}.f.webp），可单独移除，优先级最高"));

// "", ".dr" or ".f".
std::string_view suffix(ThumbKind kind);

struct ThumbLocation {
  std::filesystem::path path;
  std::uint64_t mtime = 0;  // whole seconds since 1970; 0 when unknown or earlier
  ThumbKind kind = ThumbKind::Auto;
  bool operator==(const ThumbLocation&) const = default;
};

using IoResult = common::Expected<void, std::error_code>;

std::filesystem::path thumbnail_path(const std::filesystem::path& root, std::string_view hash, ThumbKind kind);
// A regular file (links followed) stands at the kind's path.
bool exists(const std::filesystem::path& root, std::string_view hash, ThumbKind kind);
// The best picture of the hash: UserFrame, then ResolveFirstFrame, then Auto.
std::optional<ThumbLocation> locate(const std::filesystem::path& root, std::string_view hash);
// Creates the folders, writes a temporary file beside the picture and renames it into place: a
// failure part way never leaves a truncated picture under the final name.
IoResult write_thumbnail(const std::filesystem::path& root, std::string_view hash, ThumbKind kind,
                         std::span<const std::uint8_t> bytes);
common::Expected<std::vector<std::uint8_t>, std::error_code> read_thumbnail(const std::filesystem::path& root,
                                                                                       std::string_view hash,
                                                                                       ThumbKind kind);
// A missing file is success.
IoResult remove_thumbnail_file(const std::filesystem::path& root, std::string_view hash, ThumbKind kind);
// Every kind of every hash; failures are logged, never returned.
void remove_thumbnails(const std::filesystem::path& root, const std::vector<std::string>& hashes);
// The hashes that have any entry "HEX.anything" in a first-level folder; a missing root gives none.
common::Expected<std::set<std::string>, std::error_code> read_thumbnail_dir(const std::filesystem::path& root);
// Removes the root with everything under it; a missing root is success.
IoResult clear_thumbnail_dir(const std::filesystem::path& root);
// Bytes of every file under the root (links not followed); never fails.
std::uint64_t thumbnail_dir_size(const std::filesystem::path& root);
// Deletes the pictures of every present hash not in use whose files are all at least `min_age_secs`
// old (0: whatever their age); answers how many hashes it took.
std::uint32_t collect_garbage(const std::filesystem::path& root, const std::set<std::string>& in_use,
                              std::uint64_t min_age_secs);

}  // namespace media_index::thumbnail_cache
