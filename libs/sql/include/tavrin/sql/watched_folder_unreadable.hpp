// The sub-folders the last complete scan of each watched folder could not read: how many, and the first
// of their paths (a JSON array of texts). Kept in a table of its own beside the migrated schema, made at
// open when the database has none, so that a database of an earlier build opens unchanged and still
// matches the migration ledger, and an earlier build opens one that has it. A folder without a row has
// none; its row goes with the folder (the key cascades).
#pragma once

#include "tavrin/sql/sql.hpp"

#include <string_view>

namespace tavrin_app_lib::sql {

inline constexpr std::string_view kWatchedFolderUnreadableTable = "watched_folder_unreadable";

// Makes the table when the database has the watched folders' table and not this one; nothing else is
// written. When it is there, this costs one read of the schema.
SqlResult<void> ensure_watched_folder_unreadable(Connection& conn);

}  // namespace tavrin_app_lib::sql
