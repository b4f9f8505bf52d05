/*
 * Times media pool listing, project listing and preview fetching through the library, and runs
 * sqlite3, psql and find over the same data for comparison. One World, built on first use, holds
 * the temporary folder, the two SQLite libraries, the optional PostgreSQL server and the App. The
 * SQLite listing and the previews share the App's database state, which disk_state() opens, while
 * the PostgreSQL and project list benchmarks each make their own. Set-up comes before the timed
 * loops, and the PostgreSQL pair skips itself when there is no server.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "resolve_library/fixture.hpp"
#include "tavrin/resolve/database_state.hpp"

using namespace tavrin_app_lib;
namespace rl = resolve_library;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kClips = 50'000;
constexpr int kProjects = 2'000;

// The S3 / P3 text with the folder id written in, for the shells.
const char* kShellQuery =
    R"(SELECT "Sm2MpMedia"."Name", "Sm2MpMedia"."Sm2MpMedia_id", "Sm2MpMedia"."FieldsBlob", "BtVideoInfo"."Clip" )"
    R"(FROM "BtVideoInfo" INNER JOIN "Sm2MpMedia" ON "BtVideoInfo"."Sm2MpMedia_id" = "Sm2MpMedia"."Sm2MpMedia_id" )"
    R"(WHERE "Sm2MpMedia"."Sm2MpFolder_id" = '55555555-5555-4555-8555-555555555555' ORDER BY "Sm2MpMedia"."Name")";

// The order of the members matters: guest and many are computed from dir, and destruction runs in
// reverse, so the App goes first, then the PostgreSQL handle, and the folder last.
struct World {
  rl::TempDir dir;
  fs::path guest = dir.path / "lib" / "Resolve Projects" / "Users" / "guest";
  fs::path many = dir.path / "many" / "Resolve Projects" / "Users" / "guest";
  std::unique_ptr<rl::PgServer> pg;
  std::unique_ptr<shell::App> app;

  World() {
    auto db = guest / "Projects" / "Demo" / "Project.db";
    rl::make_project_db(db);
    {
      auto w = rl::sqlite_writer(db);
      // One transaction holds all the inserts; without it SQLite would commit each statement on
      // its own. The enclosing block ends the writer's life before the set-up goes on.
      w->exec("BEGIN", {});
      rl::fill_sample_project(*w, dir.path, {rl::jpeg("red"), rl::jpeg("blue"), rl::jpeg("green")});
      rl::add_many_clips(*w, kClips);
      w->exec("COMMIT", {});
    }
    // 2,000 project folders with their summary.
    rl::make_metadata_db(many / "ProjectMetadataCache" / "Metadata.db");
    auto w = rl::sqlite_writer(many / "ProjectMetadataCache" / "Metadata.db");
    w->exec("BEGIN", {});
    for (int i = 0; i < kProjects; ++i) {
      std::string name = "Project " + std::to_string(i);
      fs::create_directories(many / "Projects" / name);
      // The unnamed stream creates an empty Project.db and closes it at once. These projects have
      // only a folder, that empty file and their row in Metadata.db.
      std::ofstream(many / "Projects" / name / "Project.db");
      using V = rl::Value;
      w->exec("INSERT INTO project_metadata VALUES (?, ?, ?, ?, ?, ?, ?)",
              {V::t(name), V::null(), V::t("2024-01-01T10:00:00"), V::n(1920), V::n(1080), V::null(), V::n(1)});
    }
    w->exec("COMMIT", {});

    pg = rl::PgServer::start();
    if (pg && pg->port() && pg->load_schema()) {
      auto pw = pg->writer();
      pw->exec("BEGIN", {});
      // No images are passed here, as the preview benchmarks read only the SQLite project.
      rl::fill_sample_project(*pw, dir.path, {});
      rl::add_many_clips(*pw, kClips);
      pw->exec("COMMIT", {});
      ::setenv("PGPORT", std::to_string(pg->port()).c_str(), 1);
      ::setenv("PGPASSWORD", pg->password().c_str(), 1);
    }
    shell::App::Options o;
    o.paths.cache = dir.path / "cache";
    app = std::make_unique<shell::App>(o);
    resolve::manage_resolve_states(*app);
  }
  // Opens the Demo project on the first call and returns the same state afterwards. The pool is
  // the sign that it is open, so a call that finds none tries again.
  ResolveDatabaseState& disk_state() {
    auto& s = *app->state<ResolveDatabaseState>();
    if (!s.sqlite_pool) {
      s.library = resolve_client::database::DbStr(guest);
      resolve::active_project(s, "Demo", {});
    }
    return s;
  }
};

World& world() {
  static World w;
  return w;
}

const auto kRoot = *common::Uuid::parse(rl::ids::kRoot);

void BM_ListMediaPool_Sqlite(benchmark::State& st) {
  auto& s = world().disk_state();
  for (auto _ : st) {
    auto r = resolve::list_media_pool(*world().app, s, std::nullopt, kRoot);
    // A lower bound, because the sample project was filled into the same database before the
    // kClips extra clips.
    if (!r || r->media.size() < kClips) st.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ListMediaPool_Sqlite)->Unit(benchmark::kMillisecond);

void BM_ListMediaPool_Sqlite3Shell(benchmark::State& st) {
  // Each pass starts a sqlite3 process that opens the database anew, whereas the library's
  // benchmark reuses the state opened before its loop.
  auto db = world().guest / "Projects" / "Demo" / "Project.db";
  std::string cmd = "sqlite3 -readonly " + rl::quote(db.string()) + " " + rl::quote(kShellQuery) + " > /dev/null";
  for (auto _ : st)
    if (rl::run(cmd) != 0) st.SkipWithError("sqlite3 failed");
}
BENCHMARK(BM_ListMediaPool_Sqlite3Shell)->Unit(benchmark::kMillisecond);

void BM_ListMediaPool_Postgres(benchmark::State& st) {
  auto& w = world();
  if (!w.pg || !w.pg->port()) return st.SkipWithError("no PostgreSQL");
  ResolveDatabaseState s;
  resolve_client::database::PgTarget t{"127.0.0.1", w.pg->user(), w.pg->password(), w.pg->database()};
  s.library = resolve_client::database::DbStr(t);
  // The pool is made once, outside the timed loop, and closed after it.
  s.pg_pool = resolve_client::database::PgPool::connect(t).value();
  for (auto _ : st) {
    auto r = resolve::list_media_pool(*w.app, s, std::nullopt, kRoot);
    if (!r || r->media.size() < kClips) st.SkipWithError("listing failed");
  }
  s.pg_pool->close();
}
BENCHMARK(BM_ListMediaPool_Postgres)->Unit(benchmark::kMillisecond);

void BM_ListMediaPool_Psql(benchmark::State& st) {
  auto& w = world();
  if (!w.pg || !w.pg->port()) return st.SkipWithError("no PostgreSQL");
  // The port and password are not on the command line: psql takes them from PGPORT and PGPASSWORD,
  // which World's constructor sets.
  std::string cmd = "psql -h 127.0.0.1 -U " + rl::quote(w.pg->user()) + " -d " + rl::quote(w.pg->database()) +
                    " -At -c " + rl::quote(kShellQuery) + " > /dev/null";
  for (auto _ : st)
    if (rl::run(cmd) != 0) st.SkipWithError("psql failed");
}
BENCHMARK(BM_ListMediaPool_Psql)->Unit(benchmark::kMillisecond);

void BM_ListProjects_2000(benchmark::State& st) {
  ResolveDatabaseState s;
  s.library = resolve_client::database::DbStr(world().many);
  for (auto _ : st) {
    auto r = resolve::list_projects(s, {});
    // The count must match exactly, since World creates one folder and one metadata row for each
    // of the kProjects projects.
    if (!r || r->size() != kProjects) st.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ListProjects_2000)->Unit(benchmark::kMillisecond);

void BM_ListProjects_FindAndSqlite3(benchmark::State& st) {
  auto m = world().many;
  // The two depth limits keep find to the direct children of Projects, leaving out Projects
  // itself. With && a failure of either command fails the pass.
  std::string cmd = "find " + rl::quote((m / "Projects").string()) + " -mindepth 1 -maxdepth 1 -type d > /dev/null && " +
                    "sqlite3 -readonly " + rl::quote((m / "ProjectMetadataCache" / "Metadata.db").string()) +
                    " 'SELECT * FROM project_metadata ORDER BY modDateTime DESC' > /dev/null";
  for (auto _ : st)
    if (rl::run(cmd) != 0) st.SkipWithError("find/sqlite3 failed");
}
BENCHMARK(BM_ListProjects_FindAndSqlite3)->Unit(benchmark::kMillisecond);

// level decides what a timed call can reuse from the warm-up call: 1 passes the cache it filled, 2
// passes an empty cache with the same project id, and 3 passes an empty cache and no id.
void previews(benchmark::State& st, int level) {
  auto& w = world();
  auto& s = w.disk_state();
  auto id = common::Uuid::parse(rl::ids::kProject);
  resolve::ProjectPreviewCache cache;
  (void)resolve::get_project_previews(*w.app, s, cache, {}, "Demo", id);  // fills L1 and L2
  for (auto _ : st) {
    // Built in every pass at every level, so its construction weighs on all three alike.
    resolve::ProjectPreviewCache fresh;
    auto& c = level == 1 ? cache : fresh;
    auto r = resolve::get_project_previews(*w.app, s, c, {}, "Demo", level == 3 ? std::nullopt : id);
    // Three previews match the red, blue and green images that World put into the project.
    if (!r || r->size() != 3) st.SkipWithError("previews failed");
  }
}
void BM_Previews_L1(benchmark::State& st) { previews(st, 1); }
void BM_Previews_L2(benchmark::State& st) { previews(st, 2); }
void BM_Previews_L3(benchmark::State& st) { previews(st, 3); }
BENCHMARK(BM_Previews_L1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Previews_L2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Previews_L3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
