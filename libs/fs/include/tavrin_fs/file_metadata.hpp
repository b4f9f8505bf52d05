#pragma once
// One entry of a folder listing with its metadata, and the file icons of the listings: the icon a
// desktop shows for a file's content type (GIO), from the icon theme (Adwaita, then hicolor), as a
// lossless WebP data URL.

#include <common/record_decl.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tavrin_fs {

struct FileMetadata {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::optional<std::uint64_t> size;
  // RFC 3339 in the local time zone ("2024-05-01T10:20:30+02:00", "…Z" at offset zero).
  std::optional<std::string> modified;
  bool is_video = false;
  std::optional<std::string> icon_path;
};
TAVRIN_RECORD(FileMetadata, "fs", "", TAVRIN_FIELD(name), TAVRIN_FIELD(path), TAVRIN_FIELD(is_directory),
              TAVRIN_FIELD(size), TAVRIN_FIELD_DOC(modified, " 修改时间（本地时区）"),
              TAVRIN_FIELD_DOC(is_video, " 是否为视频文件"),
              TAVRIN_FIELD_DOC(icon_path, " 文件系统图标路径（临时文件）"));

// Icon key -> the icon's data URL, or none when it could not be made. One per listing call.
using IconCache = std::map<std::string, std::optional<std::string>>;

// "<dir>" for a folder; else the lower-case extension when it is UTF-8; else "<none>".
std::string icon_cache_key(const std::filesystem::path& p, bool is_directory);
// "data:image/webp;base64,…" of the icon at 128×128, or none.
std::optional<std::string> get_file_icon(const std::filesystem::path& p);
std::optional<std::string> get_file_icon_cached(const std::filesystem::path& p, bool is_directory, IconCache& cache);

// The icon provider: RGBA pixels of the icon for a path at (at least) `size` pixels. The default
// asks GIO for the content type's icon names and takes the theme's PNG. Tests replace it.
struct IconPixels {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};
using IconProvider = std::function<std::optional<IconPixels>(const std::filesystem::path& p, int size)>;
void set_icon_provider(IconProvider provider);  // null restores the default
std::optional<IconPixels> theme_icon(const std::filesystem::path& p, int size);

// Local date-time of a file time, RFC 3339 as above.
std::optional<std::string> local_rfc3339(std::filesystem::file_time_type t);
std::optional<std::string> local_rfc3339(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace tavrin_fs
