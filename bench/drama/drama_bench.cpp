// The drama pipeline's two heavy reads and writes, each beside the same statements run by the sqlite3
// shell with `.timer on` on a copy of the same database; the import also as the `tavrin invoke`
// process. The shell's own timer sum is reported as the counter shell_sql_ms; the benchmark's time for
// the shell is the whole process, and a statement the shell fails on is printed.
#include "common/result.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/drama/parse.hpp"
#include "tavrin/drama/store.hpp"
#include "test_support/support.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <unistd.h>

namespace sql = tavrin_app_lib::sql;
namespace drama = tavrin_app_lib::drama;
namespace fs = std::filesystem;
using namespace tavrin_app_lib::drama::types;

namespace {

// Compares the drama store's pipeline read and script import with equivalent SQL fed to the
// sqlite3 shell. Two fixtures, built on first use, each migrate a database in their own temporary
// directory, fill it through the store and write an SQL script that carries the ids of that data.
// The benchmarks then alternate between calling the store and running the script on the same
// database file. The pipeline benchmarks only read, while the import benchmarks replace the
// project's episodes on each run, so a run has to leave the database fit for the next one.
fs::path make_dir() {
  std::string tmpl = (fs::temp_directory_path() / "tavrin-drama-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Unwraps a setup result, or prints the error as JSON and aborts the process, so a fixture is
// never left half filled. For a void result the constexpr branch drops out and nothing is
// returned.
template <class T>
T must(tavrin_app_lib::error::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_json_string().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'. Script text and
// titles go through here before they reach the SQL files.
std::string q(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

// Runs the statements in the shell with `.timer on`; returns the sum of its "real" times in ms.
double run_shell(const fs::path& db, const fs::path& sql_file) {
  // Standard error is merged into the pipe so that messages from the shell reach the loop below. A
  // negative result means that the shell could not be started or exited with a non-zero status.
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + sql_file.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  static const std::regex line("Run Time: real ([0-9.]+)");
  double total = 0;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::cmatch m;
    // The timer reports seconds, so a line with "real 0.012" adds 12 ms. Lines without a timer
    // reading are passed on to stderr.
    if (std::regex_search(buf, m, line)) total += std::stod(m[1].str()) * 1000.0;
    else std::fprintf(stderr, "sqlite3: %s", buf);  // an error the shell met
  }
  // pclose waits for the shell to end and gives its exit status, so the total is returned only
  // after a successful run.
  if (::pclose(p) != 0) return -1;
  return total;
}

// ---------------------------------------------------------------------------------------------
// 100 beats x 10 tasks x 5 outputs

struct PipelineFixture {
  // Has to stay declared before sql_file, whose initialiser uses it.
  fs::path dir = make_dir();
  std::optional<drama::Store> store;
  std::string project_id;
  fs::path sql_file = dir / "pipeline.sql";

  PipelineFixture() {
    auto pool = sql::run_migrations(dir / "data.db");
    if (!pool) std::abort();
    store.emplace(drama::Store{std::move(*pool)});
    auto& s = *store;
    project_id = must(drama::create_project(s, DramaProjectDraft{"bench", "", "9:16", std::nullopt, std::nullopt, "drama"})).id;
    std::ofstream sql(sql_file);
    // Query rows go to /dev/null so that they don't fill the pipe run_shell reads. The timer is
    // switched on last, which leaves the setup lines out of the sum.
    sql << ".output /dev/null\nPRAGMA foreign_keys=ON;\n.timer on\n";
    sql << "SELECT b.id FROM drama_beats b JOIN drama_episodes e ON e.id = b.episode_id WHERE e.project_id = " << q(project_id)
        << " ORDER BY e.sort_order ASC, e.rowid ASC, b.sort_order ASC;\n";
    // Ten episodes of ten beats give 100 beats, 1,000 tasks and 5,000 outputs. The script gets one
    // query for the beat list and five per beat, 501 timed statements in all.
    for (int e = 0; e < 10; ++e) {
      auto episode = must(drama::create_episode(s, project_id, "E", e));
      for (int b = 0; b < 10; ++b) {
        auto beat = must(drama::create_beat(s, DramaBeatDraft{episode.id, "B", "text", static_cast<double>(b)}));
        auto plan = must(drama::create_plan(s, beat.id, "{}"));
        auto shots = must(drama::set_plan_shots(s, plan.id, std::vector<DramaShotDraft>(10, DramaShotDraft{"shot prompt", 3000, 1})));
        std::vector<DramaVideoTaskDraft> drafts;
        // Task t is linked to shot t by id, so the shots have to be stored first and there must be
        // at least as many of them as tasks.
        for (int t = 0; t < 10; ++t) drafts.push_back({"task prompt ${ref:1}", "model", R"({"resolution":"720p","refs":[]})", double(t), {shots[t].id}});
        for (const auto& task : must(drama::set_plan_tasks(s, plan.id, drafts)))
          for (int o = 0; o < 5; ++o)
            must(drama::add_task_output(s, task.id, "completed", std::string(R"({"taskId":"v","localPath":"/x/output.mp4"})"), std::nullopt));
        const auto b_ = q(beat.id), p_ = q(plan.id);
        sql << "SELECT p.id, p.beat_id, p.skill_params, p.created_at FROM drama_beat_plans p JOIN drama_beats b ON b.current_plan_id = p.id "
               "WHERE b.id = " << b_ << ";\n"
            << "SELECT id, plan_id, prompt, duration_ms, sort_order FROM drama_shots WHERE plan_id = " << p_ << " ORDER BY sort_order ASC;\n"
            << "SELECT id, plan_id, prompt, model, params, status, sort_order FROM drama_video_tasks WHERE plan_id = " << p_
            << " ORDER BY sort_order ASC;\n"
            << "SELECT ts.task_id, ts.shot_id FROM drama_task_shots ts JOIN drama_video_tasks t ON t.id = ts.task_id WHERE t.plan_id = " << p_
            << ";\n"
            << "SELECT o.id, o.task_id, o.attempt, o.status, o.output_data, o.error_message, o.created_at FROM drama_task_outputs o "
               "JOIN drama_video_tasks t ON t.id = o.task_id WHERE t.plan_id = " << p_ << " ORDER BY o.task_id ASC, o.attempt DESC;\n";
      }
    }
  }
  // The pool is closed before its directory is deleted, so no connection still holds the database
  // files.
  ~PipelineFixture() {
    store->pool.close();
    fs::remove_all(dir);
  }
};

// Built on the first call and kept until exit. The benchmarks call it ahead of their timed loop,
// so setup is not measured, and repeated runs of a benchmark share the same data.
PipelineFixture& pipeline() {
  static PipelineFixture f;
  return f;
}

void BM_LoadProjectPipeline(benchmark::State& state) {
  auto& f = pipeline();
  for (auto _ : state) {
    auto list = drama::load_project_pipeline(*f.store, f.project_id);
    // 50 outputs are the ten tasks of the first beat times five attempts.
    if (!list || list->size() != 100 || (*list)[0].outputs.size() != 50) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_LoadProjectPipeline)->Unit(benchmark::kMillisecond);

void BM_Sqlite3ShellProjectPipeline(benchmark::State& state) {
  auto& f = pipeline();
  double sql_ms = 0;
  for (auto _ : state) {
    const double t = run_shell(f.dir / "data.db", f.sql_file);
    if (t < 0) state.SkipWithError("sqlite3 failed");
    sql_ms += t;
  }
  // Averages the shell's own SQL time over the iterations; process start and script parsing show
  // up only in the benchmark's time.
  state.counters["shell_sql_ms"] = benchmark::Counter(sql_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Sqlite3ShellProjectPipeline)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// A 1 MB screenplay with 1,000 assets present

struct ImportFixture {
  fs::path dir = make_dir();
  std::optional<drama::Store> store;
  std::string project_id;
  fs::path sql_file = dir / "import.sql";
  // Where a `tavrin` process started with HOME=dir/home keeps its database.
  fs::path db_path = dir / "home" / ".local" / "share" / "app.tavrin.desktop" / "data.db";

  // Used for both the asset rows and the script text, so the characters named in the script match
  // existing assets.
  static std::string name(int i) { return "角色" + std::to_string(i); }

  ImportFixture() {
    // SQLite creates a missing database file but not its parent directories.
    fs::create_directories(db_path.parent_path());
    auto pool = sql::run_migrations(db_path);
    if (!pool) std::abort();
    store.emplace(drama::Store{std::move(*pool)});
    auto& s = *store;
    {
      auto c = s.pool.acquire();
      // One transaction for the 1,000 rows avoids a commit per insert.
      auto r = (*c)->transaction([](sql::Connection& tx) -> sql::SqlResult<void> {
        for (int i = 0; i < 1000; ++i) {
          auto key = "asset-" + std::to_string(i);
          TAVRIN_TRY_VOID(tx.execute("INSERT INTO assets (key, name, type, created_at, updated_at) VALUES (?1, ?2, 'character', 1, 1)", key,
                                     name(i)));
        }
        return {};
      });
      if (!r) std::abort();
    }
    // Episodes of 20 scenes; each scene names three characters and has about 300 characters of text.
    std::string script;
    const std::string line = "他望向窗外，雨一直下个不停，街灯在水洼里碎成一片一片的光。";
    // size() counts bytes, not characters. Both loops test it, but a scene is always finished once
    // begun, so the script ends slightly above 1,000,000 bytes.
    for (int e = 1; script.size() < 1'000'000; ++e) {
      script += "第" + std::to_string(e) + "集\n";
      for (int sc = 1; sc <= 20 && script.size() < 1'000'000; ++sc) {
        // The modulo keeps names within the 1,000 assets. Episode 1, scene 1 gives 21 and the
        // characters 21, 28 and 34; with k = 995 the other two wrap to 2 and 8. The three are
        // always different.
        const int k = (e * 20 + sc) % 1000;
        script += "第" + std::to_string(sc) + "场 场景" + std::to_string(k) + "\n出场人物：" + name(k) + "、" + name((k + 7) % 1000) + "、" +
                  name((k + 13) % 1000) + "\n";
        for (int l = 0; l < 9; ++l) script += line + "\n";
      }
    }
    // The 3,600,000 here must equal the total given to allocate_beat_durations below, or the
    // shell's rows would carry other durations than the project asks for.
    project_id = must(drama::create_project(s, DramaProjectDraft{"bench", script, "9:16", std::nullopt, 3'600'000, "drama"})).id;
    // One import creates the scene assets, so that every timed import finds all names.
    must(drama::parse_script(s, project_id));

    // The same statements for the shell, with the values of one import.
    const auto episodes = drama::parse::split_episodes(drama::parse::normalize_line_endings(script));
    std::ofstream sql(sql_file);
    // The import's DELETE of the old episodes relies on their beats going with them, as the application's
    // connections have it; the shell has foreign keys off unless told.
    sql << ".output /dev/null\nPRAGMA foreign_keys=ON;\n.timer on\nBEGIN IMMEDIATE;\nDELETE FROM drama_episodes WHERE project_id = " << q(project_id) << ";\n";
    // Holds what the link statements need later, since they are written only after the transaction
    // with all episodes and beats has been closed.
    struct Beat {
      std::string id, title, text;
    };
    std::vector<Beat> beats;
    for (std::size_t i = 0; i < episodes.size(); ++i) {
      // Ids are fixed when the script is written, so every run inserts the same ones. That works
      // because the DELETE at the top of the script first removes the rows of the previous run.
      const std::string eid = drama::new_id();
      // The sort order starts at 1 and is written as a real number: index 0 becomes 1.0.
      sql << "INSERT INTO drama_episodes (id, project_id, title, sort_order) VALUES (" << q(eid) << ", " << q(project_id) << ", "
          << q(episodes[i].title) << ", " << i + 1 << ".0);\n";
      const auto chunks = drama::parse::split_beats(episodes[i].text);
      std::vector<std::size_t> weights;
      // Durations are shared out by the length of each beat's text; the result is read with the
      // same index as chunks.
      for (const auto& c : chunks) weights.push_back(drama::parse::char_count(c.text));
      const auto durations = drama::parse::allocate_beat_durations(3'600'000, weights);
      for (std::size_t j = 0; j < chunks.size(); ++j) {
        Beat b{drama::new_id(), chunks[j].title, chunks[j].text};
        sql << "INSERT INTO drama_beats (id, episode_id, title, script_text, duration_target_ms, sort_order, current_plan_id) VALUES ("
            << q(b.id) << ", " << q(eid) << ", " << q(b.title) << ", " << q(b.text) << ", " << durations[j] << ", " << j + 1 << ".0, NULL);\n";
        beats.push_back(std::move(b));
      }
    }
    sql << "COMMIT;\n";
    // Per beat: the asset names, then the links replaced (every name exists by now).
    std::map<std::string, std::string> keys;
    {
      // Read after the untimed import, so the map holds the scene assets as well as the 1,000
      // characters.
      auto rows = s.pool.fetch_all<std::tuple<std::string, std::string>>("SELECT key, name FROM assets ORDER BY rowid ASC");
      for (auto& [k, n] : *rows) keys[n] = k;
    }
    for (const auto& b : beats) {
      // Each beat gets its own transaction and rereads the whole asset list, so the number of
      // commits and full reads grows with the number of beats.
      sql << "SELECT key, name FROM assets ORDER BY rowid ASC;\nBEGIN IMMEDIATE;\nDELETE FROM drama_beat_assets WHERE beat_id = " << q(b.id)
          << ";\n";
      auto names = drama::parse::extract_characters(b.text);
      // Characters come from the beat's text, the scene from its title; a title without a scene
      // name adds no link.
      if (auto scene = drama::parse::extract_scene_name(b.title)) names.push_back(*scene);
      for (const auto& n : names)
        sql << "INSERT OR REPLACE INTO drama_beat_assets (beat_id, asset_key, look_key) VALUES (" << q(b.id) << ", " << q(keys[n])
            << ", NULL);\n";
      sql << "COMMIT;\n";
    }
    state_beats = beats.size();
    script_bytes = script.size();
  }
  ~ImportFixture() {
    store->pool.close();
    fs::remove_all(dir);
  }
  // These defaults are set before the constructor body runs, so the values assigned at its end
  // remain.
  std::size_t state_beats = 0, script_bytes = 0;
};

// Shared by the three import benchmarks, which all write to this one database.
ImportFixture& import_fixture() {
  static ImportFixture f;
  return f;
}

void BM_ParseScript1MB(benchmark::State& state) {
  auto& f = import_fixture();
  for (auto _ : state) {
    auto report = drama::parse_script(*f.store, f.project_id);
    // No asset may be created, because the setup import already added the missing ones; a non-zero
    // count would mean that the timed run did extra inserts. The beat count must match the number
    // written to the shell's script.
    if (!report || report->assets_created != 0 || report->beat_count != f.state_beats) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(report);
  }
  state.counters["beats"] = static_cast<double>(f.state_beats);
  state.counters["script_bytes"] = static_cast<double>(f.script_bytes);
}
BENCHMARK(BM_ParseScript1MB)->Unit(benchmark::kMillisecond);

void BM_Sqlite3ShellParseScript1MB(benchmark::State& state) {
  auto& f = import_fixture();
  double sql_ms = 0;
  for (auto _ : state) {
    // Each run commits its changes, so it replaces the episodes left by the previous run, whether
    // that was the store's or the shell's.
    const double t = run_shell(f.db_path, f.sql_file);
    if (t < 0) state.SkipWithError("sqlite3 failed");
    sql_ms += t;
  }
  state.counters["shell_sql_ms"] = benchmark::Counter(sql_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Sqlite3ShellParseScript1MB)->Unit(benchmark::kMillisecond);

// The same import as the user's process: `tavrin invoke drama_parse_script` on the same database.
void BM_TavrinInvokeParseScript1MB(benchmark::State& state) {
  auto& f = import_fixture();
  // HOME is pointed at the fixture's directory so that the new process opens db_path and finds the
  // project id there.
  const std::string cmd = test_support::isolated_env(f.dir / "home") + test_support::shell_quote(TAVRIN_BIN) +
                          " invoke drama_parse_script " + test_support::shell_quote("{\"projectId\":\"" + f.project_id + "\"}") +
                          " >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tavrin invoke failed");
}
// The import runs in a child process, so this process's CPU time would say almost nothing about
// it.
BENCHMARK(BM_TavrinInvokeParseScript1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
