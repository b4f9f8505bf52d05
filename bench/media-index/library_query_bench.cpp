// The library's browsing queries over seeded libraries of 100,000 and 1,000,000 rows: a page with
// its count, the facet counts (of the whole library and of the mounted volumes only, as a page shows
// them once a card is unplugged), the statistics and a probe of 10,000 paths, each through our query
// module and, beside it, the same SQL (binds written in as literals) run by the `sqlite3` shell with
// `.timer on`. The shell's figure is the sum of its "Run Time: real" lines, so the start of the
// process is left out; the whole command's wall time is its `process_ms` counter.
//
// The libraries are made once per build folder under bench-data/media-index (a migrated database
// filled by the same seed script the tests use). After the run, main() prints the ratios and the
// query plan of the probe's statement.
// The probe does more than its shell peer: for each path found it also stats the file (has its size
// or date changed since indexing), looks for its thumbnail in the cache and derives its availability
// from the mounted volumes, which it lists once per 500 paths; the shell runs only the SELECTs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <bench_support/report.hpp>
#include <tavrin/sql/recovery.hpp>
#include <test_support/support.hpp>

#include "media_index/models.hpp"
#include "media_index/query.hpp"
#include "media_index/volume_info.hpp"

namespace fs = std::filesystem;
using namespace media_index;
using test_support::shell_quote;

namespace {

constexpr int kProbePaths = 10000;
const volume_info::MountedVolume kBoot{std::nullopt, "", "/", "/", volume_info::VolumeKind::Internal};


// The library of `rows` seeded rows, made on first use (in a folder beside, then renamed into place).
fs::path library(int rows) {
  const fs::path base = fs::path(BENCH_DATA) / "media-index";
  const fs::path dir = base / ("library-" + std::to_string(rows));
  if (fs::exists(dir / "data.db")) return dir / "data.db";
  const fs::path staged = base / (".staged-" + std::to_string(rows));
  fs::remove_all(staged);
  fs::create_directories(staged);
  {
    auto pool = tavrin_app_lib::sql::run_migrations(staged / "data.db");
    if (!pool) std::abort();
  }
  bench_support::run_or_abort("sed 's/ROWS/" + std::to_string(rows) + "/' " + shell_quote(MI_SEED_SQL) + " | sqlite3 " +
                              shell_quote(staged / "data.db"));
  bench_support::run_or_abort("sqlite3 " + shell_quote(staged / "data.db") + " 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null");
  fs::rename(staged, dir);
  return dir / "data.db";
}

// The filter a user browses with: one codec, the third page of 50, newest first.
models::MediaAssetFilter browse_filter() {
  models::MediaAssetFilter f;
  f.video_codec = std::vector<std::string>{"H.264 High"};
  f.page = 3;
  f.page_size = 50;
  return f;
}

// The statement's text with each "?" replaced by its bound value as an SQL literal.
std::string inline_binds(const std::string& sql, const std::vector<query::Bind>& binds) {
  std::string out;
  std::size_t next = 0;
  for (char c : sql) {
    if (c != '?' || next >= binds.size()) {
      out += c;
      continue;
    }
    const auto& b = binds[next++];
    if (const auto* s = std::get_if<std::string>(&b)) {
      out += '\'';
      for (char ch : *s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
      out += '\'';
    } else {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(b));
      out += buf;
    }
  }
  return out;
}

std::string where_sql(const models::MediaAssetFilter& f, std::optional<query::Facet> exclude = std::nullopt) {
  auto w = query::Where::build_with(f, exclude, {kBoot});
  return inline_binds(w.sql, w.binds);
}

std::string page_sql() {
  const auto f = browse_filter();
  auto [limit, offset] = query::page_window(f);
  const std::string w = where_sql(f);
  return "SELECT " + models::select_columns(f.fields) + " FROM media_assets WHERE " + w + " ORDER BY " +
         query::sort_expression(f.sort_by) + " DESC LIMIT " + std::to_string(limit) + " OFFSET " +
         std::to_string(offset) + ";\nSELECT COUNT(*) FROM media_assets WHERE " + w + ";\n";
}

// The filter of a library page after a removable volume is unplugged: the same codec, the mounted
// volumes' rows only.
models::MediaAssetFilter mounted_filter() {
  auto f = browse_filter();
  f.mounted_only = true;
  return f;
}

std::string facets_sql(const models::MediaAssetFilter& f) {
  std::string out;
  const std::pair<std::string, query::Facet> text[] = {{query::kCodecLabel, query::Facet::VideoCodec},
                                                       {"camera_manufacturer", query::Facet::CameraManufacturer},
                                                       {"camera_model", query::Facet::CameraModel},
                                                       {"resolution_label", query::Facet::ResolutionLabel}};
  for (const auto& [c, facet] : text)
    out += "SELECT " + c + ", COUNT(*) FROM media_assets WHERE " + where_sql(f, facet) + " AND " + c +
           " IS NOT NULL GROUP BY " + c + " ORDER BY COUNT(*) DESC, " + c + " ASC;\n";
  out += "SELECT frame_rate, COUNT(*) FROM media_assets WHERE " + where_sql(f, query::Facet::FrameRate) +
         " AND frame_rate IS NOT NULL GROUP BY frame_rate ORDER BY COUNT(*) DESC, frame_rate ASC;\n";
  return out;
}

std::string statistics_sql() {
  std::string out = "SELECT COUNT(*), COALESCE(SUM(file_size), 0) FROM media_assets WHERE 1=1;\n";
  for (const std::string c : {"resolution_label", query::kCodecLabel, "camera_manufacturer"})
    out += "SELECT COALESCE(" + c + ", 'Unknown'), COUNT(*) FROM media_assets WHERE 1=1 GROUP BY " + c +
           " ORDER BY COUNT(*) DESC LIMIT 20;\n";
  out += "SELECT frame_rate, COUNT(*) FROM media_assets WHERE 1=1 GROUP BY frame_rate ORDER BY COUNT(*) DESC LIMIT 20;\n";
  return out;
}

// 10,000 paths spread over the library; one in seven names a card clip by an absolute path no row
// has, so the probe meets misses as well as hits.
std::vector<std::string> probe_paths_of(int rows) {
  std::vector<std::string> out;
  const int step = rows / kProbePaths;
  for (int k = 0; k < kProbePaths; ++k) {
    const int i = 1 + k * step;
    char buf[64];
    std::snprintf(buf, sizeof buf, "/footage/day%d/c%06d.mov", i % 30, i);
    out.emplace_back(buf);
  }
  return out;
}

// The probe's statements as the query module makes them: one per 500 paths.
std::vector<std::string> probe_statements(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < paths.size(); start += 500) {
    std::string sql = "SELECT " + models::select_columns(std::nullopt) + " FROM media_assets WHERE (";
    for (std::size_t i = start; i < std::min(paths.size(), start + 500); ++i) {
      auto [key, path] = volume_info::split_for_storage(paths[i], {kBoot});
      if (i > start) sql += " OR ";
      sql += inline_binds("(volume_key = ? AND file_path = ?)", {query::Bind(key), query::Bind(path)});
    }
    out.push_back(sql + ");\n");
  }
  return out;
}

std::string probe_sql(int rows) {
  std::string out;
  for (const auto& s : probe_statements(probe_paths_of(rows))) out += s;
  return out;
}

// Runs the script through `sqlite3` with `.timer on`; the sum of its "Run Time: real" lines.
double shell_seconds(const fs::path& db, const fs::path& script, double& process_seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = test_support::run_shell("sqlite3 -cmd '.timer on' " + shell_quote(db) + " < " + shell_quote(script));
  process_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.status != 0) std::abort();
  double total = 0;
  std::istringstream in(r.out);
  std::string line;
  int lines = 0;
  while (std::getline(in, line))
    if (line.rfind("Run Time: real ", 0) == 0) {
      total += std::strtod(line.c_str() + 15, nullptr);
      ++lines;
    }
  if (lines == 0) std::abort();
  return total;
}

enum class Query { Page, Facets, FacetsMounted, Statistics, Probe };

std::string script_text(Query which, int rows) {
  switch (which) {
    case Query::Page: return page_sql();
    case Query::Facets: return facets_sql(browse_filter());
    case Query::FacetsMounted: return facets_sql(mounted_filter());
    case Query::Statistics: return statistics_sql();
    case Query::Probe: return probe_sql(rows);
  }
  return {};
}

void BM_Ours(benchmark::State& state, Query which) {
  const int rows = static_cast<int>(state.range(0));
  const fs::path db = library(rows);
  auto pool = tavrin_app_lib::sql::run_migrations(db);
  if (!pool) std::abort();
  test_support::TempDir thumbs{"mi-bench-thumbs"};
  const auto filter = browse_filter();
  const auto mounted = mounted_filter();
  const auto paths = probe_paths_of(rows);
  for (auto _ : state) {
    bool ok = true;
    switch (which) {
      case Query::Page: {
        auto r = query::query_media_assets(*pool, filter);
        ok = r && !r->assets.empty();
        break;
      }
      case Query::Facets: ok = query::get_facets(*pool, filter).has_value(); break;
      case Query::FacetsMounted: ok = query::get_facets(*pool, mounted).has_value(); break;
      case Query::Statistics: ok = query::get_statistics(*pool, std::nullopt).has_value(); break;
      case Query::Probe: {
        auto r = query::probe_paths(*pool, thumbs.path(), paths, std::nullopt);
        ok = r && r->size() == paths.size();
        break;
      }
    }
    if (!ok) {
      state.SkipWithError("query failed");
      return;
    }
  }
}

void BM_Sqlite3(benchmark::State& state, Query which) {
  const int rows = static_cast<int>(state.range(0));
  const fs::path db = library(rows);
  test_support::TempDir dir{"mi-bench-sql"};
  const fs::path script = dir.path() / "queries.sql";
  test_support::write_file(script, script_text(which, rows));
  double process = 0;
  for (auto _ : state) {
    double p = 0;
    state.SetIterationTime(shell_seconds(db, script, p));
    process += p;
  }
  state.counters["process_ms"] = benchmark::Counter(process * 1000, benchmark::Counter::kAvgIterations);
}

// The probe's first statement under EXPLAIN QUERY PLAN, as the shell prints it.
std::string probe_plan(int rows) {
  test_support::TempDir dir{"mi-bench-plan"};
  const fs::path script = dir.path() / "plan.sql";
  test_support::write_file(script, "EXPLAIN QUERY PLAN " + probe_statements(probe_paths_of(rows)).front());
  return test_support::run_shell("sqlite3 " + shell_quote(library(rows)) + " < " + shell_quote(script)).out;
}

}  // namespace

// The facets as the user runs them: `tavrin invoke media_library_get_facets` over the same library
// (its data folder is linked to the library's), beside the shell running the five grouped counts as
// one process, and `tavrin invoke db_get_migration_info`, which opens the library without using it.
// TAVRIN_BENCH_BIN names another build of the program to run in the same way.
fs::path home_of(int rows) {
  const fs::path home = fs::path(BENCH_DATA) / "media-index" / ("home-" + std::to_string(rows));
  const fs::path data = home / ".local" / "share" / "app.tavrin.desktop";
  if (!fs::exists(data)) {
    fs::create_directories(data.parent_path());
    fs::create_symlink(library(rows).parent_path(), data);
  }
  return home;
}

std::string facets_arg() {
  const auto f = browse_filter();
  return "'{\"filter\":{\"videoCodec\":[\"" + f.video_codec->front() + "\"]}}'";
}

void BM_InvokeFacets(benchmark::State& state, std::string program) {
  const int rows = static_cast<int>(state.range(0));
  const std::string cmd = test_support::isolated_env(home_of(rows)) + shell_quote(program) +
                          " invoke media_library_get_facets " + facets_arg() + " >/dev/null";
  for (auto _ : state) bench_support::run_or_abort(cmd);
}

// What opening the library costs a command that does not use it: `tavrin invoke db_get_migration_info`,
// which opens and migrates data.db and reads its ledger.
void BM_InvokeMigrationInfo(benchmark::State& state, std::string program) {
  const int rows = static_cast<int>(state.range(0));
  const std::string cmd =
      test_support::isolated_env(home_of(rows)) + shell_quote(program) + " invoke db_get_migration_info >/dev/null";
  for (auto _ : state) bench_support::run_or_abort(cmd);
}

void BM_Sqlite3ProcessFacets(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  test_support::TempDir dir{"mi-bench-sql"};
  const fs::path script = dir.path() / "facets.sql";
  test_support::write_file(script, facets_sql(browse_filter()));
  const std::string cmd = "sqlite3 " + shell_quote(library(rows)) + " < " + shell_quote(script) + " >/dev/null";
  for (auto _ : state) bench_support::run_or_abort(cmd);
}

// What the facet cells cost the writes: seeding `rows` rows into a freshly migrated database (its
// triggers count every row into the cells), against the same seed with the triggers dropped first. The
// time is the sqlite3 shell's whole run of the seed script.
void BM_SeedRows(benchmark::State& state, bool cells) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    test_support::TempDir dir{"mi-bench-seed"};
    const fs::path db = dir.path() / "data.db";
    {
      auto pool = tavrin_app_lib::sql::run_migrations(db);
      if (!pool) std::abort();
    }
    if (!cells)
      bench_support::run_or_abort("sqlite3 " + shell_quote(db) +
                                  " 'DROP TRIGGER media_asset_facet_cells_insert; DROP TRIGGER "
                                  "media_asset_facet_cells_update; DROP TRIGGER media_asset_facet_cells_delete;'");
    const std::string cmd = "sed 's/ROWS/" + std::to_string(rows) + "/' " + shell_quote(MI_SEED_SQL) + " | sqlite3 " + shell_quote(db);
    const auto start = std::chrono::steady_clock::now();
    bench_support::run_or_abort(cmd);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// The sizes: 100,000 rows by default; TAVRIN_BENCH_LIBRARY_ROWS gives others (for example
// "100000,1000000"). A library is seeded once per build folder.
std::vector<int> sizes() {
  std::vector<int> out;
  const char* v = std::getenv("TAVRIN_BENCH_LIBRARY_ROWS");
  std::string text = v && *v ? v : "100000";
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (int n = std::atoi(item.c_str()); n >= kProbePaths) out.push_back(n);
  if (out.empty()) out.push_back(100000);
  return out;
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  volume_info::testing::set_enumerator([] { return std::vector<volume_info::MountedVolume>{kBoot}; });
  volume_info::invalidate_cache();
  const std::pair<const char*, Query> queries[] = {
      {"Page", Query::Page},         {"Facets", Query::Facets},  {"FacetsMounted", Query::FacetsMounted},
      {"Statistics", Query::Statistics}, {"Probe10k", Query::Probe}};
  const auto rows_list = sizes();
  auto with_sizes = [&](benchmark::internal::Benchmark* b) {
    for (int n : rows_list) b->Arg(n);
    return b->Unit(benchmark::kMillisecond);
  };
  for (const auto& [name, which] : queries) {
    with_sizes(benchmark::RegisterBenchmark((std::string("BM_Ours_") + name).c_str(), BM_Ours, which))->UseRealTime();
    with_sizes(benchmark::RegisterBenchmark((std::string("BM_Sqlite3_") + name).c_str(), BM_Sqlite3, which))
        ->UseManualTime();
  }
  with_sizes(benchmark::RegisterBenchmark("BM_TavrinInvoke_Facets", BM_InvokeFacets, std::string(TAVRIN_BIN)))
      ->UseRealTime();
  if (const char* other = std::getenv("TAVRIN_BENCH_BIN"); other && *other)
    with_sizes(benchmark::RegisterBenchmark("BM_OtherBuildInvoke_Facets", BM_InvokeFacets, std::string(other)))
        ->UseRealTime();
  with_sizes(benchmark::RegisterBenchmark("BM_Sqlite3Process_Facets", BM_Sqlite3ProcessFacets))->UseRealTime();
  with_sizes(benchmark::RegisterBenchmark("BM_TavrinInvoke_MigrationInfo", BM_InvokeMigrationInfo, std::string(TAVRIN_BIN)))
      ->UseRealTime();
  if (const char* other = std::getenv("TAVRIN_BENCH_BIN"); other && *other)
    with_sizes(benchmark::RegisterBenchmark("BM_OtherBuildInvoke_MigrationInfo", BM_InvokeMigrationInfo, std::string(other)))
        ->UseRealTime();
  benchmark::RegisterBenchmark("BM_Seed_WithFacetCells", BM_SeedRows, true)
      ->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();
  benchmark::RegisterBenchmark("BM_Seed_WithoutFacetCells", BM_SeedRows, false)
      ->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nmedia_index_library_queries: ours / sqlite3 shell (.timer real)\n");
  for (const auto& [name, which] : queries)
    for (int n : rows_list) {
      const std::string rows = std::to_string(n);
      std::printf("  %-13s %7s rows: %.2f\n", name, rows.c_str(),
                  reporter.ratio(std::string("BM_Ours_") + name + "/" + rows,
                                 std::string("BM_Sqlite3_") + name + "/" + rows));
    }
  for (int n : rows_list) {
    const std::string rows = std::to_string(n);
    std::printf("  %-10s %7s rows: %.2f  (tavrin invoke / sqlite3 process)\n", "Facets", rows.c_str(),
                reporter.ratio("BM_TavrinInvoke_Facets/" + rows, "BM_Sqlite3Process_Facets/" + rows));
  }
  if (const char* other = std::getenv("TAVRIN_BENCH_BIN"); other && *other)
    for (int n : rows_list) {
      const std::string rows = std::to_string(n);
      std::printf("  %-10s %7s rows: %.2f  (db_get_migration_info: this build / TAVRIN_BENCH_BIN)\n", "Open",
                  rows.c_str(),
                  reporter.ratio("BM_TavrinInvoke_MigrationInfo/" + rows, "BM_OtherBuildInvoke_MigrationInfo/" + rows));
    }
  std::printf("  %-10s  100000 rows: %.2f  (seed with the facet cells' triggers / without)\n", "Seed",
              reporter.ratio("BM_Seed_WithFacetCells/100000", "BM_Seed_WithoutFacetCells/100000"));
  std::printf("  (Probe10k: ours also stats each file found, looks up its thumbnail and lists the mounted volumes;\n"
              "   the shell runs only the SELECTs)\n");
  for (int rows : rows_list) {
    const std::string plan = probe_plan(rows);
    // The plan has one branch per OR term: the first lines, then how many branches search the index.
    std::istringstream in(plan);
    std::string line, head;
    int lines = 0, indexed = 0, scans = 0;
    while (std::getline(in, line)) {
      if (lines++ < 4) head += line + "\n";
      if (line.find("USING INDEX idx_media_assets_vol_path") != std::string::npos) ++indexed;
      if (line.find("SCAN") != std::string::npos) ++scans;
    }
    std::printf("\nEXPLAIN QUERY PLAN of one probe statement (500 paths), %d rows (first lines):\n%s  ...\n", rows,
                head.c_str());
    std::printf("branches searching idx_media_assets_vol_path: %d of 500; SCAN lines: %d\n", indexed, scans);
  }
  volume_info::testing::set_enumerator(nullptr);
  benchmark::Shutdown();
  return 0;
}
