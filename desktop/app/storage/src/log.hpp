// Log targets of this module.
#pragma once

#include <common/log.hpp>

#include <string_view>

namespace tavrin_app_lib::storage_detail {

// Given as the first argument of log calls; move.cpp aliases this namespace as log, so log::warn
// there finds the functions below.
inline constexpr std::string_view kPathsTarget = "tavrin_app_lib::storage_paths";
inline constexpr std::string_view kSecureTarget = "tavrin_app_lib::secure_storage";

using common::log::debug;
using common::log::error;
using common::log::info;
using common::log::warn;

}  // namespace tavrin_app_lib::storage_detail
