#include "app_lib.hpp"

#include "common/log.hpp"
#include "tavrin/database/startup.hpp"

namespace tavrin_app_lib {

std::optional<int> setup(shell::App& app) {
  // The application database: opened in WAL mode, migrated, offered for rebuild when it does not match.
  auto pool = database::open_at_startup(app.paths().app_data, database::headless_dialogs());
  if (!pool) return pool.error();
  app.manage(std::make_shared<database::Pool>(std::move(*pool)));
  return std::nullopt;
}

}  // namespace tavrin_app_lib
