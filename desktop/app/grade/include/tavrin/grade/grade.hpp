// The grade library's commands: listing and deleting DRX grades, capturing the current grade, and the
// colour settings of the project open in Resolve.
#pragma once

#include <expected>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "tavrin/error.hpp"
#include "tavrin/grade/color.hpp"
#include "tavrin/grade/repo.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::grade {

error::Result<std::vector<repo::GradeLibraryEntry>> list_grade_library(shell::App& app);
error::Result<void> delete_grade_library_entry(shell::App& app, const std::string& drx_path);
error::Result<color::GradeColorSettings> get_current_project_color_settings();

// export_grade_as_drx, list_grade_library, get_current_project_color_settings, delete_grade_library_entry.
void register_grade_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::grade
