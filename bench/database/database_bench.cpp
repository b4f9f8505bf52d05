// Fresh migration against `sqlite3 new.db < schema.sql` (the shell commits each of the 80 statements
// on its own, the migration commits once: BM_Sqlite3ShellSchemaOneTransaction runs the same file
// between BEGIN and COMMIT, the like-for-like figure), and the by-source event-log query over
// 100,000 rows against the same SQL in the sqlite3 shell.
#include "common/result.hpp"
#include "tavrin/database/commands.hpp"
#include "tavrin/sql/recovery.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace db = tavrin_app_lib::database;
namespace sql = tavrin_app_lib::sql;
namespace fs = std::filesystem;

namespace {

fs::path make_dir() {
  std::string tmpl = (fs::temp_directory_path() / "tavrin-db-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_FreshMigration(benchmark::State& state) {
  const auto dir = make_dir();
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) fs::remove(dir / f, ec);
    state.ResumeTiming();
    auto pool = sql::run_migrations(dir / "data.db");
    if (!pool) state.SkipWithError(pool.error().message().c_str());
    else pool->close();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_FreshMigration)->Unit(benchmark::kMillisecond);

// The sqlite3 shell making a fresh database from the schema file: `make_command` gives the shell line
// for the database's path.
template <class MakeCommand>
void run_shell_schema(benchmark::State& state, MakeCommand make_command) {
  const auto dir = make_dir();
  const std::string cmd = make_command((dir / "new.db").string());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dir / "new.db");
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
  fs::remove_all(dir);
}

// Each statement its own transaction, as the shell runs a file.
void BM_Sqlite3ShellSchema(benchmark::State& state) {
  run_shell_schema(state, [](const std::string& db) {
    return "sqlite3 '" + db + "' < '" TAVRIN_SCHEMA_SQL_PATH "'";
  });
}
BENCHMARK(BM_Sqlite3ShellSchema)->Unit(benchmark::kMillisecond);

// The whole file in one transaction, as the migration runs it.
void BM_Sqlite3ShellSchemaOneTransaction(benchmark::State& state) {
  run_shell_schema(state, [](const std::string& db) {
    return "{ echo 'BEGIN;'; cat '" TAVRIN_SCHEMA_SQL_PATH "'; echo 'COMMIT;'; } | sqlite3 -bail '" + db + "'";
  });
}
BENCHMARK(BM_Sqlite3ShellSchemaOneTransaction)->Unit(benchmark::kMillisecond);

constexpr int kRows = 100'000;
constexpr std::int64_t kSourceId = 50'000;

struct EventLogFixture {
  fs::path dir = make_dir();
  std::optional<sql::Pool> pool;
  EventLogFixture() {
    auto p = sql::run_migrations(dir / "data.db");
    if (!p) std::abort();
    pool.emplace(std::move(*p));
    auto filled = pool->transaction([](sql::Connection& tx) -> sql::SqlResult<void> {
      for (int i = 1; i <= kRows; ++i) {
        TAVRIN_TRY_VOID(tx.execute(
            "INSERT INTO event_trigger_log (source_type, source_ids, trigger_condition, action_type, triggered_at) "
            "VALUES ('render', json_array(?1, ?1 + 1, ?1 + 2), 'on_finish', 'webhook', ?1)",
            i));
      }
      return {};
    });
    if (!filled) std::abort();
  }
  ~EventLogFixture() {
    pool->close();
    fs::remove_all(dir);
  }
};

EventLogFixture& fixture() {
  static EventLogFixture f;
  return f;
}

void BM_QueryBySource(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto rows = db::query_event_trigger_logs_by_source(*f.pool, "render", kSourceId);
    if (!rows || rows->size() != 3) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_QueryBySource)->Unit(benchmark::kMillisecond);

void BM_Sqlite3ShellQueryBySource(benchmark::State& state) {
  auto& f = fixture();
  const std::string cmd =
      "sqlite3 '" + (f.dir / "data.db").string() +
      "' \"SELECT id, source_type, source_ids, trigger_condition, action_type, notification_platform, triggered_at, trigger_status, "
      "error_message FROM event_trigger_log WHERE source_type = 'render' AND EXISTS ( SELECT 1 FROM json_each(source_ids) "
      "WHERE value = " + std::to_string(kSourceId) + " ) ORDER BY triggered_at DESC\" > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
}
BENCHMARK(BM_Sqlite3ShellQueryBySource)->Unit(benchmark::kMillisecond);

// The shell's own start and opening of the same database, to subtract from the line above.
void BM_Sqlite3ShellStartOnly(benchmark::State& state) {
  auto& f = fixture();
  const std::string cmd = "sqlite3 '" + (f.dir / "data.db").string() + "' 'SELECT count(*) FROM sqlite_master' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
}
BENCHMARK(BM_Sqlite3ShellStartOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
