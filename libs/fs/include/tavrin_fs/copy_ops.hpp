#pragma once
// Copying a selection into a folder with one resolution for names already taken there.

#include <common/record_decl.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin_fs::copy_ops {

enum class FileConflictResolution { Overwrite, KeepBoth, Abort };
TAVRIN_ENUM(FileConflictResolution, "fs::copy_ops", " 冲突处理策略", TAVRIN_VARIANT(Overwrite, "overwrite"),
            TAVRIN_VARIANT(KeepBoth, "keepBoth"), TAVRIN_VARIANT(Abort, "abort"));

struct ConflictItem {
  std::string name;
  bool is_directory = false;
  bool operator==(const ConflictItem&) const = default;
};
TAVRIN_RECORD(ConflictItem, "fs::copy_ops", "目标目录中已存在的同名项", TAVRIN_FIELD(name), TAVRIN_FIELD(is_directory));

struct CopyFailure {
  std::string name;
  std::string error;
  bool operator==(const CopyFailure&) const = default;
};
TAVRIN_RECORD(CopyFailure, "fs::copy_ops", "单项复制失败记录", TAVRIN_FIELD(name), TAVRIN_FIELD(error));

struct CopyReport {
  std::uint32_t copied = 0;
  std::vector<CopyFailure> failed;
};
TAVRIN_RECORD(CopyReport, "fs::copy_ops", "复制结果汇总", TAVRIN_FIELD(copied), TAVRIN_FIELD(failed));

inline constexpr const char* kSelfCopy = "不能粘贴到自身或其子目录";
inline constexpr const char* kFileOntoFolder = "目标已存在同名目录，拒绝用文件覆盖";
inline constexpr const char* kInvalidName = "无效的文件名";
inline constexpr const char* kFolderLoop = "文件夹中有循环链接";

std::vector<ConflictItem> detect_conflicts(const std::vector<std::filesystem::path>& sources,
                                           const std::filesystem::path& destination);
CopyReport copy_with_resolution(const std::vector<std::filesystem::path>& sources, const std::filesystem::path& destination,
                                FileConflictResolution resolution);
std::string next_available_name(const std::filesystem::path& dir, const std::string& name);

// Copies a file or a folder tree to `target` (links followed; a folder reached twice on one descent
// path is a loop and fails). Files are written to a temporary name beside the target and renamed
// over it, so a failed copy never destroys the file it was replacing.
[[nodiscard]] std::error_code copy_recursive(const std::filesystem::path& source, const std::filesystem::path& target);
[[nodiscard]] std::error_code merge_directory(const std::filesystem::path& source, const std::filesystem::path& target);
[[nodiscard]] std::error_code copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tavrin_fs::copy_ops
