// The drama operations against a real data.db made by the application's migration: foreign keys,
// cascades and the workflow projects' reference to drama projects are the schema's own.
#include "tavrin/drama/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tavrin/sql/recovery.hpp"
#include "tavrin/drama/parse.hpp"
#include "test_support/support.hpp"

namespace store_test {

namespace {

using namespace tavrin_app_lib::drama;
using namespace tavrin_app_lib::drama::types;
namespace sql = tavrin_app_lib::sql;
using Kind = tavrin_app_lib::error::Variant;

// Compared in full wherever a read or a parse is given an id that has no row.
constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Every test works on its own database in its own directory, with a clock that moves only when the
// test advances it. Time checks can therefore be exact, such as twenty seconds after creation.
class DramaStore : public ::testing::Test {
protected:
  // It runs while the members are being initialized and must return a pool, so a fatal assertion
  // is not possible here. The failure is recorded and the process aborted, since there is no store
  // to test.
  static sql::Pool migrated(const std::filesystem::path& db) {
    auto pool = sql::run_migrations(db);
    if (!pool) {
      ADD_FAILURE() << pool.error().message();
      std::abort();
    }
    return std::move(*pool);
  }
  // Closes the database while its directory still exists; the members are destroyed after this.
  void TearDown() override { s.pool.close(); }

  // Both arguments go into the SQL as they are, so the table may also be a join or a subquery. The
  // default condition holds for each row, and -1 after a failed query can match no real count.
  std::int64_t count(const std::string& table, const std::string& where = "1") {
    auto n = s.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }
  // Goes around the store's operations to install triggers or rows they would not make. A failed
  // assertion leaves this helper only; the test itself continues.
  void exec(const std::string& sql) {
    auto c = s.pool.acquire();
    ASSERT_TRUE(c);
    auto r = (*c)->execute_script(sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Unwraps a result and records the error's JSON if there is one. A failure yields a default
  // value, so the test continues and T must be default constructible; for void there is nothing to
  // return.
  template <class T>
  T ok(tavrin_app_lib::error::Result<T> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().to_json_string());
    if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
  }
  DramaProject project(std::string mode = "drama", std::string script = "") {
    return ok(create_project(s, DramaProjectDraft{"项目", std::move(script), "9:16", std::nullopt, std::nullopt, std::move(mode)}));
  }
  // A project with one episode and one beat; returns the beat.
  DramaBeat beat(const std::string& project_id, std::string title = "B", double episode_order = 1, double beat_order = 1) {
    // Each call makes a new episode, so two beats made through this helper never share one.
    auto e = ok(create_episode(s, project_id, "E", episode_order));
    return ok(create_beat(s, DramaBeatDraft{e.id, std::move(title), "", beat_order}));
  }
  // The assertion must be fatal here, because the lines after it read an error that a successful
  // result does not have.
  void expect_error(const tavrin_app_lib::error::Result<void>& r, Kind kind, std::string_view message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), kind);
    EXPECT_EQ(r.error().message(), message);
  }

  test_support::TempDir dir{"drama-store"};
  // The test keeps this pointer and the store shares the same clock, so advancing it changes the
  // times of the writes that follow.
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  // Declared last because its initializer uses the directory and the clock. Members are built in
  // declaration order and destroyed in reverse, so the store goes before the directory does.
  Store s{migrated(dir / "data.db"), clock};
};

// ---------------------------------------------------------------------------------------------
// Projects

TEST_F(DramaStore, ShortProjectComesWithItsEpisodeBeatAndCurrentPlan) {
  auto p = ok(create_project(s, DramaProjectDraft{" 短剧 ", "", "9:16", std::nullopt, std::nullopt, " short "}));
  EXPECT_EQ(p.name, "短剧");
  EXPECT_EQ(p.mode, "short");
  EXPECT_EQ(p.skill_config, "{}");
  EXPECT_FALSE(p.pinned);
  EXPECT_FALSE(p.last_opened_at);
  EXPECT_EQ(p.created_at, p.updated_at);
  // Exact equality is possible because the manual clock stands still between the creation and this
  // check.
  EXPECT_EQ(p.created_at, now_ts(*clock));
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(p.id.size(), 36u);

  auto outline = ok(load_outline(s, p.id));
  ASSERT_EQ(outline.episodes.size(), 1u);
  EXPECT_EQ(outline.episodes[0].title, "短片");
  ASSERT_EQ(outline.beats.size(), 1u);
  EXPECT_EQ(outline.beats[0].title, "片段");
  auto pipeline = ok(load_beat_pipeline_rows(s, outline.beats[0].id));
  ASSERT_TRUE(pipeline.plan);
  EXPECT_EQ(pipeline.plan->skill_params, "{}");
  // The plan is not merely present: the beat itself names it as current, and this is how the
  // pipeline finds it.
  EXPECT_EQ(outline.beats[0].current_plan_id, pipeline.plan->id);
  EXPECT_TRUE(pipeline.shots.empty() && pipeline.tasks.empty() && pipeline.outputs.empty());
}

TEST_F(DramaStore, ModesOtherThanExactShortMakeNoRows) {
  // The mode is trimmed but compared with its case, so " Short " is stored as Short and gets no
  // episode. A mode that is blank after trimming, ideographic space included, becomes drama.
  for (const auto& [sent, stored] : {std::pair{"", "drama"}, std::pair{" \u3000", "drama"}, std::pair{" Short ", "Short"},
                                     std::pair{"drama", "drama"}}) {
    auto p = project(sent);
    EXPECT_EQ(p.mode, stored);
    EXPECT_EQ(count("drama_episodes", "project_id = '" + p.id + "'"), 0);
  }
}

TEST_F(DramaStore, ProjectCreationIsAllOrNothing) {
  // The trigger lets the project row in and refuses the episode that follows it, so the creation
  // fails halfway and has to roll back.
  exec("CREATE TRIGGER no_episodes BEFORE INSERT ON drama_episodes BEGIN SELECT RAISE(ABORT, 'episodes refused'); END;");
  auto r = create_project(s, DramaProjectDraft{"x", "", "9:16", std::nullopt, std::nullopt, "short"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "database");
  EXPECT_NE(r.error().message().find("episodes refused"), std::string::npos);
  EXPECT_EQ(count("drama_projects"), 0);  // no project without its short-film episode
}

TEST_F(DramaStore, EditsListOrderAndTimes) {
  auto a = project();
  // Times are kept in seconds, so the clock has to move for the two projects to differ in the
  // list's order.
  clock->advance(std::chrono::seconds(10));
  auto b = project();
  clock->advance(std::chrono::seconds(10));

  // In a patch an empty optional means leave the field alone; the aspect ratio checked below is
  // unchanged.
  ok(update_project(s, a.id, DramaProjectPatch{std::string("  新名  "), std::nullopt, std::nullopt}));
  auto a2 = ok(load_project_row(s, a.id));
  EXPECT_EQ(a2.name, "新名");
  EXPECT_EQ(a2.aspect_ratio, "9:16");
  // The project was made at the start and edited after two advances of ten seconds.
  EXPECT_EQ(a2.updated_at, a.updated_at + 20);
  EXPECT_EQ(ok(list_projects(s))[0].id, a.id);  // most recently changed first

  ok(set_project_format(s, a.id, "16:9", std::string("4K")));
  ok(set_project_duration(s, a.id, 60000));
  // The configuration is stored as plain text; nothing checks that it is JSON.
  ok(set_project_skill_config(s, a.id, "not json"));
  a2 = ok(load_project_row(s, a.id));
  EXPECT_EQ(a2.resolution, "4K");
  EXPECT_EQ(a2.episode_duration_target_ms, 60000);
  EXPECT_EQ(a2.skill_config, "not json");
  // Here an empty optional clears the stored value, unlike in the patch above. The same holds for
  // the duration in the next line.
  ok(set_project_format(s, a.id, "16:9", std::nullopt));
  ok(set_project_duration(s, a.id, std::nullopt));
  a2 = ok(load_project_row(s, a.id));
  EXPECT_FALSE(a2.resolution);
  EXPECT_FALSE(a2.episode_duration_target_ms);

  // Pinning is a change even when the value stays; opening is not.
  clock->advance(std::chrono::seconds(10));
  // The project was not pinned before, so the value stays as it was, but the time of change moves
  // and brings it to the front.
  ok(toggle_pin(s, b.id, false));
  EXPECT_EQ(ok(list_projects(s))[0].id, b.id);
  ok(toggle_pin(s, a.id, true));
  clock->advance(std::chrono::seconds(10));
  ok(mark_opened(s, b.id));
  auto list = ok(list_projects(s));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a.id);
  EXPECT_TRUE(list[0].pinned);
  EXPECT_EQ(list[1].last_opened_at, now_ts(*clock));
  // The last pin was ten seconds ago. Opening has set its own time just now without touching the
  // time of change.
  EXPECT_EQ(list[1].updated_at, now_ts(*clock) - 10);

  // Missing rows: reads fail, writes do nothing.
  auto missing = load_project_row(s, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), "database");
  EXPECT_EQ(missing.error().message(), kNoRows);
  // An update that matches no row counts as success, so callers learn nothing about a missing
  // project from a write.
  ok(update_project(s, "nope", DramaProjectPatch{}));
  ok(toggle_pin(s, "nope", true));
  ok(delete_project(s, "nope"));
}

TEST_F(DramaStore, ClockBefore1970WritesZero) {
  // Subtracts the clock's whole distance from the epoch and one more day, which leaves it 24 hours
  // before 1970 whatever its start value was.
  clock->advance(-std::chrono::duration_cast<std::chrono::nanoseconds>(clock->system_now().time_since_epoch()) - std::chrono::hours(24));
  // A negative time is clamped to zero in seconds and in milliseconds alike, and the project below
  // is stored with it.
  EXPECT_EQ(now_ts(*clock), 0);
  EXPECT_EQ(now_ms(*clock), 0);
  EXPECT_EQ(project().created_at, 0);
}

TEST_F(DramaStore, DeletingAProjectLeavesNoDramaRowsKeepsAssets) {
  auto p = project();
  auto other = project();
  // The second project gets rows too, so a delete that reached beyond its own project would be
  // noticed.
  auto keep = beat(other.id);
  auto b = beat(p.id);
  auto plan = ok(create_plan(s, b.id, "{}"));
  // The chain of plan, shot, task, output and links puts rows into each of the drama tables that
  // the counts below expect to be empty.
  auto shots = ok(set_plan_shots(s, plan.id, std::vector<DramaShotDraft>{{"s", 1000, 1}}));
  auto tasks = ok(set_plan_tasks(s, plan.id, std::vector<DramaVideoTaskDraft>{{"t", "m", "{}", 1, {shots[0].id}}}));
  ok(add_task_output(s, tasks[0].id, "completed", std::string("{}"), std::nullopt));
  // The asset row is inserted only afterwards, and the link is accepted all the same: an asset key
  // is not required to exist.
  ok(replace_beat_assets(s, b.id, std::vector<DramaBeatAsset>{{b.id, "asset-1", std::nullopt}}));
  // One workflow project refers to the drama project and one to none. The asset refers to it as
  // well, but is expected to survive.
  exec("INSERT INTO ai_workflow_projects (id, name, cover_color, created_at, updated_at, pipeline_project_id) VALUES ('wf', 'n', '#fff', 1, 1, '" +
       p.id + "');"
       "INSERT INTO ai_workflow_projects (id, name, cover_color, created_at, updated_at) VALUES ('free', 'n', '#fff', 1, 1);"
       "INSERT INTO assets (key, name, type, scope, pipeline_project_id, created_at, updated_at) VALUES ('asset-1', 'a', 'prop', "
       "'project', '" + p.id + "', 1, 1);");

  ok(delete_project(s, p.id));
  // What remains is the other project's own project, episode and beat.
  for (const auto& [table, left] : {std::pair{"drama_projects", 1}, {"drama_episodes", 1}, {"drama_beats", 1}, {"drama_beat_assets", 0},
                                    {"drama_beat_plans", 0}, {"drama_shots", 0}, {"drama_video_tasks", 0}, {"drama_task_shots", 0},
                                    {"drama_task_outputs", 0}})
    EXPECT_EQ(count(table), left) << table;
  // A workflow project goes with the drama project it refers to, while the one without a reference
  // stays.
  EXPECT_EQ(count("ai_workflow_projects", "id = 'wf'"), 0);
  EXPECT_EQ(count("ai_workflow_projects", "id = 'free'"), 1);
  EXPECT_EQ(count("assets"), 1);
  EXPECT_EQ(count("drama_beats", "id = '" + keep.id + "'"), 1);
}

// ---------------------------------------------------------------------------------------------
// Episodes, beats and links

TEST_F(DramaStore, OutlineOrderAndEdits) {
  auto p = project();
  // The second episode is created first, so an outline in order of insertion would fail the checks
  // below.
  auto e2 = ok(create_episode(s, p.id, " 第二集 ", 2));
  auto e1 = ok(create_episode(s, p.id, "\u3000第一集\u3000", 1));
  EXPECT_EQ(e1.title, "第一集");
  // Its order 0.5 is below the other beat's 9, yet it must come later because its episode does.
  auto b2 = ok(create_beat(s, DramaBeatDraft{e2.id, "x", "", 0.5}));
  auto b1 = ok(create_beat(s, DramaBeatDraft{e1.id, " 标题 ", "\n\n正文\n\n", 9}));
  EXPECT_EQ(b1.title, "标题");
  // Titles are trimmed, but the script text keeps its blank lines at both ends.
  EXPECT_EQ(b1.script_text, "\n\n正文\n\n");

  auto outline = ok(load_outline(s, p.id));
  ASSERT_EQ(outline.episodes.size(), 2u);
  EXPECT_EQ(outline.episodes[0].id, e1.id);
  ASSERT_EQ(outline.beats.size(), 2u);
  EXPECT_EQ(outline.beats[0].id, b1.id);  // the first episode's beats first, whatever their own order

  // Moves the first episode from 1 to 3, behind the one at 2, and leaves its title alone.
  ok(update_episode(s, e1.id, std::nullopt, 3.0));
  // A title of spaces is a value, not an absent one: it is trimmed and stored as empty.
  ok(update_episode(s, e2.id, std::string("  "), std::nullopt));
  outline = ok(load_outline(s, p.id));
  EXPECT_EQ(outline.episodes[0].id, e2.id);
  EXPECT_EQ(outline.episodes[0].title, "");
  EXPECT_EQ(outline.episodes[1].title, "第一集");

  ok(set_beat_duration(s, b1.id, 1000));
  ok(update_beat(s, b1.id, std::nullopt, std::string(" 新 \n")));
  // Moves the beat into the other episode at 0.25, in front of the beat already there at 0.5.
  // Fractional orders allow such an insertion without renumbering.
  ok(set_beat_position(s, b1.id, e2.id, 0.25));
  outline = ok(load_outline(s, p.id));
  EXPECT_EQ(outline.beats[0].id, b1.id);
  EXPECT_EQ(outline.beats[0].duration_target_ms, 1000);
  EXPECT_EQ(outline.beats[0].script_text, " 新 \n");
  ok(set_beat_duration(s, b1.id, std::nullopt));
  EXPECT_FALSE(ok(load_outline(s, p.id)).beats[0].duration_target_ms);

  // The project id is not checked for an error of its own; the schema's foreign key refuses the
  // row, hence the kind database.
  auto fk = create_episode(s, "no-project", "t", 1);
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().kind(), "database");
  EXPECT_FALSE(create_beat(s, DramaBeatDraft{"no-episode", "t", "", 1}));
  EXPECT_FALSE(set_beat_position(s, b1.id, "no-episode", 1));

  // Both beats disappear with this episode, because the first episode's beat was moved into it
  // above.
  ok(delete_episode(s, e2.id));
  outline = ok(load_outline(s, p.id));
  EXPECT_EQ(outline.beats.size(), 0u);
  ok(delete_episode(s, "nope"));
  ok(delete_beat(s, "nope"));
  ok(update_beat(s, "nope", std::string("x"), std::nullopt));
}

TEST_F(DramaStore, BeatLinksAreReplacedAsAWhole) {
  auto p = project();
  auto b = beat(p.id);
  // The list names "a" twice, with a look and then without, so three entries make two links.
  ok(replace_beat_assets(s, b.id,
                         std::vector<DramaBeatAsset>{{b.id, "a", std::string("look")}, {"other-beat", "b", std::nullopt}, {b.id, "a", std::nullopt}}));
  auto links = ok(load_outline(s, p.id)).beat_assets;
  ASSERT_EQ(links.size(), 2u);
  for (const auto& l : links) {
    EXPECT_EQ(l.beat_id, b.id);  // a link's own beat id is not looked at
    EXPECT_FALSE(l.look_key);    // the later entry for "a" wins, look included
  }
  // A failing write keeps what the beat had.
  EXPECT_FALSE(replace_beat_assets(s, "no-beat", std::vector<DramaBeatAsset>{{"", "a", std::nullopt}}));
  // The two links from before are still there, so the failed replacement has changed nothing.
  EXPECT_EQ(count("drama_beat_assets"), 2);
  // An empty list is a valid replacement and removes the links.
  ok(replace_beat_assets(s, b.id, {}));
  EXPECT_EQ(count("drama_beat_assets"), 0);
}

// ---------------------------------------------------------------------------------------------
// Script import

TEST_F(DramaStore, ImportBuildsOutlineAssetsAndLinks) {
  auto p = project("drama", test_support::read_file(std::string(TAVRIN_DRAMA_FIXTURES) + "/screenplay.txt"));
  // A beat made by hand before the import shows that parsing throws away the existing outline
  // instead of adding to it.
  auto old = beat(p.id);  // replaced by the import

  auto report = ok(parse_script(s, p.id));
  EXPECT_EQ(report.episode_count, 3u);
  // The title page makes one beat, the second episode two scenes and the last episode one.
  EXPECT_EQ(report.beat_count, 4u);
  EXPECT_EQ(report.assets_created, 5u);  // 张三 李四 王五 and the scenes 客厅 夜 内, ：咖啡馆
  // Each of the two scenes links two people and its place. 张三 appears in both, which makes six
  // links for five assets.
  EXPECT_EQ(report.assets_linked, 6u);
  EXPECT_EQ(count("drama_beats", "id = '" + old.id + "'"), 0);

  auto outline = ok(load_outline(s, p.id));
  ASSERT_EQ(outline.episodes.size(), 3u);
  EXPECT_EQ(outline.episodes[1].title, "第1集：重逢");
  // The order is the position in the script. This heading carries the number 102, but the episode
  // is the third.
  EXPECT_EQ(outline.episodes[2].sort_order, 3.0);
  ASSERT_EQ(outline.beats.size(), 4u);
  EXPECT_EQ(outline.beats[1].title, "第1场 客厅 夜 内");
  // Beats are numbered within their episode, so the second scene of the second episode has order 2
  // although it is the third beat overall.
  EXPECT_EQ(outline.beats[2].sort_order, 2.0);
  EXPECT_FALSE(outline.beats[1].duration_target_ms);  // the project sets no target

  // Extracted people are global assets with no project reference, so deleting the project does not
  // touch them and other projects can reuse them.
  EXPECT_EQ(count("assets", "type = 'character' AND description = '剧本解析提取' AND tags = '[]' AND scope = 'global' AND "
                            "pipeline_project_id IS NULL"),
            3);
  EXPECT_EQ(count("assets", "type = 'scene' AND name IN ('客厅 夜 内', '：咖啡馆')"), 2);
  // The join counts assets through their default look, so five means that each new asset got
  // exactly such a look, with the same creation time.
  EXPECT_EQ(count("asset_looks l JOIN assets a ON a.key = l.asset_key", "l.name = '默认形象' AND l.gen_spec IS NULL AND "
                                                                          "l.created_at = a.created_at"),
            5);
  // Asset times are in milliseconds, unlike the drama rows, whose times are in seconds.
  EXPECT_EQ(count("assets", "created_at = " + std::to_string(now_ms(*clock))), 5);
  EXPECT_EQ(count("drama_beat_assets", "look_key IS NULL"), 6);
  // Each link is the beat's own: its asset's name is in the beat's title or text.
  EXPECT_EQ(count("drama_beat_assets l JOIN drama_beats b ON b.id = l.beat_id JOIN assets a ON a.key = l.asset_key",
                  "instr(b.title || b.script_text, a.name) = 0"),
            0);

  // The same script again: new ids, the same outline, no new asset, as many links.
  const auto first = outline;
  // A second import matches assets by name, so none is created. The links still count as six
  // because the beats they belong to are new.
  report = ok(parse_script(s, p.id));
  EXPECT_EQ(report.assets_created, 0u);
  EXPECT_EQ(report.assets_linked, 6u);
  outline = ok(load_outline(s, p.id));
  ASSERT_EQ(outline.beats.size(), first.beats.size());
  for (std::size_t i = 0; i < outline.beats.size(); ++i) {
    EXPECT_NE(outline.beats[i].id, first.beats[i].id);
    EXPECT_EQ(outline.beats[i].script_text, first.beats[i].script_text);
  }

  // An empty script empties the outline.
  ok(update_project(s, p.id, DramaProjectPatch{std::nullopt, std::nullopt, std::string(" \n")}));
  report = ok(parse_script(s, p.id));
  EXPECT_EQ(report.episode_count + report.beat_count + report.assets_created + report.assets_linked, 0u);
  // The import succeeds with nothing to write, and the previous outline is removed all the same.
  EXPECT_EQ(count("drama_episodes", "project_id = '" + p.id + "'"), 0);

  auto missing = parse_script(s, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kNoRows);
}

// A script of thousands of scenes, the first naming 20,000 people twice over: every name becomes one
// asset, each beat links each of its assets once, and scenes after the first reuse its people.
TEST_F(DramaStore, ImportOfManyScenesAndALongCastLine) {
  const int people = 20000, scenes = 2000;
  std::string script = "第1集\n第1场 大厅\n人物：";
  // The second round repeats the names of the first, so the line has 40,000 entries for 20,000
  // people.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < people; ++i) script += (round || i ? "、人" : "人") + std::to_string(i);
  script += "\n";
  // 人0 stands twice in each of these lines and is linked once, so with the place a scene has three
  // links.
  for (int k = 2; k <= scenes + 1; ++k) script += "第" + std::to_string(k) + "场 地点" + std::to_string(k) + "\n人物：人0、人1、人0\n";
  auto p = project("drama", script);

  auto report = ok(parse_script(s, p.id));
  EXPECT_EQ(report.beat_count, static_cast<std::uint32_t>(scenes + 1));
  // 20,000 people, the hall and 2,000 places: 22,001.
  EXPECT_EQ(report.assets_created, static_cast<std::uint32_t>(people + 1 + scenes));
  // The first scene has 20,001 links and the other 2,000 have three each, 26,001 in total.
  EXPECT_EQ(report.assets_linked, static_cast<std::uint32_t>(people + 1 + 3 * scenes));
  EXPECT_EQ(count("assets"), people + 1 + scenes);
  EXPECT_EQ(count("assets", "type = 'character'"), people);
  EXPECT_EQ(count("drama_beat_assets"), people + 1 + 3 * scenes);
  // 人1 is a single asset linked from each of the 2,001 scenes, the first included.
  EXPECT_EQ(count("drama_beat_assets l JOIN assets a ON a.key = l.asset_key", "a.name = '人1'"), scenes + 1);
  // Every beat is linked to the place its own title names, whatever order the links were written in.
  const std::string scene_links = "drama_beat_assets l JOIN drama_beats b ON b.id = l.beat_id JOIN assets a ON a.key = l.asset_key";
  // A negative start makes substr count from the end, so this compares the title's tail with a
  // space and the asset's name. The space requires the whole place name to match, not just its
  // ending.
  EXPECT_EQ(count(scene_links, "a.type = 'scene' AND substr(b.title, -length(a.name) - 1) = ' ' || a.name"), scenes + 1);
}

TEST_F(DramaStore, ImportSpreadsTheEpisodeTarget) {
  // With their line feeds the bodies have 100 and 300 characters. They weigh one to three and
  // divide the target of 60,000 into 15,000 and 45,000.
  const std::string script = "第1集\n第1场 甲\n" + repeat("字", 99) + "\n第2场 乙\n" + repeat("字", 299) + "\n";
  auto p = ok(create_project(s, DramaProjectDraft{"p", script, "9:16", std::nullopt, 60000, "drama"}));
  ok(parse_script(s, p.id));
  auto beats = ok(load_outline(s, p.id)).beats;
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].duration_target_ms, 15000);
  EXPECT_EQ(beats[1].duration_target_ms, 45000);
}

TEST_F(DramaStore, ExtractionReusesNamesAndReplacesLinks) {
  // Two assets named 张三: the later one is chosen, every time.
  exec("INSERT INTO assets (key, name, type, created_at, updated_at) VALUES ('z-old', '张三', 'prop', 1, 1), ('a-new', '张三', "
       "'character', 2, 2);");
  auto p = project();
  auto b = beat(p.id, "第2场 客厅");
  // This link names an asset that has no row, and it must not survive the extraction below.
  ok(replace_beat_assets(s, b.id, std::vector<DramaBeatAsset>{{b.id, "by-hand", std::string("look")}}));
  // The text repeats 张三 and also names the place from the beat's title, so four mentions come down
  // to two assets.
  ok(update_beat(s, b.id, std::nullopt, std::string("出场人物：张三、张三、客厅")));
  auto report = ok(reextract_beat(s, b.id));
  // Extraction reports on a single beat and builds no outline, so the episode count stays zero.
  EXPECT_EQ(report.episode_count, 0u);
  EXPECT_EQ(report.assets_created, 1u);  // 客厅 as a character; the scene name then finds it
  EXPECT_EQ(report.assets_linked, 2u);
  auto links = ok(load_outline(s, p.id)).beat_assets;
  std::set<std::string> keys;
  for (const auto& l : links) keys.insert(l.asset_key);
  EXPECT_TRUE(keys.contains("a-new"));
  EXPECT_FALSE(keys.contains("by-hand"));

  // The new title is no scene heading and the text has no list of people. Extraction then finds
  // nothing and clears the links instead of keeping the old ones.
  ok(update_beat(s, b.id, std::string("叙事单元1"), std::string("无人")));
  report = ok(reextract_beat(s, b.id));
  EXPECT_EQ(report.assets_linked, 0u);
  EXPECT_EQ(count("drama_beat_assets"), 0);

  auto missing = reextract_beat(s, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kNoRows);
}

TEST_F(DramaStore, ExtractedAssetNeverStaysWithoutItsLook) {
  // An extracted asset is followed by its default look. Refusing the look makes the extraction
  // fail after the asset was inserted, so the zero below shows that the insert was undone.
  exec("CREATE TRIGGER no_looks BEFORE INSERT ON asset_looks BEGIN SELECT RAISE(ABORT, 'looks refused'); END;");
  auto p = project();
  auto b = beat(p.id);
  ok(update_beat(s, b.id, std::nullopt, std::string("人物：新人")));
  auto r = reextract_beat(s, b.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "database");
  EXPECT_EQ(count("assets"), 0);
}

// ---------------------------------------------------------------------------------------------
// Plans, shots and the pipeline

TEST_F(DramaStore, PlanVersionsAndTheCurrentPlan) {
  auto p = project();
  auto b = beat(p.id);
  auto other = beat(p.id);
  auto first = ok(create_plan(s, b.id, "{\"v\":1}"));
  ok(set_plan_shots(s, first.id, std::vector<DramaShotDraft>{{"first", 1000, 1}}));
  // Separates the creation times of the two plans, which makes the newest first in the list
  // checked below.
  clock->advance(std::chrono::seconds(5));
  auto second = ok(create_plan(s, b.id, "{\"v\":2}"));
  auto plans = ok(list_beat_plans(s, b.id));
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].id, second.id);
  // A new plan becomes the current one at once, without a call to set_current_plan.
  EXPECT_EQ(ok(load_beat_pipeline_rows(s, b.id)).plan->id, second.id);

  auto foreign = ok(create_plan(s, other.id, "{}"));
  // The plan exists but belongs to another beat. The next line shows that ids unknown to the
  // database get the same message.
  expect_error(set_current_plan(s, b.id, foreign.id), Kind::InvalidParameters, kPlanNotOfBeatMessage);
  expect_error(set_current_plan(s, "nope", "nope"), Kind::InvalidParameters, kPlanNotOfBeatMessage);
  EXPECT_EQ(ok(load_beat_pipeline_rows(s, b.id)).plan->id, second.id);

  // Going back to an older plan brings its shots back, since the pipeline reads the plan the beat
  // names and not the newest.
  ok(set_current_plan(s, b.id, first.id));
  auto pipeline = ok(load_beat_pipeline_rows(s, b.id));
  ASSERT_EQ(pipeline.shots.size(), 1u);
  EXPECT_EQ(pipeline.shots[0].prompt, "first");

  EXPECT_FALSE(create_plan(s, "nope", "{}"));
  // The first, the second and the other beat's plan; the refused one left no row.
  EXPECT_EQ(count("drama_beat_plans"), 3);
  // For an unknown beat the pipeline is empty and successful, unlike load_project_row, which fails
  // on a missing id.
  auto none = ok(load_beat_pipeline_rows(s, "nope"));
  EXPECT_FALSE(none.plan);
  EXPECT_TRUE(none.shots.empty() && none.tasks.empty() && none.task_shots.empty() && none.outputs.empty());
}

TEST_F(DramaStore, ShotsAppendReplaceAndLinks) {
  auto p = project();
  auto plan = ok(create_plan(s, beat(p.id).id, "{}"));
  // Without a task id the shot is added unlinked, and the first shot of a plan gets order 1.
  auto a = ok(add_shot(s, plan.id, std::nullopt, "a", 2500));
  EXPECT_EQ(a.sort_order, 1.0);
  auto shots = ok(set_plan_shots(s, plan.id, std::vector<DramaShotDraft>{{"x", 1, 0.5}, {"y", 2, 2.5}}));
  ASSERT_EQ(shots.size(), 2u);
  // Replacing deletes the plan's previous shots, so an id held from before is no longer valid.
  EXPECT_EQ(count("drama_shots", "id = '" + a.id + "'"), 0);
  auto task = ok(add_task(s, plan.id, "t", "m", "{}"));
  auto c = ok(add_shot(s, plan.id, task.id, "c", 0));
  // Appending takes the highest order and adds one: 2.5 + 1 = 3.5.
  EXPECT_EQ(c.sort_order, 3.5);
  EXPECT_EQ(count("drama_task_shots"), 1);

  // A link to a task that does not exist fails, and the shot goes with it.
  auto bad = add_shot(s, plan.id, std::string("no-task"), "d", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), "database");
  // The two replaced shots and the one linked to the task; the refused shot is not among them.
  EXPECT_EQ(count("drama_shots"), 3);

  // Replacing on an unknown plan fails and leaves nothing; the old shots stay.
  EXPECT_FALSE(set_plan_shots(s, "no-plan", std::vector<DramaShotDraft>{{"z", 1, 1}}));
  EXPECT_EQ(count("drama_shots"), 3);
  // With no shot to insert, no foreign key is violated, so an unknown plan passes with an empty
  // list.
  EXPECT_TRUE(ok(set_plan_shots(s, "no-plan", {})).empty());

  ok(update_shot(s, c.id, std::nullopt, 4000));
  // An empty prompt is stored as a value, while the empty optional beside it leaves the duration
  // alone.
  ok(update_shot(s, c.id, std::string(""), std::nullopt));
  ok(delete_shot(s, c.id));
  // Deleting the shot removes its link to the task, but the task itself remains.
  EXPECT_EQ(count("drama_task_shots"), 0);
  EXPECT_EQ(count("drama_video_tasks"), 1);
  ok(delete_shot(s, "nope"));
}

// ---------------------------------------------------------------------------------------------
// Video tasks and outputs

TEST_F(DramaStore, OutputsAreAttemptsAndRestoreCopiesOne) {
  auto p = project();
  auto plan = ok(create_plan(s, beat(p.id).id, "{}"));
  auto task = ok(add_task(s, plan.id, "p", "m", "{}"));
  EXPECT_EQ(task.status, "idle");
  EXPECT_EQ(task.sort_order, 1.0);
  // Recording an output numbers it within its task, starting at 1, and failed attempts count too.
  auto o1 = ok(add_task_output(s, task.id, "completed", std::string("{\"taskId\":\"v1\"}"), std::nullopt));
  auto o2 = ok(add_task_output(s, task.id, "failed", std::nullopt, std::string("超时")));
  EXPECT_EQ(o1.attempt, 1);
  EXPECT_EQ(o2.attempt, 2);
  clock->advance(std::chrono::seconds(3));
  // Restoring does not change the old output. It adds a new attempt with the same status and data,
  // but with its own id and the present time.
  auto o3 = ok(restore_task_output(s, o1.id));
  EXPECT_EQ(o3.attempt, 3);
  EXPECT_EQ(o3.status, "completed");
  EXPECT_EQ(o3.output_data, o1.output_data);
  EXPECT_NE(o3.id, o1.id);
  EXPECT_EQ(o3.created_at, o1.created_at + 3);

  auto pipeline = ok(load_beat_pipeline_rows(s, plan.beat_id));
  ASSERT_EQ(pipeline.tasks.size(), 1u);
  // The last recorded attempt was a failure; the restored copy sets the task's status back to
  // completed.
  EXPECT_EQ(pipeline.tasks[0].status, "completed");
  ASSERT_EQ(pipeline.outputs.size(), 3u);
  EXPECT_EQ(pipeline.outputs[0].attempt, 3);  // latest first

  auto missing = restore_task_output(s, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kNoRows);
  EXPECT_FALSE(add_task_output(s, "no-task", "completed", std::nullopt, std::nullopt));

  // The status is free text to the store; no list of permitted values is checked.
  ok(set_task_status(s, task.id, "whatever"));
  // An update with no field set is valid and changes nothing.
  ok(update_task(s, task.id, std::nullopt, std::nullopt, std::nullopt));
  ok(update_task(s, task.id, std::string(""), std::nullopt, std::string("{\"a\":1}")));
  pipeline = ok(load_beat_pipeline_rows(s, plan.beat_id));
  EXPECT_EQ(pipeline.tasks[0].status, "whatever");
  EXPECT_EQ(pipeline.tasks[0].prompt, "");
  EXPECT_EQ(pipeline.tasks[0].model, "m");
  EXPECT_EQ(pipeline.tasks[0].params, "{\"a\":1}");
}

TEST_F(DramaStore, ConcurrentRecordingsAllCommitWithDistinctAttempts) {
  auto p = project();
  auto plan = ok(create_plan(s, beat(p.id).id, "{}"));
  auto task = ok(add_task(s, plan.id, "p", "m", "{}"));
  // Six threads with eight recordings each make 48 outputs on the same task.
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each new attempt number depends on those already stored, so two writers working from the same
  // state would collide. The counter is atomic because the threads share it.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!add_task_output(s, task.id, "completed", std::nullopt, std::nullopt)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("drama_task_outputs"), kThreads * kEach);
  EXPECT_EQ(count("(SELECT DISTINCT attempt FROM drama_task_outputs)"), kThreads * kEach);
  // With 48 distinct numbers from the check above, all within 1 to 48, there can be no gap.
  EXPECT_EQ(count("drama_task_outputs", "attempt BETWEEN 1 AND " + std::to_string(kThreads * kEach)), kThreads * kEach);
}

TEST_F(DramaStore, TaskListsAreReplacedAllOrNothing) {
  auto p = project();
  auto plan = ok(create_plan(s, beat(p.id).id, "{}"));
  auto shots = ok(set_plan_shots(s, plan.id, std::vector<DramaShotDraft>{{"a", 1, 1}, {"b", 2, 2}}));
  // The first task has the higher order, so the order of the answer and the order of the pipeline
  // differ and can be told apart.
  auto tasks = ok(set_plan_tasks(s, plan.id, std::vector<DramaVideoTaskDraft>{{"t1", "m", "{}", 2, {shots[0].id, shots[1].id}},
                                                                             {"t2", "m", "{}", 1, {}}}));
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].prompt, "t1");  // in the order given
  // Gives the old list an output, which a replacement that was only partly undone would lose.
  ok(add_task_output(s, tasks[0].id, "completed", std::nullopt, std::nullopt));

  // One list names a shot that does not exist and the other names the same shot twice. Both fail
  // on the links, after the old tasks would have been replaced.
  for (const auto& bad : {std::vector<DramaVideoTaskDraft>{{"x", "m", "{}", 1, {"missing-shot"}}},
                          std::vector<DramaVideoTaskDraft>{{"x", "m", "{}", 1, {shots[0].id, shots[0].id}}}}) {
    auto r = set_plan_tasks(s, plan.id, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "database");
    // Tasks, links and output are as they were, so the removal of the old list was rolled back
    // with the rest.
    EXPECT_EQ(count("drama_video_tasks"), 2);
    EXPECT_EQ(count("drama_task_shots"), 2);
    EXPECT_EQ(count("drama_task_outputs"), 1);
  }
  auto pipeline = ok(load_beat_pipeline_rows(s, plan.beat_id));
  EXPECT_EQ(pipeline.tasks[0].prompt, "t2");  // by sort order

  // The old tasks take their outputs with them when the list is replaced.
  auto fresh = ok(set_plan_tasks(s, plan.id, std::vector<DramaVideoTaskDraft>{{"n", "m", "{}", 1, {}}}));
  EXPECT_EQ(count("drama_task_outputs"), 0);
  // Attempts belong to a task and not to the plan, so the new task starts at 1 again.
  EXPECT_EQ(ok(add_task_output(s, fresh[0].id, "failed", std::nullopt, std::nullopt)).attempt, 1);
  EXPECT_TRUE(ok(set_plan_tasks(s, plan.id, {})).empty());
  EXPECT_EQ(count("drama_video_tasks"), 0);
}

TEST_F(DramaStore, ProjectPipelineFollowsEpisodeThenBeatOrder) {
  auto p = project();
  // This beat is made first and has the lower beat order, 0 against 5. It still comes second
  // because its episode does.
  auto late = beat(p.id, "late", 2, 0);
  auto early = beat(p.id, "early", 1, 5);
  auto plan = ok(create_plan(s, early.id, "{}"));
  ok(add_task(s, plan.id, "t", "m", "{}"));
  auto list = ok(load_project_pipeline(s, p.id));
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[0].plan);
  EXPECT_EQ(list[0].plan->beat_id, early.id);
  EXPECT_EQ(list[0].tasks.size(), 1u);
  // A beat without a plan keeps its place in the list with an empty entry, so the list matches the
  // outline beat by beat.
  EXPECT_FALSE(list[1].plan);
  (void)late;
  EXPECT_TRUE(ok(load_project_pipeline(s, "nope")).empty());
}

// ---------------------------------------------------------------------------------------------
// Skill templates and start-up

TEST_F(DramaStore, StartupRepairsInterruptedTasksAndSeedsTemplates) {
  auto p = project();
  auto plan = ok(create_plan(s, beat(p.id).id, "{}"));
  auto tasks = ok(set_plan_tasks(s, plan.id, std::vector<DramaVideoTaskDraft>{{"a", "m", "{}", 1, {}}, {"b", "m", "{}", 2, {}},
                                                                             {"c", "m", "{}", 3, {}}}));
  // Two earlier outputs mean that the repair has to record attempt 3 for this task, not attempt 1.
  ok(add_task_output(s, tasks[0].id, "completed", std::nullopt, std::nullopt));
  ok(add_task_output(s, tasks[0].id, "completed", std::nullopt, std::nullopt));
  // Set directly to imitate a program that stopped in the middle of its work. Running and queued
  // count as interrupted; aborted is already final and is left alone.
  ok(set_task_status(s, tasks[0].id, "running"));
  ok(set_task_status(s, tasks[1].id, "queued"));
  ok(set_task_status(s, tasks[2].id, "aborted"));

  recover_tasks_and_seed_skills(s);
  EXPECT_EQ(count("drama_video_tasks", "status = 'failed'"), 2);
  EXPECT_EQ(count("drama_video_tasks", "status = 'aborted'"), 1);
  // The repair leaves an attempt with the interruption message and no data, so the failure appears
  // in the task's history and not only in its status.
  EXPECT_EQ(count("drama_task_outputs", "task_id = '" + tasks[0].id + "' AND attempt = 3 AND status = 'failed' AND error_message = '" +
                                            std::string(kInterruptedMessage) + "' AND output_data IS NULL"),
            1);
  EXPECT_EQ(count("drama_task_outputs", "task_id = '" + tasks[1].id + "' AND attempt = 1 AND status = 'failed'"), 1);

  auto list = ok(skill_list(s));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, kBuiltinPolishId);
  EXPECT_EQ(list[1].id, kBuiltinShotGenId);
  EXPECT_TRUE(list[0].builtin);
  EXPECT_NE(list[0].content.find("保留文中的${ref:N}字面量原样不动"), std::string::npos);
  EXPECT_EQ(list[1].name, "通用剧情叙事拆解");

  // A second start changes no task, and refreshes the templates' content and time only.
  exec("UPDATE drama_skill_templates SET content = 'old', name = 'kept' WHERE id = 'builtin-polish-default'");
  // Copied before the list is read again below, because that assignment replaces the record.
  const auto created = list[0].created_at;
  clock->advance(std::chrono::seconds(60));
  recover_tasks_and_seed_skills(s);
  // Two outputs from the test and one for each interrupted task. The second start finds no task
  // left to repair.
  EXPECT_EQ(count("drama_task_outputs"), 4);
  list = ok(skill_list(s));
  EXPECT_EQ(list[0].content, builtin_polish_prompt());
  // The changed name survives, so seeding updates an existing template in place instead of
  // replacing the row.
  EXPECT_EQ(list[0].name, "kept");
  EXPECT_EQ(list[0].created_at, created);
  EXPECT_EQ(list[0].updated_at, created + 60);
}

TEST_F(DramaStore, StartupRepairIsAllOrNothingAndNeverThrows) {
  auto p = project();
  auto plan = ok(create_plan(s, beat(p.id).id, "{}"));
  auto task = ok(add_task(s, plan.id, "a", "m", "{}"));
  ok(set_task_status(s, task.id, "running"));
  // The repair changes the status and records an output. Refusing the output makes it fail, and
  // the status must then remain running.
  exec("CREATE TRIGGER no_outputs BEFORE INSERT ON drama_task_outputs BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The call returns no result, so a failed repair can be seen only in the rows.
  recover_tasks_and_seed_skills(s);
  EXPECT_EQ(count("drama_video_tasks", "status = 'running'"), 1);
  EXPECT_EQ(count("drama_skill_templates"), 2);  // the second phase runs all the same
}

TEST_F(DramaStore, UserTemplatesAndTheBuiltinGuard) {
  // The built-in templates come from startup and not from the migration; this test needs them for
  // its guards and its order.
  recover_tasks_and_seed_skills(s);
  // Without an id a new template is made. An empty name and empty content are accepted.
  auto mine = ok(skill_save(s, DramaSkillTemplateDraft{std::nullopt, "polish", "", ""}));
  EXPECT_FALSE(mine.builtin);
  EXPECT_EQ(mine.created_at, mine.updated_at);
  clock->advance(std::chrono::seconds(7));
  // With an id the existing template is overwritten, its slot included; the creation time stays
  // and the time of change moves.
  auto saved = ok(skill_save(s, DramaSkillTemplateDraft{mine.id, "shot_gen", "改", "内容"}));
  EXPECT_EQ(saved.created_at, mine.created_at);
  EXPECT_EQ(saved.updated_at, mine.created_at + 7);
  EXPECT_EQ(saved.slot, "shot_gen");
  auto list = ok(skill_list(s));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, kBuiltinShotGenId);  // the built-in first within its slot
  EXPECT_EQ(list[2].id, mine.id);

  // The guard covers both built-in templates, for saving as well as for deleting.
  for (auto id : {kBuiltinPolishId, kBuiltinShotGenId}) {
    auto r = skill_save(s, DramaSkillTemplateDraft{std::string(id), "polish", "x", "x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "invalidParameters");
    EXPECT_EQ(r.error().message(), kBuiltinReadOnlyMessage);
    expect_error(skill_delete(s, id), Kind::InvalidParameters, kBuiltinReadOnlyMessage);
  }
  // The refused save had "x" as its content, so this shows that nothing was written before the
  // refusal.
  EXPECT_NE(ok(skill_list(s))[0].content, "x");
  auto r = skill_save(s, DramaSkillTemplateDraft{std::string(""), "polish", "x", "x"});
  ASSERT_FALSE(r);
  // An empty id is still an id and does not make a new template. The message has two spaces
  // because nothing stands between them.
  EXPECT_EQ(r.error().message(), "模板  不存在");
  // Deleting an unknown template is an error, whereas deleting an unknown project, episode, beat
  // or shot succeeds.
  expect_error(skill_delete(s, "gone"), Kind::InvalidParameters, "模板 gone 不存在");
  EXPECT_EQ(count("drama_skill_templates"), 3);
  ok(skill_delete(s, mine.id));
  EXPECT_EQ(count("drama_skill_templates"), 2);
}

}  // namespace

}  // namespace store_test
