// Pieces shared by the sources of the workflow module.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::ai_workflow::detail {

// The twelve columns of a project row, in table order.
inline constexpr std::string_view kProjectColumns =
    "id, name, description, cover_color, created_at, updated_at, last_opened_at, pinned, viewport_x, viewport_y, "
    "viewport_zoom, pipeline_project_id";

inline constexpr std::string_view kCommandsTarget = "tavrin_app_lib::ai_workflow::commands";
inline constexpr std::string_view kCleanupTarget = "tavrin_app_lib::ai_workflow::cleanup";
inline constexpr std::string_view kImportExportTarget = "tavrin_app_lib::ai_workflow::import_export";

}  // namespace tavrin_app_lib::ai_workflow::detail
