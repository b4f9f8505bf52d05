// The size walk of a user data folder of 20,000 files in 200 folders, beside `find` summing the same
// sizes; and the path rewrite of 10,000 stored rows of each path table in one transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tavrin/storage/storage_paths.hpp"

namespace fs = std::filesystem;
namespace sp = tavrin_app_lib::storage_paths;

namespace {

const fs::path& tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("tavrin-bench-tree-" + std::to_string(::getpid()));
    for (int d = 0; d < 200; ++d) {
      const fs::path dir = r / ("d" + std::to_string(d / 20)) / ("e" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << std::string(f, 'x');
    }
    return r;
  }();
  return root;
}

void BM_DirSize(benchmark::State& state) {
  const auto& root = tree();
  for (auto _ : state) benchmark::DoNotOptimize(sp::dir_size_blocking(root));
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_DirSize)->Unit(benchmark::kMillisecond);

void BM_DirSize_FindProgram(benchmark::State& state) {
  const auto& root = tree();
  const std::string command = "find '" + root.string() + "' -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[64];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
    }
    if (pipe) ::pclose(pipe);
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_DirSize_FindProgram)->Unit(benchmark::kMillisecond);

void BM_RewriteRows(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::ifstream in(TAVRIN_SCHEMA_SQL_PATH);
  std::stringstream schema;
  schema << in.rdbuf();
  sqlite3_exec(db, schema.str().c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    const std::string sql =
        "INSERT INTO ai_workflow_run_node_outputs (id, run_id, project_id, node_type, started_at, status, output_data)"
        " VALUES ('w" + n + "', 'r', 'p', 'image', 0, 'done', '{\"images\":[\"/data/A/img/" + n + ".png\"]}');"
        "INSERT INTO grade_previews (id, display_name, drx_path, before_img, after_img, color_settings)"
        " VALUES ('g" + n + "', 'g', '/data/A/g/" + n + ".drx', '/data/A/g/" + n + "b.jpg', '/data/A/g/" + n + "a.jpg', '{}');"
        "INSERT INTO installed_directories (product_id, path, resource_type) VALUES (1, '/data/A/p/" + n + "', 'lut');"
        "INSERT INTO installed_files (product_id, path, resource_type) VALUES (1, '/data/A/p/" + n + ".cube', 'lut');"
        "INSERT INTO drama_task_outputs (id, task_id, attempt, status, output_data, created_at)"
        " VALUES ('d" + n + "', 't', 1, 'done', '{\"video\":\"/data/A/v/" + n + ".mp4\"}', 0);";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  bool forward = true;
  for (auto _ : state) {
    auto counts = forward ? sp::rewrite_database_paths(db, "/data/A", "/data/B") : sp::rewrite_database_paths(db, "/data/B", "/data/A");
    if (!counts || counts->installed_files != 10000) state.SkipWithError("rewrite failed");
    forward = !forward;
  }
  state.SetItemsProcessed(state.iterations() * 50000);
  sqlite3_close(db);
}
BENCHMARK(BM_RewriteRows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(tree(), ec);
  return 0;
}
