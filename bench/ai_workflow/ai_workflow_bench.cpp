// What a user meets when a large workflow opens and when a workflow with many asset images is
// exported, beside the tools they would otherwise use on the same data.
#include <benchmark/benchmark.h>
#include <bench_support/report.hpp>
#include <unistd.h>
#include "common/result.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <cstring>
#include <string>

#include "common/record.hpp"
#include "tavrin/ai_workflow/commands.hpp"
#include "tavrin/ai_workflow/import_export.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/shell/app.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
using namespace tavrin_app_lib;

namespace {

// Builds a throwaway home folder with a database and picture files, then times two jobs on that
// data: loading a large graph and exporting a project with its images. Each job runs as a direct
// call in this process, as a fresh process of the built program, and as a common command-line tool
// (sqlite3 or zip). The cases share one fixture, which main builds before it starts the
// benchmarks, so its cost stays out of the timings. A wrong or failed result aborts the run, so no
// ratio is printed from broken work. The ratios come last, from the times the reporter kept.
constexpr int kNodes = 2000, kEdges = 6000, kImages = 200;
// 2u << 20 is 2,097,152 bytes, so 200 images make 400 MiB of input for an export. It is a multiple
// of 8, which the fill loop relies on to cover the whole buffer in 8-byte steps.
constexpr std::size_t kImageBytes = 2u << 20;

// Owns the data on disk and the app that reads it. The child processes find the same home through
// env, the in-process calls through this process's own environment.
struct World {
  fs::path home, db, images, out;
  std::unique_ptr<shell::App> app;
  std::string env;

  World() {
    home = fs::temp_directory_path() / ("tavrin-bench-workflow-" + std::to_string(::getpid()));
    fs::create_directories(home / "run");
    env = test_support::isolated_env(home);
    // Inherited XDG folders would take precedence over HOME, so they go before the paths are read;
    // otherwise the user's real folders could be used.
    for (auto v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    shell::App::Options o;
    o.paths = *shell::Paths::from_environment();  // HOME is set just above
    fs::create_directories(o.paths.app_data);
    db = o.paths.app_data / "data.db";
    images = o.paths.documents / "Tavrin" / "assets" / "hero" / "images";
    out = home / "out";
    fs::create_directories(images);
    fs::create_directories(out);
    // The tables must exist before the rows go in. This same pool is later handed to the app, so
    // the database is not opened a second time here.
    auto pool = sql::run_migrations(db);
    if (!pool) std::abort();
    auto filled = pool->transaction([&](sql::Connection& c) -> common::Expected<void, sql::SqlError> {
      // Stops at the first failed insert, so a half-filled graph is never measured.
      auto check = [](auto r) { if (!r) std::abort(); };
      check(c.execute("INSERT INTO ai_workflow_projects (id, name, cover_color, created_at, updated_at) VALUES "
                      "('big', 'Big', '#1', 0, 0), ('assets', 'Assets', '#1', 0, 0)"));
      for (int i = 0; i < kNodes; ++i)
        check(c.execute("INSERT INTO ai_workflow_nodes (id, project_id, node_type, position_x, position_y, data, created_at, "
                        "updated_at) VALUES (?1, 'big', 'imageGen', ?2, ?3, ?4, 0, 0)",
                        "n" + std::to_string(i), i * 10.0, i * 5.0,
                        R"({"label":"Node )" + std::to_string(i) + R"(","prompt":"a fairly long prompt text for the model","mode":"t2i"})"));
      // Edges repeat with a period of 2000: edge 2500 runs from n500 to n1501, as edge 500 does,
      // on the same port. Only the id and sort_order differ, the latter by integer division: 500 /
      // 2000 + 1 = 1 and 2500 / 2000 + 1 = 2. A target thus has three edges on one port, which
      // gives ordering by sort_order something to do.
      for (int i = 0; i < kEdges; ++i)
        check(c.execute("INSERT INTO ai_workflow_edges (id, project_id, source_node_id, source_port, target_node_id, target_port, "
                        "sort_order) VALUES (?1, 'big', ?2, 'out', ?3, ?4, ?5)",
                        "e" + std::to_string(i), "n" + std::to_string(i % kNodes), "n" + std::to_string((i * 7 + 1) % kNodes),
                        i % 2 ? "image" : "text", static_cast<double>(i / kNodes + 1)));
      // The export case needs this chain: the node's assetKey names the asset, and the image rows
      // name the files written below, key plus extension, such as img0.png.
      check(c.execute("INSERT INTO ai_workflow_nodes (id, project_id, node_type, position_x, position_y, data, created_at, "
                      "updated_at) VALUES ('ref', 'assets', 'assetRef', 0, 0, '{\"assetKey\":\"hero\"}', 0, 0)"));
      check(c.execute("INSERT INTO assets (key, name, type, created_at, updated_at) VALUES ('hero', 'Hero', 'character', 0, 0)"));
      check(c.execute("INSERT INTO asset_looks (key, asset_key, name, created_at, updated_at) VALUES ('l', 'hero', 'L', 0, 0)"));
      for (int i = 0; i < kImages; ++i)
        check(c.execute("INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) "
                        "VALUES (?1, 'hero', 'l', 'png', ?2, 0)", "img" + std::to_string(i), i));
      return {};
    });
    // The inserts abort by themselves, so this catches a failure of the transaction itself, such
    // as its commit.
    if (!filled) std::abort();
    // Picture bytes do not compress: random bytes stand for them.
    std::mt19937_64 gen(42);
    std::string bytes(kImageBytes, '\0');
    // The generator runs on from one image to the next, so the files differ from each other, while
    // the fixed seed gives the same files on every run.
    for (int i = 0; i < kImages; ++i) {
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        auto v = gen();
        std::memcpy(bytes.data() + k, &v, 8);
      }
      std::FILE* f = std::fopen((images / ("img" + std::to_string(i) + ".png")).c_str(), "wb");
      if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
      std::fclose(f);
    }
    // Moves the options away, so db and images had to be derived from o.paths earlier.
    app = std::make_unique<shell::App>(std::move(o));
    app->manage(std::make_shared<sql::Pool>(std::move(*pool)));
  }
  ~World() {
    // The app is released before its files are deleted. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    app.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

// Built on the first call and destroyed at normal exit; an abort skips the destructor and leaves
// the folder behind.
World& world() {
  static World w;
  return w;
}


using test_support::shell_quote;

void BM_LoadGraph_InProcess(benchmark::State& s) {
  for (auto _ : s) {
    auto g = ai_workflow::load_graph(*world().app, "big");
    // The counts prove that the whole graph came back, not just that the call succeeded.
    if (!g || g->nodes.size() != kNodes || g->edges.size() != kEdges) std::abort();
  }
}
BENCHMARK(BM_LoadGraph_InProcess)->Unit(benchmark::kMillisecond);

void BM_LoadGraph_TavrinInvoke(benchmark::State& s) {
  const std::string cmd = world().env + shell_quote(TAVRIN_BIN) + " invoke ai_workflow_load_graph '{\"projectId\":\"big\"}'";
  for (auto _ : s) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_LoadGraph_TavrinInvoke)->Unit(benchmark::kMillisecond);

void BM_LoadGraph_Sqlite3Shell(benchmark::State& s) {
  // Three statements in one shell run fetch the viewport, the nodes and the ordered edges, so the
  // peer also pays for one process start and for printing JSON.
  const std::string sql =
      "SELECT viewport_x, viewport_y, viewport_zoom FROM ai_workflow_projects WHERE id = 'big'; "
      "SELECT id, project_id, node_type, position_x, position_y, width, height, data FROM ai_workflow_nodes WHERE project_id = 'big'; "
      "SELECT id, project_id, source_node_id, source_port, target_node_id, target_port, sort_order FROM ai_workflow_edges "
      "WHERE project_id = 'big' ORDER BY target_node_id, target_port, sort_order;";
  const std::string cmd = "sqlite3 -json " + shell_quote(world().db) + " " + test_support::shell_quote(sql);
  for (auto _ : s) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_LoadGraph_Sqlite3Shell)->Unit(benchmark::kMillisecond);

void BM_Export_InProcess(benchmark::State& s) {
  const fs::path out = world().out / "in-process.zip";
  for (auto _ : s) {
    auto r = ai_workflow::import_export::export_project(*world().app, "assets", out.string(), true);
    if (!r) std::abort();
  }
}
// A fixed count of three keeps the library from choosing its own number of passes over 400 MiB of
// images.
BENCHMARK(BM_Export_InProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Export_TavrinInvoke(benchmark::State& s) {
  const fs::path out = world().out / "invoke.zip";
  // The path is escaped twice, first as a JSON string and then, with the whole argument, for the
  // shell.
  const std::string cmd = world().env + shell_quote(TAVRIN_BIN) + " invoke ai_workflow_export_project " +
                          test_support::shell_quote("{\"projectId\":\"assets\",\"outputPath\":" + common::to_json_string(out.string()) +
                                                    ",\"includeAssets\":true}");
  for (auto _ : s) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_Export_TavrinInvoke)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Export_Zip(benchmark::State& s) {
  const fs::path out = world().out / "zip.zip";
  // zip updates an archive that already exists, so the old one is removed to make every pass start
  // from nothing. The cd keeps the entry names relative to the image folder.
  const std::string cmd = "cd " + shell_quote(world().images) + " && rm -f " + shell_quote(out) + " && zip -q -6 -r " + shell_quote(out) + " .";
  for (auto _ : s) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_Export_Zip)->Unit(benchmark::kMillisecond)->Iterations(3);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  // TAVRIN_BENCH_BIN: another build of the program, run the same way in the same run (before and after).
  if (const char* other = std::getenv("TAVRIN_BENCH_BIN"); other && *other) {
    const std::string cmd = world().env + test_support::shell_quote(other) + " invoke ai_workflow_load_graph '{\"projectId\":\"big\"}'";
    // Must be registered before the run starts. The command is captured by value because cmd is
    // gone by the time the benchmark runs.
    benchmark::RegisterBenchmark("BM_LoadGraph_OtherBuildInvoke", [cmd](benchmark::State& s) {
      for (auto _ : s) bench_support::run_or_abort(cmd);
    })->Unit(benchmark::kMillisecond);
  }
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) { return reporter.ratio(a, b); };
  std::printf("\nai_workflow_load_graph: in-process / sqlite3 shell = %.2f, tavrin invoke / sqlite3 shell = %.2f\n",
              ratio("BM_LoadGraph_InProcess", "BM_LoadGraph_Sqlite3Shell"),
              ratio("BM_LoadGraph_TavrinInvoke", "BM_LoadGraph_Sqlite3Shell"));
  std::printf("ai_workflow_export_project: in-process / zip -6 -r = %.2f, tavrin invoke / zip -6 -r = %.2f\n",
              ratio("BM_Export_InProcess", "BM_Export_Zip"), ratio("BM_Export_TavrinInvoke", "BM_Export_Zip"));
  benchmark::Shutdown();
  return 0;
}
