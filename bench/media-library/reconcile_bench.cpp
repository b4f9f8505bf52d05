// A reconcile pass over 50,000 indexed files that all exist and are unchanged, against
// `find ROOT -printf '%s %T@\n'` over the same tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/result.hpp"
#include "media_index/indexer.hpp"
#include "media_index/volume.hpp"
#include "media_index/volume_info.hpp"
#include "tavrin/sql/recovery.hpp"
#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kRows = 50000;

// The tree, the database and the volume list live in one temporary folder. Each row is written
// from the status of the file it names, so a reconcile pass should find nothing to change.
struct Library {
  fs::path dir;
  std::unique_ptr<tavrin_app_lib::sql::Pool> pool;
  Library() {
    dir = test_support::new_temp_dir("tavrin-reconcile-bench");
    // The temporary stream closes at the end of the statement, so the list is complete on disk
    // before the variable names it.
    std::ofstream(dir / "volumes.json") << R"([{"capacityBytes":null,"key":"","name":"/","root":"/","kind":"internal"}])";
    ::setenv("TAVRIN_TEST_VOLUMES", (dir / "volumes.json").c_str(), 1);
    auto p = tavrin_app_lib::sql::run_migrations(dir / "data.db");
    if (!p) std::abort();
    pool = std::make_unique<tavrin_app_lib::sql::Pool>(std::move(*p));
    (void)pool->transaction([&](tavrin_app_lib::sql::Connection& tx) -> tavrin_app_lib::sql::SqlResult<int> {
      // All rows go into one transaction; a commit per row would make the setup far slower.
      for (int i = 0; i < kRows; ++i) {
        // A hundred files to a folder: i = 12345 becomes tree/d123/c12345.mov, and 50,000 files
        // fill 500 folders.
        fs::path f = dir / "tree" / ("d" + std::to_string(i / 100)) / ("c" + std::to_string(i) + ".mov");
        fs::create_directories(f.parent_path());
        std::ofstream(f) << i;
        // Read only after the file is written and closed, so the size and time stored are the
        // final ones.
        auto st = media_index::indexer::file_status(f);
        if (!st) std::abort();
        TAVRIN_TRY_VOID(tx.execute(
            "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, "
            "volume_key, parser_version, indexed_at) VALUES (printf('%064x', ?1), ?2, 'c.mov', 'mov', ?3, ?4, '', ?5, 1)",
            static_cast<std::int64_t>(i), f.string(), static_cast<std::int64_t>(st->size), st->mtime,
            std::string(media_index::indexer::PARSER_VERSION)));
      }
      return 0;
    });
  }
  ~Library() {
    // The error_code form does not throw on a file system error, which would end the program if it
    // left a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, which both benchmarks make before their timed loop, and destroyed at
// exit, which removes the folder.
Library& library() {
  static Library l;
  return l;
}

void BM_Reconcile50k(benchmark::State& state) {
  auto& l = library();
  for (auto _ : state) {
    // Both caches are emptied inside the timed loop, so each pass pays for finding the volumes
    // again.
    media_index::volume_info::invalidate_cache();
    media_index::volume::invalidate_cache();
    auto r = media_index::indexer::reconcile_library(*l.pool, std::nullopt, l.dir / "thumbs");
    // Any count other than zero means that the rows did not match the files, and the time would be
    // that of another job.
    if (!r || r->first != 0 || r->second != 0) state.SkipWithError("reconcile changed rows");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Reconcile50k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Find50k(benchmark::State& state) {
  auto& l = library();
  // Only `tree` is searched, so the database and volumes.json stay out of the figure. The doubled
  // backslash hands `\n` to find, which expands it itself.
  const std::string cmd = "find '" + (l.dir / "tree").string() + "' -printf '%s %T@\\n' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Find50k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
