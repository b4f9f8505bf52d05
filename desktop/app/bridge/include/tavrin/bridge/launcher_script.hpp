#pragma once
// "Tavrin.lua" in Resolve's Fusion Scripts/Utility folder: it opens
// "tavrin://open" so the application starts or comes to the front.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::resolve_script {

extern const std::string_view LAUNCHER_SCRIPT;

std::filesystem::path launcher_script_dir();
error::Result<void> ensure_launcher_script();

}  // namespace tavrin_app_lib::resolve_script
