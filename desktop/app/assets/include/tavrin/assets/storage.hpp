// Where the asset library keeps its image files, and the functions that place and remove them.
//
//   <user data folder>/assets/<asset key>/images/<image key>.<ext>
//
// No table stores a path: every location is computed from the current user data folder. Keys and
// extensions enter a path only as single plain names (not empty, not "." or "..", no separator), so
// every path given here lies inside the library folder.
//
// Each function comes in two forms: over a `Library` (the user data folder given), for code that has
// no application handle (workflow packages, tools), and over the application handle, which finds the
// user data folder first and returns its error unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::assets::storage {

// True for a text usable as one path component: not empty, not "." or "..", no "/" or "\" or NUL.
bool is_plain_name(std::string_view name);

// True exactly for "jpg", "jpeg", "png", "webp", "gif" and "bmp" (case matters: lower-case first).
bool is_allowed_image_ext(std::string_view ext);

// The library under one user data folder.
struct Library {
  std::filesystem::path user_data;

  std::filesystem::path root_dir() const { return user_data / "assets"; }
  error::Result<std::filesystem::path> asset_dir(std::string_view asset_key) const;
  error::Result<std::filesystem::path> images_dir(std::string_view asset_key) const;
  error::Result<std::filesystem::path> image_path(std::string_view asset_key, std::string_view image_key,
                                                  std::string_view ext) const;
  // Copies one picture into the asset's images folder as "<image key>.<ext>" (ext lower-cased),
  // replacing a file of that name; gives the stored extension. The source is never changed.
  error::Result<std::string> add_image_from_source(std::string_view asset_key, std::string_view image_key,
                                                   const std::filesystem::path& source) const;
  // Removes the asset's folder with everything in it; a missing folder counts as removed.
  error::Result<void> remove_asset_dir(std::string_view asset_key) const;
  // Removes one image file; a missing file counts as removed.
  error::Result<void> remove_image_file(std::string_view asset_key, std::string_view image_key,
                                        std::string_view ext) const;
};

// The library of the application's current user data folder (the folder's error when unavailable).
error::Result<Library> library(shell::App& app);

error::Result<std::filesystem::path> root_dir(shell::App& app);
error::Result<std::filesystem::path> asset_dir(shell::App& app, std::string_view asset_key);
error::Result<std::filesystem::path> images_dir(shell::App& app, std::string_view asset_key);
error::Result<std::filesystem::path> image_path(shell::App& app, std::string_view asset_key,
                                                std::string_view image_key, std::string_view ext);
error::Result<std::string> add_image_from_source(shell::App& app, std::string_view asset_key,
                                                 std::string_view image_key, const std::filesystem::path& source);
error::Result<void> remove_asset_dir(shell::App& app, std::string_view asset_key);
error::Result<void> remove_image_file(shell::App& app, std::string_view asset_key, std::string_view image_key,
                                      std::string_view ext);

}  // namespace tavrin_app_lib::assets::storage
