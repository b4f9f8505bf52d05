// Work files in the private per-user temporary folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/result.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::shell {

// A new work file in the private temporary folder, named "<prefix>-<pid>-<nanoseconds><suffix>",
// created exclusively with mode 0600 and filled with `content`; a partly written file is removed.
common::Expected<std::filesystem::path, std::error_code> write_private_temp_file(const Paths& paths, std::string_view prefix,
                                                                                          std::string_view suffix, std::string_view content);

}  // namespace tavrin_app_lib::shell
