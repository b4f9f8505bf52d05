// The file commands: listings, file status, text reading, reveal and delete, DRX groups, copies,
// looks embedded in clips.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin_fs/error.hpp"
#include "tavrin_fs/file_metadata.hpp"

namespace tavrin_app_lib::shell {
class CommandTable;
class App;
class Builder;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::file {

struct FsStat {
  bool is_file = false;
  bool is_dir = false;
  std::uint64_t size = 0;
};
TAVRIN_RECORD(FsStat, "tavrin_app_lib::file", "", TAVRIN_FIELD_DOC(is_file, " 是否是普通文件（目录为 false）"),
              TAVRIN_FIELD_DOC(is_dir, " 是否是目录"), TAVRIN_FIELD_DOC(size, " 文件字节数；目录恒为 0"));

struct DrxFileItem {
  std::string name;
  std::string path;
};
TAVRIN_RECORD(DrxFileItem, "tavrin_app_lib::file", "DRX 文件项", TAVRIN_FIELD(name), TAVRIN_FIELD(path));

struct DrxFileGroup {
  std::string label;
  std::vector<DrxFileItem> items;
};
TAVRIN_RECORD(DrxFileGroup, "tavrin_app_lib::file", "DRX 文件分组（用于分组下拉）", TAVRIN_FIELD(label), TAVRIN_FIELD(items));

error::Error to_app_error(const tavrin_fs::error::Error& e);
error::Result<std::filesystem::path> validate_directory(const std::filesystem::path& p);

// Listings.
error::Result<std::vector<std::string>> list_directory_items(const std::string& p);
error::Result<std::vector<tavrin_fs::FileMetadata>> list_directory_items_with_metadata(const std::string& p);
error::Result<std::vector<std::string>> list_video_files(const std::string& p);
error::Result<std::vector<tavrin_fs::FileMetadata>> list_video_files_with_metadata(const std::string& p);
error::Result<std::vector<std::string>> list_folders(const std::string& p);
error::Result<std::vector<tavrin_fs::FileMetadata>> list_folders_with_metadata(const std::string& p);

// Single paths.
error::Result<FsStat> fs_stat(const std::string& path);
error::Result<std::string> fs_read_text_file(const std::string& path);
// The given paths (their bytes) that name nothing, answered by their texts (common::path_text).
std::vector<std::string> fs_filter_missing_paths(const std::vector<std::string>& paths);
error::Result<void> delete_file_or_folder(const std::string& path);

// DRX grade files grouped by the folder that holds them. A folder reached again on its own descent
// path (a link loop) fails at once with "too many levels of symbolic links".
[[nodiscard]] std::error_code collect_drx_files_grouped(const std::filesystem::path& root, const std::filesystem::path& folder,
                                                      std::vector<DrxFileGroup>& groups);
error::Result<std::vector<DrxFileGroup>> list_drx_files_grouped(const std::string& p);

// Looks embedded in clips, and their export as .cube files.
struct EmbeddedLook {
  std::string name;
  std::vector<float> table;
  std::uint32_t size = 0;
  bool is_cdl = false;
  std::string file_stem(const std::string& clip_stem) const;
};
// The .cube text of a look.
std::string cube_text(const EmbeddedLook& look);
// A look's name made safe as a file name: "/", NUL and control characters become "_"; "." and ".."
// alone become "_" too.
std::string safe_file_component(std::string_view name);
using LookFinder = std::function<common::Expected<std::vector<EmbeddedLook>, std::string>(const std::filesystem::path& clip)>;
// Finds the looks of a clip; no reader of embedded looks exists yet, so every clip has none.
common::Expected<std::vector<EmbeddedLook>, std::string> find_embedded_looks(const std::filesystem::path& clip);
void set_look_finder(LookFinder finder);  // tests; null restores the default
error::Result<std::vector<std::string>> export_looks_to_dir(const std::filesystem::path& clip,
                                                                                      const std::filesystem::path& dir);


void register_file_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::file
