// What a user meets when the asset library or the grade library is listed, beside the tools they
// would otherwise use on the same data.
#include <benchmark/benchmark.h>
#include <bench_support/report.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "tavrin/assets/commands.hpp"
#include "tavrin/database/recovery.hpp"
#include "tavrin/grade/grade.hpp"
#include "tavrin/shell/app.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
using namespace tavrin_app_lib;

namespace {

// The statement assets_list runs, its columns named as the answer names its fields.
constexpr std::string_view kAssetSql =
    "SELECT p.key AS key, p.name AS name, p.type AS assetType, p.description AS description, p.tags AS tags, "
    "p.scope AS scope, p.pipeline_project_id AS pipelineProjectId, p.created_at AS createdAt, p.updated_at AS updatedAt, "
    "(SELECT i.key || '.' || i.ext FROM asset_images i WHERE i.asset_key = p.key ORDER BY i.sort_order ASC, "
    "i.created_at ASC LIMIT 1) AS thumbnailPath, EXISTS (SELECT 1 FROM asset_looks l WHERE l.asset_key = p.key AND "
    "l.gen_spec IS NOT NULL) AS hasGenSpec FROM assets p ORDER BY p.updated_at DESC";

struct World {
  fs::path home;
  std::unique_ptr<shell::App> app;
  fs::path db, library;
  std::string env;

  World() {
    home = fs::temp_directory_path() / ("tavrin-bench-assets-" + std::to_string(::getpid()));
    fs::create_directories(home / "run");
    env = test_support::isolated_env(home);
    for (auto v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    shell::App::Options o;
    o.paths = shell::Paths::from_environment();
    fs::create_directories(o.paths.app_data);
    db = o.paths.app_data / "data.db";
    library = o.paths.documents / "Tavrin" / "library" / "DaVinci Resolve eXchange";
    auto pool = database::run_migrations(db);
    if (!pool) std::abort();
    auto seeded = pool->transaction([&](database::Connection& c) -> common::Expected<void, database::SqlError> {
      for (int i = 0; i < 10000; ++i) {
        std::string k = "asset-" + std::to_string(i);
        TAVRIN_TRY_VOID(c.execute("INSERT INTO assets (key, name, type, tags, created_at, updated_at) VALUES (?1, ?2, 'prop', '[\"t\"]', ?3, ?3)",
                                  k, "Asset " + std::to_string(i), i));
        (void)c.execute("INSERT INTO asset_looks (key, asset_key, name, created_at, updated_at) VALUES (?1, ?2, 'L', 0, 0)", "l" + k, k);
        for (int j = 0; j < 2; ++j)
          (void)c.execute("INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) VALUES (?1, ?2, ?3, 'png', ?4, 0)",
                          "i" + std::to_string(j) + k, k, "l" + k, j);
      }
      for (int i = 0; i < 500; ++i)
        (void)c.execute("INSERT INTO grade_previews (id, display_name, drx_path, before_img, after_img, color_settings) "
                        "VALUES (?1, 'g', ?2, '', '', '{}')",
                        "g" + std::to_string(i), (library / ("d" + std::to_string(i % 100)) / ("grade" + std::to_string(i) + ".drx")).string());
      return {};
    });
    if (!seeded) std::abort();
    // 50,000 files in 100 folders, 1,000 of them DRX.
    for (int d = 0; d < 100; ++d) {
      fs::path dir = library / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 500; ++f) {
        std::string name = f < 10 ? "grade" + std::to_string(d * 10 + f) + (f % 2 ? ".DRX" : ".drx") : "still" + std::to_string(f) + ".jpg";
        std::FILE* out = std::fopen((dir / name).c_str(), "w");
        if (out) std::fclose(out);
      }
    }
    app = std::make_unique<shell::App>(std::move(o));
    app->manage(std::make_shared<database::Pool>(std::move(*pool)));
  }
  ~World() {
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

World& world() {
  static World w;
  return w;
}


void BM_AssetsList_InProcess(benchmark::State& s) {
  for (auto _ : s) {
    auto r = assets::assets_list(*world().app);
    if (!r || r->size() != 10000) std::abort();
  }
}
BENCHMARK(BM_AssetsList_InProcess)->Unit(benchmark::kMillisecond);

void BM_AssetsList_TavrinInvoke(benchmark::State& s) {
  const std::string cmd = world().env + TAVRIN_BIN + " invoke assets_list";
  for (auto _ : s) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_AssetsList_TavrinInvoke)->Unit(benchmark::kMillisecond);

// The shell prints the same rows as JSON (-json), one object per asset with the answer's field names, as
// tavrin does. What it does not do: parse each asset's tags into a list, or make the cover's path under
// the library from its file name (so its answer is shorter by that folder's text on each row).
void BM_AssetsList_Sqlite3Shell(benchmark::State& s) {
  const std::string cmd = "sqlite3 -json " + test_support::shell_quote(world().db.string()) + " " +
                          test_support::shell_quote(std::string(kAssetSql));
  for (auto _ : s) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_AssetsList_Sqlite3Shell)->Unit(benchmark::kMillisecond);

void BM_GradeLibrary_InProcess(benchmark::State& s) {
  for (auto _ : s) {
    auto r = grade::list_grade_library(*world().app);
    if (!r || r->size() != 1000) std::abort();
  }
}
BENCHMARK(BM_GradeLibrary_InProcess)->Unit(benchmark::kMillisecond);

void BM_GradeLibrary_TavrinInvoke(benchmark::State& s) {
  const std::string cmd = world().env + TAVRIN_BIN + " invoke list_grade_library";
  for (auto _ : s) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_GradeLibrary_TavrinInvoke)->Unit(benchmark::kMillisecond);

void BM_GradeLibrary_Find(benchmark::State& s) {
  const std::string cmd = "find " + test_support::shell_quote(world().library.string()) + " -iname '*.drx'";
  for (auto _ : s) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_GradeLibrary_Find)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  // TAVRIN_BENCH_BIN: another build of the program, run the same way in the same run (before and after).
  if (const char* other = std::getenv("TAVRIN_BENCH_BIN"); other && *other) {
    const std::string cmd = world().env + test_support::shell_quote(other) + " invoke assets_list";
    benchmark::RegisterBenchmark("BM_AssetsList_OtherBuildInvoke", [cmd](benchmark::State& s) {
      for (auto _ : s) bench_support::run_or_abort(cmd);
    })->Unit(benchmark::kMillisecond);
  }
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) { return reporter.ratio(a, b); };
  std::printf("\nassets_list: in-process / sqlite3 -json = %.2f, tavrin invoke / sqlite3 -json = %.2f\n",
              ratio("BM_AssetsList_InProcess", "BM_AssetsList_Sqlite3Shell"),
              ratio("BM_AssetsList_TavrinInvoke", "BM_AssetsList_Sqlite3Shell"));
  if (const double other = ratio("BM_AssetsList_OtherBuildInvoke", "BM_AssetsList_Sqlite3Shell"); other > 0)
    std::printf("assets_list: other build's invoke / sqlite3 -json = %.2f\n", other);
  std::printf("  (the shell prints the rows as they are stored: no tag lists parsed, no cover paths made)\n");
  std::printf("list_grade_library: in-process / find = %.2f, tavrin invoke / find = %.2f\n",
              ratio("BM_GradeLibrary_InProcess", "BM_GradeLibrary_Find"),
              ratio("BM_GradeLibrary_TavrinInvoke", "BM_GradeLibrary_Find"));
  benchmark::Shutdown();
  return 0;
}
