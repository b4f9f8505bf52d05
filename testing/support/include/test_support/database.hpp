// The application's database in a test: a migrated file, managed as the application's pool.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace test_support {

// Migrates the database file `file` (made when missing) and makes it `app`'s pool; the migration's
// message when it fails.
common::Expected<void, std::string> manage_migrated_database(tavrin_app_lib::shell::App& app,
                                                             const std::filesystem::path& file);

}  // namespace test_support
