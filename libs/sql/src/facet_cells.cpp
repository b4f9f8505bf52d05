#include "common/result.hpp"
#include "tavrin/sql/facet_cells.hpp"

#include <fmt/format.h>

#include <string>

namespace tavrin_app_lib::sql {

namespace {

constexpr std::array<std::string_view, 6> kColumns = {"video_codec",  "codec_profile",    "camera_manufacturer",
                                                      "camera_model", "resolution_label", "frame_rate"};

// The key of a row's cell: each value as quote() writes it, so NULLs, texts, numbers and blobs stay
// apart (a real number is written with every digit it needs to read back the same).
std::string key_of(std::string_view row) {
  std::string out;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i) out += " || ',' || ";
    out += fmt::format("quote({}{})", row, kColumns[i]);
  }
  return out;
}

std::string values_of(std::string_view row) {
  std::string out;
  for (std::size_t i = 0; i < kColumns.size(); ++i) out += fmt::format("{}{}{}", i ? ", " : "", row, kColumns[i]);
  return out;
}

std::string add_cell(std::string_view row) {
  return fmt::format("INSERT INTO {} VALUES ({}, {}, 1) ON CONFLICT(cell_key) DO UPDATE SET asset_count = asset_count + 1;\n",
                     kFacetCellsTable, key_of(row), values_of(row));
}

std::string remove_cell(std::string_view row) {
  return fmt::format("UPDATE {0} SET asset_count = asset_count - 1 WHERE cell_key = {1};\n"
                     "DELETE FROM {0} WHERE cell_key = {1} AND asset_count <= 0;\n",
                     kFacetCellsTable, key_of(row));
}

// The table (its value columns carry no type, so each value is kept as stored), the count of the rows
// there now, and the triggers that keep it from then on.
std::string build_script() {
  std::string columns;
  for (auto c : kColumns) columns += fmt::format("    {},\n", c);
  std::string s = fmt::format(
      "DROP TRIGGER IF EXISTS {1};\nDROP TRIGGER IF EXISTS {2};\nDROP TRIGGER IF EXISTS {3};\n"
      "DROP TABLE IF EXISTS {0};\n"
      "CREATE TABLE {0} (\n    cell_key TEXT PRIMARY KEY NOT NULL,\n{4}    asset_count INTEGER NOT NULL\n) WITHOUT ROWID;\n",
      kFacetCellsTable, kFacetCellsTriggers[0], kFacetCellsTriggers[1], kFacetCellsTriggers[2], columns);
  s += fmt::format("INSERT INTO {} SELECT {} AS k, {}, COUNT(*) FROM media_assets GROUP BY k;\n", kFacetCellsTable,
                   key_of(""), values_of(""));
  s += fmt::format("CREATE TRIGGER {} AFTER INSERT ON media_assets BEGIN\n{}END;\n", kFacetCellsTriggers[0],
                   add_cell("NEW."));
  std::string list;
  for (std::size_t i = 0; i < kColumns.size(); ++i) list += fmt::format("{}{}", i ? ", " : "", kColumns[i]);
  s += fmt::format("CREATE TRIGGER {} AFTER UPDATE OF {} ON media_assets WHEN {} IS NOT {} BEGIN\n{}{}END;\n",
                   kFacetCellsTriggers[1], list, key_of("OLD."), key_of("NEW."), remove_cell("OLD."), add_cell("NEW."));
  s += fmt::format("CREATE TRIGGER {} AFTER DELETE ON media_assets BEGIN\n{}END;\n", kFacetCellsTriggers[2],
                   remove_cell("OLD."));
  return s;
}

}  // namespace

SqlResult<bool> facet_cells_kept(Connection& conn) {
  const auto n = TAVRIN_TRY(conn.fetch_one<std::int64_t>(
      fmt::format("SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '{}') + "
                  "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'media_assets' AND "
                  "name IN ('{}', '{}', '{}'))",
                  kFacetCellsTable, kFacetCellsTriggers[0], kFacetCellsTriggers[1], kFacetCellsTriggers[2])));
  return n == 4;
}

SqlResult<void> ensure_facet_cells(Connection& conn) {
  if (TAVRIN_TRY(facet_cells_kept(conn))) return {};
  static const std::string script = build_script();
  return conn.transaction([&](Connection& tx) -> SqlResult<void> {
    // Another process may have made them since the look above.
    if (TAVRIN_TRY(facet_cells_kept(tx))) return {};
    return tx.execute_script(script);
  });
}

}  // namespace tavrin_app_lib::sql
