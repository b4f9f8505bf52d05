// Rewriting the stored paths of the user data folder, in one transaction.
#include <sqlite3.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <vector>

#include "common/result.hpp"
#include "tavrin/storage/storage_paths.hpp"

namespace tavrin_app_lib::storage_paths {

namespace {

// Table and column names are formatted straight into the SQL, since SQLite cannot bind
// identifiers. They must stay fixed names from the code.
struct PathColumns {
  const char* table;
  std::vector<const char*> columns;
  bool json;  // the columns hold JSON text with paths inside
};

// The order of the entries is tied to the slots array in rewrite_database_paths, which assigns the
// counts by position.
const std::array<PathColumns, 5>& path_columns() {
  static const std::array<PathColumns, 5> tables{{
      {"ai_workflow_run_node_outputs", {"output_data"}, true},
      {"grade_previews", {"drx_path", "before_img", "after_img"}, false},
      {"installed_directories", {"path"}, false},
      {"installed_files", {"path"}, false},
      {"drama_task_outputs", {"output_data"}, true},
  }};
  return tables;
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

struct DbFailure {
  std::string text;
};

common::Expected<Stmt, DbFailure> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(DbFailure{sqlite3_errmsg(db)});
  }
  return Stmt(raw);
}

common::Expected<void, DbFailure> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(DbFailure{sqlite3_errmsg(db)});
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so text need not outlive it. The
// length is passed along, so no terminating zero is needed.
int bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Rewrites one table; returns the number of rows whose value changed.
common::Expected<std::uint64_t, DbFailure> rewrite_table(sqlite3* db, const PathColumns& t, std::string_view old_dir,
                                                      std::string_view new_dir) {
  // Candidate rows: any column containing the folder's text. The exact boundary is checked below.
  std::string select = "SELECT rowid";
  // For grade_previews this builds SELECT rowid, drx_path, before_img, after_img, with one instr
  // test for each column joined by OR. All the tests share the single parameter ?1.
  for (const char* c : t.columns) select += fmt::format(", {}", c);
  select += fmt::format(" FROM {} WHERE ", t.table);
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    select += fmt::format("{}instr({}, ?1) > 0", i ? " OR " : "", t.columns[i]);

  auto query = TAVRIN_TRY(prepare(db, select));
  // In JSON text a quote or backslash of the folder's name is escaped: search for the part before it.
  const auto needle = t.json ? old_dir.substr(0, old_dir.find_first_of("\"\\")) : old_dir;
  // For a folder named /home/a"b the JSON search uses /home/a. That can select too many rows, and
  // rewrite_json_paths then leaves those without a real match unchanged.
  bind_text(query.get(), 1, needle);

  struct Change {
    sqlite3_int64 rowid;
    std::vector<std::optional<std::string>> values;  // nullopt: column unchanged
  };
  // The changes are collected first and written after the query has ended, so that no row is
  // updated while the SELECT is still walking the same table.
  std::vector<Change> changes;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
    Change change{sqlite3_column_int64(query.get(), 0), {}};
    bool any = false;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      // Result column 0 is the rowid, so the path columns start at 1.
      const int col = static_cast<int>(i) + 1;
      std::optional<std::string> rewritten;
      // NULL, numbers and blobs are left as they are. The type is asked before
      // sqlite3_column_text, which may convert the value.
      if (sqlite3_column_type(query.get(), col) == SQLITE_TEXT) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), col));
        // The view points into memory owned by the statement and is good only until the next step.
        // The rewrite functions return strings of their own, so the collected changes do not
        // depend on it.
        const std::string_view value(p, static_cast<std::size_t>(sqlite3_column_bytes(query.get(), col)));
        rewritten = t.json ? rewrite_json_paths(value, old_dir, new_dir) : rewrite_path_value(value, old_dir, new_dir);
      }
      any = any || rewritten.has_value();
      change.values.push_back(std::move(rewritten));
    }
    if (any) changes.push_back(std::move(change));
  }
  if (rc != SQLITE_DONE) return std::unexpected(DbFailure{sqlite3_errmsg(db)});
  query.reset();

  std::string update = fmt::format("UPDATE {} SET ", t.table);
  // A parameter left unbound is NULL, so coalesce(?2, before_img) keeps the current value of a
  // column without a change. One statement therefore serves every combination of changed columns.
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    update += fmt::format("{}{} = coalesce(?{}, {})", i ? ", " : "", t.columns[i], i + 1, t.columns[i]);
  update += fmt::format(" WHERE rowid = ?{}", t.columns.size() + 1);
  auto stmt = TAVRIN_TRY(prepare(db, update));

  for (const auto& change : changes) {
    sqlite3_reset(stmt.get());
    // A reset keeps the old bindings. Without clearing them, a column unchanged in this row would
    // receive the path bound for an earlier row.
    sqlite3_clear_bindings(stmt.get());
    for (std::size_t i = 0; i < change.values.size(); ++i)
      if (change.values[i]) bind_text(stmt.get(), static_cast<int>(i) + 1, *change.values[i]);
    sqlite3_bind_int64(stmt.get(), static_cast<int>(change.values.size()) + 1, change.rowid);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return std::unexpected(DbFailure{sqlite3_errmsg(db)});
  }
  return changes.size();
}

}  // namespace

// Either all tables are rewritten or none. The connection must not be inside a transaction
// already, since BEGIN would fail. IMMEDIATE takes the write lock before the first SELECT, so no
// other connection can change the rows between reading and updating them.
common::Expected<RewriteCounts, std::string> rewrite_database_paths(sqlite3* db, std::string_view old_dir,
                                                                 std::string_view new_dir) {
  if (!db) return std::unexpected(std::string("no database connection"));
  TAVRIN_TRY_VOID_MAP(exec(db, "BEGIN IMMEDIATE"), [&](auto&& e) { return e.text; });

  RewriteCounts counts;
  std::uint64_t* slots[] = {&counts.workflow_outputs, &counts.grade_previews, &counts.installed_dirs,
                            &counts.installed_files, &counts.drama_outputs};
  std::size_t i = 0;
  for (const auto& table : path_columns()) {
    auto n = rewrite_table(db, table, old_dir, new_dir);
    if (!n) {
      // The error text was copied into n when the failure occurred, so the rollback cannot replace
      // it with its own message.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return std::unexpected(n.error().text);
    }
    *slots[i++] = *n;
  }
  if (auto committed = exec(db, "COMMIT"); !committed) {
    std::string text = committed.error().text;
    // A failed COMMIT, for example on a busy database, can leave the transaction open; the
    // rollback keeps the connection usable.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(text);
  }
  return counts;
}

}  // namespace tavrin_app_lib::storage_paths
