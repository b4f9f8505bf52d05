#pragma once
// Copying through the file manager's own dialog: the Finder script run by `osascript` where that
// tool exists; on a desktop without it, the copy runs in-process and keeps both names on a conflict.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tavrin_fs/error.hpp"

namespace tavrin_fs::macos {

// The AppleScript that tells the Finder to duplicate the items; InvalidPath for a path that is not UTF-8.
common::Expected<std::string, error::Error> finder_duplicate_script(const std::vector<std::filesystem::path>& items,
                                                                              const std::filesystem::path& destination);
// An AppleScript string literal: quoted, with `\` and `"` escaped.
std::string applescript_literal(std::string_view text);
common::Expected<void, error::Error> copy_items_with_system_dialog(const std::vector<std::filesystem::path>& items,
                                                                            const std::filesystem::path& destination);

}  // namespace tavrin_fs::macos

namespace tavrin_fs {
common::Expected<void, error::Error> copy_with_system_ui(const std::vector<std::filesystem::path>& items,
                                                                  const std::filesystem::path& destination);
// Where `osascript` is, when it is on PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view program);
}  // namespace tavrin_fs
