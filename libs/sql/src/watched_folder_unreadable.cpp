/*
 * Creates the kWatchedFolderUnreadableTable table on a connection whose database has
 * watched_folders but not yet that table; otherwise it changes nothing and reports success. One
 * query on sqlite_master decides which case applies.
 */
#include "common/result.hpp"
#include "tavrin/sql/watched_folder_unreadable.hpp"

#include <fmt/format.h>

#include <string>

namespace tavrin_app_lib::sql {

SqlResult<void> ensure_watched_folder_unreadable(Connection& conn) {
  static const std::string look = fmt::format(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND (name = 'watched_folders' OR name = '{}')",
      kWatchedFolderUnreadableTable);
  const auto names = TAVRIN_TRY(conn.fetch_all<std::string>(look));
  bool folders = false;
  for (const auto& name : names) {
    if (name == kWatchedFolderUnreadableTable) return {};
    if (name == "watched_folders") folders = true;
  }
  // The new table's folder_id references watched_folders, so a database without that parent is
  // left as it is, and this counts as success.
  if (!folders) return {};
  // IF NOT EXISTS: another process may have made it since the look above.
  static const std::string make = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    folder_id               INTEGER PRIMARY KEY REFERENCES watched_folders(id) ON DELETE CASCADE,\n"
      "    unreadable_folders      INTEGER NOT NULL,\n"
      "    unreadable_folder_paths TEXT NOT NULL DEFAULT '[]'\n"
      ");",
      kWatchedFolderUnreadableTable);
  return conn.execute_script(make);
}

}  // namespace tavrin_app_lib::sql
