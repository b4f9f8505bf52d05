#include "common/result.hpp"
#include "tavrin/sql/facet_cells.hpp"

#include "log.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace tavrin_app_lib::sql {

namespace {

constexpr std::array<std::string_view, 7> kColumns = {"video_codec",      "codec_profile", "camera_manufacturer",
                                                      "camera_model",     "resolution_label", "frame_rate",
                                                      "volume_key"};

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

// The table (its value columns carry no type, so each value is kept as stored) and the triggers that
// keep it, each as the statement that makes it (SQLite keeps that text as the object's definition).
std::array<std::string, 4> definitions() {
  std::string columns;
  for (auto c : kColumns) columns += fmt::format("    {},\n", c);
  std::string list;
  for (std::size_t i = 0; i < kColumns.size(); ++i) list += fmt::format("{}{}", i ? ", " : "", kColumns[i]);
  return {
      fmt::format("CREATE TABLE {} (\n    cell_key TEXT PRIMARY KEY NOT NULL,\n{}    asset_count INTEGER NOT NULL\n) WITHOUT ROWID",
                  kFacetCellsTable, columns),
      fmt::format("CREATE TRIGGER {} AFTER INSERT ON media_assets BEGIN\n{}END", kFacetCellsTriggers[0], add_cell("NEW.")),
      fmt::format("CREATE TRIGGER {} AFTER UPDATE OF {} ON media_assets WHEN {} IS NOT {} BEGIN\n{}{}END",
                  kFacetCellsTriggers[1], list, key_of("OLD."), key_of("NEW."), remove_cell("OLD."), add_cell("NEW.")),
      fmt::format("CREATE TRIGGER {} AFTER DELETE ON media_assets BEGIN\n{}END", kFacetCellsTriggers[2], remove_cell("OLD.")),
  };
}

const std::array<std::string, 4>& kept_definitions() {
  static const auto d = definitions();
  return d;
}

// The table made afresh, counting the rows there now, then the triggers that keep it from then on.
std::string build_script() {
  const auto& d = kept_definitions();
  std::string s = fmt::format(
      "DROP TRIGGER IF EXISTS {1};\nDROP TRIGGER IF EXISTS {2};\nDROP TRIGGER IF EXISTS {3};\n"
      "DROP TABLE IF EXISTS {0};\n{4};\n",
      kFacetCellsTable, kFacetCellsTriggers[0], kFacetCellsTriggers[1], kFacetCellsTriggers[2], d[0]);
  s += fmt::format("INSERT INTO {} SELECT {} AS k, {}, COUNT(*) FROM media_assets GROUP BY k;\n", kFacetCellsTable,
                   key_of(""), values_of(""));
  for (std::size_t i = 1; i < d.size(); ++i) s += d[i] + ";\n";
  return s;
}

// How many rows the cells count beyond the rows there are (one statement, so both from one snapshot).
// A row that another program's REPLACE removed fires no delete trigger and stays counted. The count of
// the rows reads a whole index (about 12 ms at 1,000,000 rows).
SqlResult<std::int64_t> surplus(Connection& conn) {
  static const std::string sql = fmt::format(
      "SELECT (SELECT COALESCE(SUM(asset_count), 0) FROM {}) - (SELECT COUNT(*) FROM media_assets)", kFacetCellsTable);
  return conn.fetch_one<std::int64_t>(sql);
}

}  // namespace

namespace {

// The names and definitions of the table and its triggers as the schema holds them.
using SchemaRows = std::vector<std::tuple<std::string, std::optional<std::string>>>;

// The condition on a schema row's name that picks the three triggers. (Compared one by one: SQLite reads
// a list of three after IN through a temporary b-tree, whose page cache a short process pays for in page
// faults.)
std::string trigger_names() {
  return fmt::format("(name = '{}' OR name = '{}' OR name = '{}')", kFacetCellsTriggers[0], kFacetCellsTriggers[1],
                     kFacetCellsTriggers[2]);
}

// Whether `rows` (the schema's rows of the table and its triggers, nothing else) are the four this build
// defines.
bool kept_in(const SchemaRows& rows) {
  if (rows.size() != 4) return false;
  const auto& d = kept_definitions();
  for (const auto& [name, text] : rows) {
    const std::size_t i = name == kFacetCellsTable ? 0
                          : name == kFacetCellsTriggers[0] ? 1
                          : name == kFacetCellsTriggers[1] ? 2
                                                           : 3;
    // A definition of an earlier layout (or another program's) is not the one this build keeps.
    if (!text || *text != d[i]) return false;
  }
  return true;
}

}  // namespace

SqlResult<bool> facet_cells_kept(Connection& conn) {
  static const std::string sql = fmt::format(
      "SELECT name, sql FROM sqlite_master WHERE (type = 'table' AND name = '{}') OR (type = 'trigger' AND "
      "tbl_name = 'media_assets' AND {})",
      kFacetCellsTable, trigger_names());
  return kept_in(TAVRIN_TRY(conn.fetch_all<SchemaRows::value_type>(sql)));
}

SqlResult<void> ensure_facet_cells_beside_assets(Connection& conn) {
  // The rows facet_cells_kept reads and the media assets' table, in one read.
  static const std::string sql = fmt::format(
      "SELECT type = 'table' AND name = 'media_assets', name, sql FROM sqlite_master WHERE (type = 'table' AND "
      "(name = 'media_assets' OR name = '{}')) OR (type = 'trigger' AND tbl_name = 'media_assets' AND {})",
      kFacetCellsTable, trigger_names());
  auto rows = TAVRIN_TRY((conn.fetch_all<std::tuple<bool, std::string, std::optional<std::string>>>(sql)));
  bool assets = false;
  SchemaRows cells;
  for (auto& [is_assets, name, text] : rows) {
    if (is_assets) assets = true;
    else cells.emplace_back(std::move(name), std::move(text));
  }
  if (!assets || kept_in(cells)) return {};
  return ensure_facet_cells(conn);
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

namespace {

// facet_cells_agree, saying in the log why the cells are to be counted again when `tell`.
SqlResult<bool> agree(Connection& conn, bool tell) {
  const auto version = TAVRIN_TRY(conn.fetch_one<std::int64_t>("PRAGMA data_version"));
  if (conn.facet_cells_agreed == version) return true;
  conn.facet_cells_agreed.reset();
  if (!TAVRIN_TRY(facet_cells_kept(conn))) {
    if (tell) log::warn("[Migration] {} 不在或定义不同，重新计数", kFacetCellsTable);
    return false;
  }
  if (const auto extra = TAVRIN_TRY(surplus(conn)); extra != 0) {
    if (tell) log::warn("[Migration] {} 与 media_assets 的行数不符（多 {} 条），重新计数", kFacetCellsTable, extra);
    return false;
  }
  conn.facet_cells_agreed = version;
  return true;
}

}  // namespace

SqlResult<bool> facet_cells_agree(Connection& conn) { return agree(conn, false); }

SqlResult<void> recount_facet_cells(Connection& conn) {
  static const std::string script = build_script();
  std::optional<std::int64_t> counted_at;
  auto done = conn.transaction([&](Connection& tx) -> SqlResult<void> {
    if (TAVRIN_TRY(agree(tx, true))) return {};
    TAVRIN_TRY_VOID(tx.execute_script(script));
    // The connection's own commit leaves its data_version as it is now.
    counted_at = TAVRIN_TRY(tx.fetch_one<std::int64_t>("PRAGMA data_version"));
    return {};
  });
  if (!done) {
    conn.facet_cells_agreed.reset();
    return done;
  }
  if (counted_at) conn.facet_cells_agreed = counted_at;
  return {};
}

}  // namespace tavrin_app_lib::sql
