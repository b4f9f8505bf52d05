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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "tavrin/assets/commands.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/grade/grade.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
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
    o.paths = *shell::Paths::from_environment();  // HOME is set just above
    fs::create_directories(o.paths.app_data);
    db = o.paths.app_data / "data.db";
    library = o.paths.documents / "Tavrin" / "library" / "DaVinci Resolve eXchange";
    auto pool = sql::run_migrations(db);
    if (!pool) std::abort();
    auto seeded = pool->transaction([&](sql::Connection& c) -> common::Expected<void, sql::SqlError> {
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
    app->manage(std::make_shared<sql::Pool>(std::move(*pool)));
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


// The command's own path: the rows written as the answer's text and handed on in pieces, as a channel
// takes them.
void BM_AssetsList_InProcess(benchmark::State& s) {
  for (auto _ : s) {
    std::size_t bytes = 0, assets = 0;
    shell::AnswerWriter out([&](std::string_view piece, bool) {
      bytes += piece.size();
      for (auto at = piece.find("\"assetType\""); at != std::string_view::npos; at = piece.find("\"assetType\"", at + 1)) ++assets;
      return true;
    });
    if (!assets::write_assets_list(*world().app, out) || !out.finish() || assets != 10000) std::abort();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_AssetsList_InProcess)->Unit(benchmark::kMillisecond);

void BM_AssetsList_TavrinInvoke(benchmark::State& s) {
  const std::string cmd = world().env + test_support::shell_quote(TAVRIN_BIN) + " invoke assets_list";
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
  const std::string cmd = world().env + test_support::shell_quote(TAVRIN_BIN) + " invoke list_grade_library";
  for (auto _ : s) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_GradeLibrary_TavrinInvoke)->Unit(benchmark::kMillisecond);

void BM_GradeLibrary_Find(benchmark::State& s) {
  const std::string cmd = "find " + test_support::shell_quote(world().library.string()) + " -iname '*.drx'";
  for (auto _ : s) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_GradeLibrary_Find)->Unit(benchmark::kMillisecond);

// ---- Peak memory of the list of 100,000 assets, as a user runs it

// Peak resident memory in kilobytes of a command line, as /usr/bin/time -v reports it (its largest
// process); -1 when the command fails.
long time_peak_kb(const std::string& command) {
  auto r = test_support::run_shell("/usr/bin/time -v sh -c " + test_support::shell_quote(command + " >/dev/null") + " 2>&1");
  const auto at = r.out.find("Maximum resident set size (kbytes): ");
  if (r.status != 0 || at == std::string::npos) return -1;
  return std::atol(r.out.c_str() + at + 36);
}

// A home of its own holding `assets` assets, each with a look and a cover image.
struct BigLibrary {
  fs::path home;
  std::string env;
  fs::path db;

  explicit BigLibrary(int assets) {
    home = fs::temp_directory_path() / ("tavrin-bench-assets-" + std::to_string(assets) + "-" + std::to_string(::getpid()));
    env = test_support::isolated_env(home);
    // The first call makes the database.
    if (test_support::run_shell(env + test_support::shell_quote(TAVRIN_BIN) + " invoke assets_list >/dev/null").status != 0) std::abort();
    db = home / ".local/share/app.tavrin.desktop/data.db";
    const std::string n = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(assets - 1) + ") ";
    const std::string sql =
        n + "INSERT INTO assets (key, name, type, description, tags, created_at, updated_at) SELECT 'asset-' || i, "
            "'Asset ' || i || ' 资产', 'prop', 'a description of asset ' || i, '[\"t\",\"u\"]', i, i FROM n; " +
        n + "INSERT INTO asset_looks (key, asset_key, name, created_at, updated_at) SELECT 'look-' || i, 'asset-' || i, 'L', 0, 0 FROM n; " +
        n + "INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) SELECT 'img-' || i, 'asset-' || i, "
            "'look-' || i, 'png', 0, 0 FROM n;";
    if (!test_support::sqlite3(db, sql).empty()) std::abort();
  }
  ~BigLibrary() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  std::string invoke(const std::string& program) const { return env + test_support::shell_quote(program) + " invoke assets_list"; }

  // A running instance of `program` in this home, until the end of the scope.
  struct Instance {
    const BigLibrary& lib;
    std::string program;
    FILE* out = nullptr;
    pid_t pid = -1;
    Instance(const BigLibrary& l, std::string p) : lib(l), program(std::move(p)) {
      out = ::popen(
          (lib.env + "sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(program) + " run") + " 2>&1").c_str(),
          "r");
      char line[1024];
      if (out && std::fgets(line, sizeof line, out)) pid = std::atoi(line);
      while (out && std::fgets(line, sizeof line, out))
        if (std::string(line).find("http://127.0.0.1:") != std::string::npos) return;
      std::abort();
    }
    // The instance's own peak resident memory so far, in kilobytes.
    long peak_kb() const {
      const std::string status = test_support::read_file("/proc/" + std::to_string(pid) + "/status");
      const auto at = status.find("VmHWM:");
      return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
    }
    ~Instance() {
      (void)test_support::run_shell(lib.env + test_support::shell_quote(program) + " invoke force_exit '{}' >/dev/null 2>&1");
      if (out) ::pclose(out);
    }
  };
};

struct Peaks {
  long alone = -1, client = -1, instance_before = -1, instance_after = -1;
};

Peaks peaks_of(const BigLibrary& lib, const std::string& program) {
  Peaks p;
  // The first run reads the database into the page cache; the second is measured.
  (void)time_peak_kb(lib.invoke(program));
  p.alone = time_peak_kb(lib.invoke(program));
  BigLibrary::Instance instance(lib, program);
  p.instance_before = instance.peak_kb();
  p.client = time_peak_kb(lib.invoke(program));
  p.instance_after = instance.peak_kb();
  return p;
}

// The list of 10,000 and of 100,000 assets: `tavrin invoke assets_list` in a process of its own and sent to a
// running instance (the client's peak, and the instance's own peak before and after), beside
// `sqlite3 -json` of the same statement on the same table. The memory of a listing stays flat in the
// number of rows: the 100,000-row figure is at most a few MB above the 10,000-row one.
int report_peak_memory() {
  const BigLibrary small(10000), big(100000);
  const std::string sqlite = "sqlite3 -json " + test_support::shell_quote(big.db.string()) + " " + test_support::shell_quote(std::string(kAssetSql));
  const std::string answer_bytes = test_support::run_shell(big.invoke(TAVRIN_BIN) + " | wc -c").out;
  const long sqlite_kb = time_peak_kb(sqlite);
  std::printf("\nassets_list of 100,000 assets (an answer of %ld bytes), peak resident memory:\n", std::atol(answer_bytes.c_str()));
  std::printf("  sqlite3 -json, the same statement                     %7.1f MB\n", sqlite_kb / 1024.0);
  auto mb = [](long kb) {
    char out[32];
    if (kb < 0) std::snprintf(out, sizeof out, "%10s", "failed");
    else std::snprintf(out, sizeof out, "%7.1f MB", kb / 1024.0);
    return std::string(out);
  };
  auto over = [&](long kb) { return kb < 0 ? 0.0 : static_cast<double>(kb) / static_cast<double>(sqlite_kb); };
  // What 90,000 more rows add, alone and to an instance; none when a run failed.
  auto row = [&](const char* build, const std::string& program) -> std::optional<std::pair<long, long>> {
    const Peaks s = peaks_of(small, program), b = peaks_of(big, program);
    std::printf("  %-6s tavrin invoke, no instance      10k %s  100k %s  (100k, ours / sqlite3 %.2f)\n", build, mb(s.alone).c_str(),
                mb(b.alone).c_str(), over(b.alone));
    std::printf("  %-6s tavrin invoke, to an instance   10k %s  100k %s  (100k, ours / sqlite3 %.2f)\n", build, mb(s.client).c_str(),
                mb(b.client).c_str(), over(b.client));
    std::printf("  %-6s the instance's own peak, 100k: %s before the call, %s after\n", build, mb(b.instance_before).c_str(),
                mb(b.instance_after).c_str());
    if (s.alone < 0 || b.alone < 0 || s.client < 0 || b.client < 0) return std::nullopt;
    return std::pair{b.alone - s.alone, b.client - s.client};
  };
  if (const char* other = std::getenv("TAVRIN_BENCH_BIN"); other && *other) (void)row("before", other);
  const auto growth = row("this", TAVRIN_BIN);
  // Flat: what 90,000 more rows add stays within the database's own page cache and a piece of the answer.
  constexpr long kFlatKb = 6 * 1024;
  const bool flat = growth && growth->first <= kFlatKb && growth->second <= kFlatKb;
  if (growth)
    std::printf("  growth from 10k to 100k rows: %.1f MB alone, %.1f MB to an instance: %s (bound %.0f MB)\n", growth->first / 1024.0,
                growth->second / 1024.0, flat ? "flat" : "NOT FLAT", kFlatKb / 1024.0);
  else
    std::printf("  a listing failed: NOT FLAT\n");
  return flat ? 0 : 1;
}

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
  const int memory = report_peak_memory();
  benchmark::Shutdown();
  return memory;
}
