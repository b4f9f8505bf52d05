// Pieces shared by the sources of the installer.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tavrin/database/pool.hpp"
#include "tavrin/install/install.hpp"

namespace tavrin_app_lib::install::detail {

inline constexpr const char* kTarget = "tavrin_app_lib::install";

// The application database pool (database::kPoolNotInitialized when start-up has not placed it yet).
inline error::Result<sql::Pool> pool_of(const shell::App& app) {
  return database::managed_pool(app, error::Error::other);
}

// A path in quoted form: in double quotes, quotes and backslashes escaped.
inline std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Called before each folder (true) an install creates and after each file (false) it has placed,
// so that it can be undone.
using OnPlace = std::function<error::Result<void>(const std::filesystem::path&, bool folder)>;
// Called before a file is written: with the temporary name it is written under and the name it is
// renamed to. An error stops the copy before anything is made (a file of the user's standing at
// `to` is refused there); the journal names both first, so that an install cut short anywhere is
// undone.
using BeforeFile = std::function<error::Result<void>(const std::filesystem::path& part, const std::filesystem::path& to)>;

// copy_dir_all, announcing every folder it creates and every file it writes.
error::Result<void> copy_dir_placed(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    const OnPlace& on_place, const BeforeFile& before_file = {});
// Creates the missing folders of `dir` with mode 0755 at most, announcing each first.
error::Result<void> make_folders_placed(const std::filesystem::path& dir, const OnPlace& on_place);
// Copies a regular file to `to` as mode 0644 through a new file renamed into place.
error::Result<void> place_file(const std::filesystem::path& from, const std::filesystem::path& to, const BeforeFile& before_file = {});
// Whether `name` is a temporary name place_file writes under: ".NAME.part-PID-N".
bool is_part_name(std::string_view name);
// The nearest of `stops` strictly above `path` (lexically), the folder whose removals it belongs to.
std::optional<std::filesystem::path> owning_root(const std::filesystem::path& path, const std::vector<std::filesystem::path>& stops);

}  // namespace tavrin_app_lib::install::detail
