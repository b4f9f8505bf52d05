/*
 * Runs the migrations on a database file and hands the resulting pool to the app, which then
 * shares ownership of it.
 */
#include "test_support/database.hpp"

#include <memory>

#include "tavrin/sql/recovery.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/shell/app.hpp"

namespace test_support {

common::Expected<void, std::string> manage_migrated_database(tavrin_app_lib::shell::App& app,
                                                             const std::filesystem::path& file) {
  namespace sql = tavrin_app_lib::sql;
  auto pool = sql::run_migrations(file);
  // On failure the app is given nothing.
  if (!pool) return std::unexpected(pool.error().message());
  app.manage(std::make_shared<sql::Pool>(std::move(*pool)));
  return {};
}

}  // namespace test_support
