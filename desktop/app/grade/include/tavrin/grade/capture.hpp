// Capturing the grade of the clip under the playhead as a DRX file with before and after previews.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "common/result.hpp"

#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::grade::capture {

// Longest side of a preview picture.
inline constexpr std::uint32_t kPreviewBound = 1440;

// The whole capture: DRX into the library folder, previews into "grade-previews", one row of
// `grade_previews`. One capture runs at a time in this process: two would switch the versions of the
// same clip under each other.
error::Result<bool> capture_grade(shell::App& app, std::string_view display_name);

// The first entry of `folder` (listing order) whose UTF-8 name begins with `prefix` and whose
// extension equals `extension` ignoring ASCII case.
std::optional<std::filesystem::path> find_exported(const std::filesystem::path& folder, std::string_view prefix,
                                                   std::string_view extension);

}  // namespace tavrin_app_lib::grade::capture
