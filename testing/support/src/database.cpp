#include "test_support/database.hpp"

#include <memory>

#include "tavrin/database/recovery.hpp"
#include "tavrin/database/sql.hpp"
#include "tavrin/shell/app.hpp"

namespace test_support {

common::Expected<void, std::string> manage_migrated_database(tavrin_app_lib::shell::App& app,
                                                             const std::filesystem::path& file) {
  namespace database = tavrin_app_lib::database;
  auto pool = database::run_migrations(file);
  if (!pool) return std::unexpected(pool.error().message());
  app.manage(std::make_shared<database::Pool>(std::move(*pool)));
  return {};
}

}  // namespace test_support
