/*
 * Reads and writes the tables behind drama projects, from the script down to generated video
 * outputs, as free functions that take a Store and return results instead of throwing for database
 * errors. A project holds episodes, an episode beats, a beat its plans, and a plan shots and video
 * tasks; each beat points at one current plan, and the pipeline readers follow that pointer.
 * Script import rebuilds the outline first and then links its beats to global assets. Start-up
 * code fails tasks left unfinished and then refreshes the built-in skill templates.
 */
#include "tavrin/drama/store.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/log.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "tavrin/drama/parse.hpp"

namespace tavrin_app_lib::drama {

using sql::Connection;
using sql::Row;
using sql::SqlError;
using sql::SqlResult;
using namespace types;

namespace {

constexpr std::string_view kStoreTarget = "tavrin_app_lib::drama";

// ---- reading rows into records, column by column in the record's order

struct Cols {
  const Row& row;
  // Index of the next column to read. It advances with each successful or failed read, so a fill
  // overload must name its fields in exactly the order of the SELECT list; two swapped columns of
  // the same type would be exchanged without an error.
  int next = 0;
  std::optional<SqlError> err;
  template <class T>
  void operator()(T& out) {
    // After the first failure the remaining fields are skipped, so `err` keeps the error of the
    // column that went wrong and the record is left half filled. As::from_row checks `err` before
    // it lets the record out.
    if (err) return;
    auto v = row.template get<T>(next++);
    if (!v) err = v.error();
    else out = std::move(*v);
  }
};

// The project row selects `resolution` last.
constexpr std::string_view kProjectColumns =
    "id, name, script_raw, aspect_ratio, episode_duration_target_ms, pinned, created_at, updated_at, last_opened_at, skill_config, "
    "mode, resolution";
// The comma operator evaluates left to right, which is what lets these chains stand for column
// positions. A new column has to be added at the same place here and in each SELECT that reads
// this record; for projects that is kProjectColumns alone.
void fill(Cols& c, DramaProject& p) {
  c(p.id), c(p.name), c(p.script_raw), c(p.aspect_ratio), c(p.episode_duration_target_ms), c(p.pinned), c(p.created_at),
      c(p.updated_at), c(p.last_opened_at), c(p.skill_config), c(p.mode), c(p.resolution);
}
void fill(Cols& c, DramaEpisode& e) { c(e.id), c(e.project_id), c(e.title), c(e.sort_order); }
void fill(Cols& c, DramaBeat& b) {
  c(b.id), c(b.episode_id), c(b.title), c(b.script_text), c(b.duration_target_ms), c(b.sort_order), c(b.current_plan_id);
}
void fill(Cols& c, DramaBeatAsset& a) { c(a.beat_id), c(a.asset_key), c(a.look_key); }
void fill(Cols& c, DramaBeatPlan& p) { c(p.id), c(p.beat_id), c(p.skill_params), c(p.created_at); }
void fill(Cols& c, DramaShot& s) { c(s.id), c(s.plan_id), c(s.prompt), c(s.duration_ms), c(s.sort_order); }
void fill(Cols& c, DramaVideoTask& t) { c(t.id), c(t.plan_id), c(t.prompt), c(t.model), c(t.params), c(t.status), c(t.sort_order); }
void fill(Cols& c, DramaTaskShot& t) { c(t.task_id), c(t.shot_id); }
void fill(Cols& c, DramaTaskOutput& o) {
  c(o.id), c(o.task_id), c(o.attempt), c(o.status), c(o.output_data), c(o.error_message), c(o.created_at);
}
void fill(Cols& c, DramaSkillTemplate& t) {
  c(t.id), c(t.slot), c(t.name), c(t.content), c(t.builtin), c(t.created_at), c(t.updated_at);
}

// Adapter that gives a plain record the `from_row` the typed fetch calls need, so the record types
// stay free of SQL. The fill overload is picked by the type of `value`, so a new record type needs
// an overload above before it can be fetched.
template <class T>
struct As {
  T value;
  static SqlResult<As> from_row(const Row& r) {
    As a;
    Cols c{r};
    fill(c, a.value);
    if (c.err) return std::unexpected(std::move(*c.err));
    return a;
  }
};

// Fetches through As<T> and then moves the records out of their wrappers, so callers get bare
// records in the order of the query. No matching rows give an empty vector, not an error.
template <class T, class... P>
SqlResult<std::vector<T>> all(Connection& c, std::string_view sql, const P&... params) {
  auto rows = TAVRIN_TRY(c.fetch_all<As<T>>(sql, params...));
  std::vector<T> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.value));
  return out;
}

// Keeps three outcomes apart: a failed query or an unreadable column is an error, no row is an
// empty optional, and a row is the record. Callers that require the row turn the empty case into
// an error themselves.
template <class T, class... P>
SqlResult<std::optional<T>> optional_row(Connection& c, std::string_view sql, const P&... params) {
  auto row = TAVRIN_TRY(c.fetch_optional<As<T>>(sql, params...));
  if (!row) return std::optional<T>{};
  return std::optional<T>{std::move((row)->value)};
}

// The caller keeps the pooled connection in a local for as long as it queries, and passes `*c` to
// helpers that take a Connection. That way the same helpers serve both plain reads and the inside
// of a transaction.
error::Result<sql::PooledConnection> connection(const Store& s) {
  auto c = TAVRIN_TRY(s.pool.acquire());
  return c;
}

// Runs one statement on a connection of the pool, committed by itself.
template <class... P>
error::Result<void> exec(const Store& s, std::string_view sql, const P&... params) {
  // The result of the statement is dropped, so callers learn only whether it ran. An UPDATE or
  // DELETE whose id matches no row therefore reports success like one that changed something.
  TAVRIN_TRY_VOID(s.pool.execute(sql, params...));
  return {};
}

std::string trimmed(std::string_view text) { return std::string(parse::trim(text)); }
// Null stays null, which the COALESCE updates read as "keep the stored value". Text of blanks only
// becomes an empty string, which is a value: it overwrites the stored one.
std::optional<std::string> trimmed_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return trimmed(*text);
}

error::Result<DramaProject> read_project(Connection& c, std::string_view id) {
  // Built on the first call and reused afterwards; the statement text does not depend on the
  // arguments.
  static const std::string sql = "SELECT " + std::string(kProjectColumns) + " FROM drama_projects WHERE id = ?1";
  auto row = TAVRIN_TRY(optional_row<DramaProject>(c, sql, id));
  // A missing project is an error here, unlike in optional_row, because the callers have no use
  // for an empty answer.
  if (!row) return std::unexpected(SqlError::row_not_found());
  return std::move(*row);
}

// The next attempt number of a task's outputs (1 for the first).
SqlResult<std::int64_t> next_attempt(Connection& c, std::string_view task_id) {
  // COALESCE covers the task without outputs, where MAX is null: 0 + 1 gives 1. With attempts 1, 2
  // and 5 stored the answer is 6, so gaps are not filled. The number holds only while the caller's
  // transaction lasts, so it must be read in the one that inserts the output.
  return c.fetch_one<std::int64_t>("SELECT COALESCE(MAX(attempt), 0) + 1 FROM drama_task_outputs WHERE task_id = ?1", task_id);
}

// Writes two rows that must agree, the output and the status of its task, so it belongs inside a
// transaction of the caller. `attempt` has to be set beforehand, as both record_output and
// recover_interrupted_tasks do.
error::Result<void> insert_output(Connection& c, const DramaTaskOutput& o) {
  TAVRIN_TRY_VOID(c.execute(
      "INSERT INTO drama_task_outputs (id, task_id, attempt, status, output_data, error_message, artifacts_cleaned_at, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)",
      o.id, o.task_id, o.attempt, o.status, o.output_data, o.error_message, o.created_at));
  // The task takes over the status of its newest output, so readers can tell how a task stands
  // without looking at its outputs.
  TAVRIN_TRY_VOID(c.execute("UPDATE drama_video_tasks SET status = ?1 WHERE id = ?2", o.status, o.task_id));
  return {};
}

// Records an output as the task's next attempt and gives the task its status. IMMEDIATE (the SQL
// layer begins every transaction so): two recordings of one task queue up and take distinct numbers.
error::Result<DramaTaskOutput> record_output(const Store& s, DramaTaskOutput o) {
  return s.pool.transaction([&](Connection& c) -> error::Result<DramaTaskOutput> {
    // The attempt the caller put in `o` is overwritten, which is why callers pass 0. `o` is this
    // function's own copy, and it is returned with the number that was stored.
    o.attempt = TAVRIN_TRY(next_attempt(c, o.task_id));
    TAVRIN_TRY_VOID(insert_output(c, o));
    return o;
  });
}

// Starts from the beat's current plan and loads only what hangs on that plan; shots and tasks of
// the beat's other plans are left out. The lists come back flat, to be matched through their ids:
// `task_shots` pairs tasks with shots, and `outputs` names its task.
error::Result<DramaBeatPipeline> load_pipeline(Connection& c, std::string_view beat_id) {
  DramaBeatPipeline out;
  out.plan = TAVRIN_TRY(optional_row<DramaBeatPlan>(c,
                                                "SELECT p.id, p.beat_id, p.skill_params, p.created_at FROM drama_beat_plans p "
                                                "JOIN drama_beats b ON b.current_plan_id = p.id WHERE b.id = ?1",
                                                beat_id));
  // A beat without a current plan, or an unknown beat id, ends here with empty lists and no error.
  if (!out.plan) return out;
  // A reference into `out`, valid because `out.plan` is not assigned again below.
  const std::string& plan_id = out.plan->id;
  out.shots = TAVRIN_TRY(all<DramaShot>(
      c, "SELECT id, plan_id, prompt, duration_ms, sort_order FROM drama_shots WHERE plan_id = ?1 ORDER BY sort_order ASC", plan_id));
  out.tasks = TAVRIN_TRY(all<DramaVideoTask>(
      c,
      "SELECT id, plan_id, prompt, model, params, status, sort_order FROM drama_video_tasks WHERE plan_id = ?1 "
      "ORDER BY sort_order ASC",
      plan_id));
  out.task_shots = TAVRIN_TRY(all<DramaTaskShot>(
      c,
      "SELECT ts.task_id, ts.shot_id FROM drama_task_shots ts JOIN drama_video_tasks t ON t.id = ts.task_id WHERE t.plan_id = ?1",
      plan_id));
  // Within a task the highest attempt comes first, so the first output met for a task is its
  // latest.
  out.outputs = TAVRIN_TRY(all<DramaTaskOutput>(
      c,
      "SELECT o.id, o.task_id, o.attempt, o.status, o.output_data, o.error_message, o.created_at FROM drama_task_outputs o "
      "JOIN drama_video_tasks t ON t.id = o.task_id WHERE t.plan_id = ?1 ORDER BY o.task_id ASC, o.attempt DESC",
      plan_id));
  return out;
}

// The built-in templates' guard: absent and built-in templates are refused.
error::Result<void> check_user_template(const Store& s, std::string_view id) {
  // Reads just the flag, which gives the guard two distinct refusals: no row at all, and a row
  // whose flag is not 0. It changes nothing itself, so skill_save and skill_delete call it before
  // their own statement.
  auto builtin = TAVRIN_TRY(s.pool.fetch_optional<std::int64_t>("SELECT builtin FROM drama_skill_templates WHERE id = ?1", id));
  if (!builtin) return std::unexpected(error::Error::invalid_parameters("模板 " + std::string(id) + " 不存在"));
  if (*builtin != 0) return std::unexpected(error::Error::invalid_parameters(std::string(kBuiltinReadOnlyMessage)));
  return {};
}

// Report counts are 32 bits wide. A larger count stops at UINT32_MAX instead of wrapping round to
// a small, believable number.
std::uint32_t count32(std::size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clock and ids

std::int64_t now_ts(const common::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  // A system clock set before 1970 would give a negative count; it is stored as 0 instead. The
  // cast drops fractions, so 1999 ms after the epoch gives 1 second.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Same rule as now_ts with milliseconds kept: 1999 ms stays 1999. The two units must not be mixed
// in one column; the asset rows written by resolve_beat_assets use milliseconds, the drama rows
// seconds.
std::int64_t now_ms(const common::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Version 4 ids are random, so they say nothing about creation order. Queries that need an order
// use sort_order, created_at or rowid, and parse_script counts on this randomness when it orders
// its link writes.
std::string new_id() { return common::Uuid::new_v4().to_string(); }

// ---------------------------------------------------------------------------------------------
// Projects

error::Result<std::vector<DramaProject>> list_projects(const Store& s) {
  // Pinned projects come first, and within each group the most recently updated one leads. This
  // makes `updated_at` visible to the user as position in the list, which matters for each setter
  // that touches it.
  static const std::string sql =
      "SELECT " + std::string(kProjectColumns) + " FROM drama_projects ORDER BY pinned DESC, updated_at DESC";
  auto c = TAVRIN_TRY(connection(s));
  return TAVRIN_TRY(all<DramaProject>(*c, sql));
}

error::Result<DramaProject> load_project_row(const Store& s, std::string_view id) {
  auto c = TAVRIN_TRY(connection(s));
  return read_project(*c, id);
}

error::Result<DramaProject> create_project(const Store& s, const DramaProjectDraft& draft) {
  const std::string id = new_id();
  const std::int64_t now = s.now_ts();
  // The mode is trimmed before it is compared and stored: " short " counts as "short", while
  // blanks alone fall back to "drama".
  std::string mode = trimmed(draft.mode);
  if (mode.empty()) mode = "drama";
  // One transaction: a failure leaves no project without the rows its mode needs.
  return s.pool.transaction([&](Connection& c) -> error::Result<DramaProject> {
    TAVRIN_TRY_VOID(c.execute(
        "INSERT INTO drama_projects (id, name, script_raw, aspect_ratio, resolution, episode_duration_target_ms, pinned, created_at, "
        "updated_at, last_opened_at, mode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?7, NULL, ?8)",
        id, trimmed(draft.name), draft.script_raw, draft.aspect_ratio, draft.resolution, draft.episode_duration_target_ms, now, mode));
    // A short has one fixed episode, beat and plan, made here so that it can be worked on at once
    // without a script import. Other modes start with an empty outline.
    if (mode == "short") {
      const std::string episode = new_id(), beat = new_id(), plan = new_id();
      TAVRIN_TRY_VOID(c.execute("INSERT INTO drama_episodes (id, project_id, title, sort_order) VALUES (?1, ?2, ?3, 0.0)", episode, id,
                            "短片"));
      // The beat and its plan refer to each other, so they cannot both be complete on insertion.
      // The beat goes in with no current plan, the plan follows with the beat's id, and the update
      // below closes the circle.
      TAVRIN_TRY_VOID(c.execute(
          "INSERT INTO drama_beats (id, episode_id, title, script_text, duration_target_ms, sort_order, current_plan_id) "
          "VALUES (?1, ?2, ?3, '', NULL, 0.0, NULL)",
          beat, episode, "片段"));
      TAVRIN_TRY_VOID(c.execute("INSERT INTO drama_beat_plans (id, beat_id, skill_params, created_at) VALUES (?1, ?2, '{}', ?3)", plan,
                            beat, now));
      TAVRIN_TRY_VOID(c.execute("UPDATE drama_beats SET current_plan_id = ?1 WHERE id = ?2", plan, beat));
    }
    // Read back inside the transaction instead of being assembled from the draft, so the result
    // also carries columns the INSERT does not name, such as skill_config, as the table filled
    // them.
    return read_project(c, id);
  });
}

// Null fields of the patch keep their stored values through COALESCE, so this call cannot set a
// column to null. `updated_at` moves even when the whole patch is empty, and with it the project's
// place in list_projects.
error::Result<void> update_project(const Store& s, std::string_view id, const DramaProjectPatch& patch) {
  return exec(s,
              "UPDATE drama_projects SET name = COALESCE(?1, name), aspect_ratio = COALESCE(?2, aspect_ratio), "
              "script_raw = COALESCE(?3, script_raw), updated_at = ?4 WHERE id = ?5",
              trimmed_opt(patch.name), patch.aspect_ratio, patch.script_raw, s.now_ts(), id);
}

// Writes both values as given. Unlike in update_project, a null resolution is stored as null and
// clears the earlier choice, so the caller must pass the current one to keep it.
error::Result<void> set_project_format(const Store& s, std::string_view id, std::string_view aspect_ratio,
                                       const std::optional<std::string>& resolution) {
  return exec(s, "UPDATE drama_projects SET aspect_ratio = ?1, resolution = ?2, updated_at = ?3 WHERE id = ?4", aspect_ratio,
              resolution, s.now_ts(), id);
}

// Null removes the target; parse_script then stores no durations for the beats it creates. Beats
// that already exist are not recalculated by this call.
error::Result<void> set_project_duration(const Store& s, std::string_view id, std::optional<std::int64_t> target_ms) {
  return exec(s, "UPDATE drama_projects SET episode_duration_target_ms = ?1, updated_at = ?2 WHERE id = ?3", target_ms, s.now_ts(), id);
}

error::Result<void> set_project_skill_config(const Store& s, std::string_view project_id, std::string_view skill_config) {
  return exec(s, "UPDATE drama_projects SET skill_config = ?1, updated_at = ?2 WHERE id = ?3", skill_config, s.now_ts(), project_id);
}

// Sets the state it is given and does not flip the stored one, so repeating a call does no harm to
// the pin. It also moves `updated_at`, which puts the project at the top of the group it enters.
error::Result<void> toggle_pin(const Store& s, std::string_view id, bool pinned) {
  return exec(s, "UPDATE drama_projects SET pinned = ?1, updated_at = ?2 WHERE id = ?3", std::int64_t{pinned ? 1 : 0}, s.now_ts(), id);
}

error::Result<void> mark_opened(const Store& s, std::string_view id) {
  // `updated_at` is left alone on purpose of ordering: merely opening a project must not move it
  // up in list_projects.
  return exec(s, "UPDATE drama_projects SET last_opened_at = ?1 WHERE id = ?2", s.now_ts(), id);
}

error::Result<void> delete_project(const Store& s, std::string_view id) { return exec(s, "DELETE FROM drama_projects WHERE id = ?1", id); }

// ---------------------------------------------------------------------------------------------
// Episodes and beats

error::Result<DramaOutline> load_outline(const Store& s, std::string_view project_id) {
  auto c = TAVRIN_TRY(connection(s));
  DramaOutline out;
  out.episodes = TAVRIN_TRY(all<DramaEpisode>(
      *c, "SELECT id, project_id, title, sort_order FROM drama_episodes WHERE project_id = ?1 ORDER BY sort_order ASC", project_id));
  // Beats of episodes with equal sort orders stay grouped by episode.
  out.beats = TAVRIN_TRY(all<DramaBeat>(
      *c,
      "SELECT b.id, b.episode_id, b.title, b.script_text, b.duration_target_ms, b.sort_order, b.current_plan_id FROM drama_beats b "
      "JOIN drama_episodes e ON e.id = b.episode_id WHERE e.project_id = ?1 ORDER BY e.sort_order ASC, e.rowid ASC, b.sort_order ASC",
      project_id));
  out.beat_assets = TAVRIN_TRY(all<DramaBeatAsset>(
      *c,
      "SELECT a.beat_id, a.asset_key, a.look_key FROM drama_beat_assets a JOIN drama_beats b ON b.id = a.beat_id "
      "JOIN drama_episodes e ON e.id = b.episode_id WHERE e.project_id = ?1",
      project_id));
  return out;
}

// The position is the caller's choice and is not checked against the other episodes. The returned
// record is the one that was written, with its title trimmed, so no second read is needed.
error::Result<DramaEpisode> create_episode(const Store& s, std::string_view project_id, std::string_view title, double sort_order) {
  DramaEpisode e{new_id(), std::string(project_id), trimmed(title), sort_order};
  TAVRIN_TRY_VOID(exec(s, "INSERT INTO drama_episodes (id, project_id, title, sort_order) VALUES (?1, ?2, ?3, ?4)", e.id, e.project_id,
                       e.title, e.sort_order));
  return e;
}

// Title and position can be changed separately or together, since a null argument leaves its
// column as it is. An episode's order cannot be cleared this way.
error::Result<void> update_episode(const Store& s, std::string_view id, const std::optional<std::string>& title, std::optional<double> sort_order) {
  return exec(s, "UPDATE drama_episodes SET title = COALESCE(?1, title), sort_order = COALESCE(?2, sort_order) WHERE id = ?3",
              trimmed_opt(title), sort_order, id);
}

error::Result<void> delete_episode(const Store& s, std::string_view id) { return exec(s, "DELETE FROM drama_episodes WHERE id = ?1", id); }

error::Result<DramaBeat> create_beat(const Store& s, const DramaBeatDraft& draft) {
  // A new beat has neither a target duration nor a plan. Until create_plan or set_current_plan
  // gives it one, load_pipeline returns an empty pipeline for it.
  DramaBeat b{new_id(), draft.episode_id, trimmed(draft.title), draft.script_text, std::nullopt, draft.sort_order, std::nullopt};
  TAVRIN_TRY_VOID(exec(s,
                       "INSERT INTO drama_beats (id, episode_id, title, script_text, duration_target_ms, sort_order, current_plan_id) "
                       "VALUES (?1, ?2, ?3, ?4, NULL, ?5, NULL)",
                       b.id, b.episode_id, b.title, b.script_text, b.sort_order));
  return b;
}

// Changes text only. The asset links made from the old title and script stay until reextract_beat
// or replace_beat_assets rewrites them. The title is trimmed, the script text is stored as it
// comes.
error::Result<void> update_beat(const Store& s, std::string_view id, const std::optional<std::string>& title,
                                const std::optional<std::string>& script_text) {
  return exec(s, "UPDATE drama_beats SET title = COALESCE(?1, title), script_text = COALESCE(?2, script_text) WHERE id = ?3",
              trimmed_opt(title), script_text, id);
}

// Episode and position change in one statement, so a beat is not seen in the new episode with its
// old position. Positions are doubles: 1.5 places a beat between neighbours at 1 and 2 without
// renumbering them.
error::Result<void> set_beat_position(const Store& s, std::string_view id, std::string_view episode_id, double sort_order) {
  return exec(s, "UPDATE drama_beats SET episode_id = ?1, sort_order = ?2 WHERE id = ?3", episode_id, sort_order, id);
}

// Null is stored as null and clears the duration, unlike the COALESCE updates, where null means no
// change.
error::Result<void> set_beat_duration(const Store& s, std::string_view id, std::optional<std::int64_t> duration_ms) {
  return exec(s, "UPDATE drama_beats SET duration_target_ms = ?1 WHERE id = ?2", duration_ms, id);
}

error::Result<void> delete_beat(const Store& s, std::string_view id) { return exec(s, "DELETE FROM drama_beats WHERE id = ?1", id); }

namespace {
// A beat's links replaced by `links`, inside the caller's transaction.
error::Result<void> write_beat_links(Connection& c, std::string_view beat_id, std::span<const DramaBeatAsset> links) {
  TAVRIN_TRY_VOID(c.execute("DELETE FROM drama_beat_assets WHERE beat_id = ?1", beat_id));
  // The beat comes from the `beat_id` argument; the `beat_id` inside each link is not read. OR
  // REPLACE lets a later link take the place of an earlier one that collides with it on a unique
  // key, instead of failing the whole replacement.
  for (const auto& l : links)
    TAVRIN_TRY_VOID(c.execute("INSERT OR REPLACE INTO drama_beat_assets (beat_id, asset_key, look_key) VALUES (?1, ?2, ?3)", beat_id,
                          l.asset_key, l.look_key));
  return {};
}
}  // namespace

// The transaction joins the delete to the inserts: if one link cannot be written, the beat keeps
// the links it had. An empty span removes them all.
error::Result<void> replace_beat_assets(const Store& s, std::string_view beat_id, std::span<const DramaBeatAsset> links) {
  return s.pool.transaction([&](Connection& c) -> error::Result<void> { return write_beat_links(c, beat_id, links); });
}

// ---------------------------------------------------------------------------------------------
// Script import

namespace {

// Names to keys of the global assets. Several assets may share a name: rows are read in insertion
// order and the last wins, so the same asset is chosen every time.
using AssetsByName = std::unordered_map<std::string, std::string>;
error::Result<AssetsByName> assets_by_name(Connection& c) {
  AssetsByName by_name;
  auto rows = TAVRIN_TRY((c.fetch_all<std::tuple<std::string, std::string>>("SELECT key, name FROM assets ORDER BY rowid ASC")));
  by_name.reserve(rows.size());
  // With two assets named A, keys k1 then k2 by rowid, the second assignment leaves A pointing at
  // k2. Rows are (key, name) while the map is name to key, hence the swapped order of the
  // arguments.
  for (auto& [key, name] : rows) by_name.insert_or_assign(std::move(name), std::move(key));
  return by_name;
}

// Finds or creates the assets a beat names, inside the caller's transaction (so an asset never stays
// without its look), and appends their keys to `keys` in the order the beat names them, each once;
// `by_name` gains the assets created, so that one map serves every beat of a script, and the keys
// point into it. Returns the number of assets created.
error::Result<std::uint32_t> resolve_beat_assets(const Store& s, Connection& c, AssetsByName& by_name, std::string_view title,
                                                 std::string_view text, std::vector<const std::string*>& keys) {
  // A name with the type it would get as a new asset. The type is not part of the lookup: a name
  // already in `by_name` keeps its existing asset whatever type that has, and if a scene and a
  // character share a new name, the character, being listed first, decides.
  struct Candidate {
    std::string name;
    const char* type;
  };
  std::vector<Candidate> candidates;
  for (auto& name : parse::extract_characters(text)) candidates.push_back({std::move(name), "character"});
  if (auto scene = parse::extract_scene_name(title)) candidates.push_back({std::move(*scene), "scene"});

  // Each name to its asset: one already known, or one this beat creates (once per name).
  struct NewAsset {
    // Both pointers lead into an entry of `by_name`. An unordered_map keeps its elements in place
    // when it rehashes, so they stay valid while more names are added; they would not survive an
    // erase or the end of the map.
    const std::string* name;
    const std::string* key;
    std::string look;
    const char* type;
  };
  std::vector<NewAsset> created;
  // Holds addresses of map values, not key texts, so a repeated name is recognised by its entry.
  // It lives for one call: the same asset named by two beats is appended to `keys` once for each
  // of them.
  std::unordered_set<const std::string*> linked;
  for (auto& cand : candidates) {
    auto it = by_name.find(cand.name);
    if (it == by_name.end()) {
      // Adding the name to the map at once is what makes a second mention, in this beat or a later
      // one, find the same asset instead of creating another. The row itself is inserted further
      // down, so if the transaction fails the map must be discarded with it.
      it = by_name.emplace(std::move(cand.name), common::Uuid::new_v7().to_string()).first;
      created.push_back({&it->first, &it->second, common::Uuid::new_v7().to_string(), cand.type});
    }
    // Each name has an asset of its own, so a key is linked once when its entry is.
    if (linked.insert(&it->second).second) keys.push_back(&it->second);
  }
  // One time for the whole batch, so assets created for the same beat carry equal timestamps.
  const std::int64_t now = s.now_ms();
  // The asset goes in before its look, since the look refers to the asset's key.
  for (const auto& a : created) {
    TAVRIN_TRY_VOID(c.execute(
        "INSERT INTO assets (key, name, type, description, tags, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, '[]', ?5, ?5)", *a.key,
        *a.name, a.type, "剧本解析提取", now));
    TAVRIN_TRY_VOID(c.execute(
        "INSERT INTO asset_looks (key, asset_key, name, gen_spec, created_at, updated_at) VALUES (?1, ?2, ?3, NULL, ?4, ?4)", a.look,
        *a.key, "默认形象", now));
  }
  return count32(created.size());
}

// A beat's links replaced by links to `keys` (without looks), inside the caller's transaction.
error::Result<void> write_beat_keys(Connection& c, std::string_view beat_id, std::span<const std::string* const> keys) {
  TAVRIN_TRY_VOID(c.execute("DELETE FROM drama_beat_assets WHERE beat_id = ?1", beat_id));
  for (const auto* key : keys)
    TAVRIN_TRY_VOID(c.execute("INSERT OR REPLACE INTO drama_beat_assets (beat_id, asset_key, look_key) VALUES (?1, ?2, NULL)", beat_id,
                              *key));
  return {};
}

// A script's import writes tens of megabytes in one transaction, ten statements for each of
// thousands of scenes. Each statement journals the pages it changes (the foreign keys may abort it),
// and once one journal has passed 64 KiB SQLite keeps them in a temporary file, a write per page;
// with the default page cache (2 MB) the changed pages are spilled to the log and read back too. The
// import's connection keeps its statement journals in memory (each is emptied when its statement
// ends) and up to 64 MB of pages, taken only as they are, and its usual settings again afterwards.
template <class Fn>
error::Result<void> import_transaction(const Store& s, Fn&& fn) {
  auto c = TAVRIN_TRY(s.pool.acquire());
  // The current values are read from the connection rather than assumed, so whatever it was
  // configured with can be put back before another user of the pool receives it.
  const auto cache = TAVRIN_TRY(c->fetch_one<std::int64_t>("PRAGMA cache_size"));
  const auto temp = TAVRIN_TRY(c->fetch_one<std::int64_t>("PRAGMA temp_store"));
  // Before the transaction begins: where its journals go is chosen then.
  TAVRIN_TRY_VOID(c->execute_script("PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY;"));
  // The result is kept and not unwrapped here. Returning early on failure would hand the
  // connection back to the pool with the import's settings still in force.
  auto r = c->transaction(std::forward<Fn>(fn));
  auto restored = c->execute_script("PRAGMA cache_size = " + std::to_string(cache) + "; PRAGMA temp_store = " +
                                    std::to_string(temp) + ";");
  // When both the transaction and the restoring fail, the transaction's error is the one reported,
  // as it explains why nothing was imported. An error from restoring alone is returned although
  // the data has been committed.
  TAVRIN_TRY_VOID(std::move(r));
  return restored;
}

}  // namespace

// Works in two committed steps: the outline, then the assets and links. If the second step fails
// the call returns an error, but the new outline stays, without its links. Existing episodes are
// replaced, not merged, so edits made to them since the last import do not carry over.
error::Result<DramaParseReport> parse_script(const Store& s, std::string_view project_id) {
  using ProjectScript = std::tuple<std::string, std::optional<std::int64_t>>;
  auto [script, target] = TAVRIN_TRY(s.pool.fetch_one<ProjectScript>(
      "SELECT script_raw, episode_duration_target_ms FROM drama_projects WHERE id = ?1", project_id));
  // The script is read and split before the write transaction opens, so the write lock is not held
  // during that work. Line endings are normalised first, so the splitter sees one form of them.
  const auto episodes = parse::split_episodes(parse::normalize_line_endings(script));

  struct NewBeat {
    std::string id, title, text;
  };
  // Filled by the first transaction and read by the second. It sits outside both because the asset
  // step needs the ids given to the beats together with their text.
  std::vector<NewBeat> beats;
  DramaParseReport report;
  TAVRIN_TRY_VOID(import_transaction(s, [&](Connection& c) -> error::Result<void> {
    // Deletes and inserts share the transaction, so a failed import leaves the old outline in
    // place. A script that splits into no episodes still removes the old ones and reports zero
    // counts.
    TAVRIN_TRY_VOID(c.execute("DELETE FROM drama_episodes WHERE project_id = ?1", project_id));
    for (std::size_t i = 0; i < episodes.size(); ++i) {
      const std::string episode_id = new_id();
      TAVRIN_TRY_VOID(c.execute("INSERT INTO drama_episodes (id, project_id, title, sort_order) VALUES (?1, ?2, ?3, ?4)", episode_id,
                            project_id, episodes[i].title, static_cast<double>(i + 1)));
      const auto chunks = parse::split_beats(episodes[i].text);
      // Starts out as nulls, which is what gets stored when the project has no target.
      std::vector<std::optional<std::int64_t>> durations(chunks.size());
      if (target) {
        std::vector<std::size_t> weights;
        weights.reserve(chunks.size());
        for (const auto& b : chunks) weights.push_back(parse::char_count(b.text));
        // The target is for one episode, so each episode shares out the full amount among its own
        // beats, with their character counts as weights. A target of 60000 and three beats passes
        // 60000 and three weights, and the loop below needs three values back.
        const auto allocated = parse::allocate_beat_durations(*target, weights);
        for (std::size_t j = 0; j < chunks.size(); ++j) durations[j] = allocated[j];
      }
      for (std::size_t j = 0; j < chunks.size(); ++j) {
        NewBeat b{new_id(), chunks[j].title, chunks[j].text};
        TAVRIN_TRY_VOID(c.execute(
            "INSERT INTO drama_beats (id, episode_id, title, script_text, duration_target_ms, sort_order, current_plan_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL)",
            b.id, episode_id, b.title, b.text, durations[j], static_cast<double>(j + 1)));
        beats.push_back(std::move(b));
      }
    }
    return {};
  }));
  report.episode_count = count32(episodes.size());
  report.beat_count = count32(beats.size());
  // The new outline is committed; each beat's assets are then found or created and linked, all in
  // one transaction through one map of the assets read once: a script of a great many beats and
  // names costs one commit, and a failure leaves none of its assets behind.
  TAVRIN_TRY_VOID(import_transaction(s, [&](Connection& c) -> error::Result<void> {
    auto by_name = TAVRIN_TRY(assets_by_name(c));
    std::vector<const std::string*> keys;
    // ends[i] is the length of `keys` after beat i, so one flat vector serves all beats. If three
    // beats name 2, 0 and 3 assets, `ends` is 2, 2, 5, and the beats own the ranges [0,2), [2,2)
    // and [2,5).
    std::vector<std::size_t> ends;
    ends.reserve(beats.size());
    for (const auto& b : beats) {
      // Run in script order, since each beat's range in `keys` starts where the previous one ended
      // and the map grows from beat to beat. A name introduced by the first beat counts as created
      // once and is only linked by later ones.
      report.assets_created += TAVRIN_TRY(resolve_beat_assets(s, c, by_name, b.title, b.text, keys));
      ends.push_back(keys.size());
    }
    // Counts links, not distinct assets: one character appearing in three beats adds three.
    report.assets_linked = count32(keys.size());
    // The links are written in the order of the beats' ids, which are random: in script order each
    // beat's links would land on a page of their own anywhere in the table's key, and once that key
    // outgrows the page cache every beat would read and write pages back from the log.
    std::vector<std::size_t> order(beats.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Only the indices are sorted. `beats` and `ends` keep the script order that the range lookup
    // below relies on. The projection returns a reference, so no id is copied for a comparison.
    std::ranges::sort(order, {}, [&](std::size_t i) -> const std::string& { return beats[i].id; });
    for (const auto i : order) {
      // Beat 0 has no predecessor and starts at 0. The range is found from the script index i, not
      // from the position in `order`.
      const std::size_t begin = i == 0 ? 0 : ends[i - 1];
      TAVRIN_TRY_VOID(write_beat_keys(c, beats[i].id, std::span(keys).subspan(begin, ends[i] - begin)));
    }
    return {};
  }));
  return report;
}

// Title and text come from the caller and are not stored, so the links can be made from words that
// differ from the saved beat. Lookup, creation and linking share one transaction: if linking
// fails, no newly created asset is left over. Only the two asset counts of the report are set
// here.
error::Result<DramaParseReport> reextract_beat_assets(const Store& s, std::string_view beat_id, std::string_view title, std::string_view text) {
  return s.pool.transaction([&](Connection& c) -> error::Result<DramaParseReport> {
    auto by_name = TAVRIN_TRY(assets_by_name(c));
    std::vector<const std::string*> keys;
    DramaParseReport report;
    report.assets_created = TAVRIN_TRY(resolve_beat_assets(s, c, by_name, title, text, keys));
    TAVRIN_TRY_VOID(write_beat_keys(c, beat_id, keys));
    report.assets_linked = count32(keys.size());
    return report;
  });
}

// The same work on the title and script text as saved, so text changed through update_beat has to
// be stored before this is called.
error::Result<DramaParseReport> reextract_beat(const Store& s, std::string_view beat_id) {
  auto [title, text] =
      TAVRIN_TRY((s.pool.fetch_one<std::tuple<std::string, std::string>>("SELECT title, script_text FROM drama_beats WHERE id = ?1", beat_id)));
  return reextract_beat_assets(s, beat_id, title, text);
}

// ---------------------------------------------------------------------------------------------
// Plans and shots

error::Result<DramaBeatPlan> create_plan(const Store& s, std::string_view beat_id, std::string_view skill_params) {
  DramaBeatPlan p{new_id(), std::string(beat_id), std::string(skill_params), s.now_ts()};
  return s.pool.transaction([&](Connection& c) -> error::Result<DramaBeatPlan> {
    TAVRIN_TRY_VOID(c.execute("INSERT INTO drama_beat_plans (id, beat_id, skill_params, created_at) VALUES (?1, ?2, ?3, ?4)", p.id,
                          p.beat_id, p.skill_params, p.created_at));
    TAVRIN_TRY_VOID(c.execute("UPDATE drama_beats SET current_plan_id = ?1 WHERE id = ?2", p.id, p.beat_id));
    return p;
  });
}

error::Result<std::vector<DramaBeatPlan>> list_beat_plans(const Store& s, std::string_view beat_id) {
  auto c = TAVRIN_TRY(connection(s));
  return TAVRIN_TRY(all<DramaBeatPlan>(
      *c, "SELECT id, beat_id, skill_params, created_at FROM drama_beat_plans WHERE beat_id = ?1 ORDER BY created_at DESC", beat_id));
}

error::Result<void> set_current_plan(const Store& s, std::string_view beat_id, std::string_view plan_id) {
  // Both ids are in the condition, so a plan that exists but belongs to another beat is refused
  // just like an unknown one. Otherwise the beat could show another beat's shots and tasks.
  const auto n = TAVRIN_TRY(
      s.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM drama_beat_plans WHERE id = ?1 AND beat_id = ?2", plan_id, beat_id));
  if (n == 0) return std::unexpected(error::Error::invalid_parameters(std::string(kPlanNotOfBeatMessage)));
  return exec(s, "UPDATE drama_beats SET current_plan_id = ?1 WHERE id = ?2", plan_id, beat_id);
}

// Replaces the whole list, and each shot gets a new id even if its text is unchanged. Ids from
// before the call are void, so drafts for set_plan_tasks must take their shot ids from the result.
// Shots are returned in the order of the drafts, not sorted by sort_order.
error::Result<std::vector<DramaShot>> set_plan_shots(const Store& s, std::string_view plan_id, std::span<const DramaShotDraft> shots) {
  return s.pool.transaction([&](Connection& c) -> error::Result<std::vector<DramaShot>> {
    TAVRIN_TRY_VOID(c.execute("DELETE FROM drama_shots WHERE plan_id = ?1", plan_id));
    std::vector<DramaShot> out;
    out.reserve(shots.size());
    for (const auto& d : shots) {
      DramaShot shot{new_id(), std::string(plan_id), d.prompt, d.duration_ms, d.sort_order};
      TAVRIN_TRY_VOID(c.execute("INSERT INTO drama_shots (id, plan_id, prompt, duration_ms, sort_order) VALUES (?1, ?2, ?3, ?4, ?5)", shot.id,
                            shot.plan_id, shot.prompt, shot.duration_ms, shot.sort_order));
      out.push_back(std::move(shot));
    }
    return out;
  });
}

error::Result<DramaShot> add_shot(const Store& s, std::string_view plan_id, const std::optional<std::string>& task_id, std::string_view prompt,
                                  std::int64_t duration_ms) {
  // The order 0 is a placeholder; `body` replaces it before the insert.
  DramaShot shot{new_id(), std::string(plan_id), std::string(prompt), duration_ms, 0};
  auto body = [&](Connection& c) -> error::Result<DramaShot> {
    // Places the shot after the last one: a highest order of 2.5 gives 3.5, and a plan without
    // shots gives 1.
    shot.sort_order = TAVRIN_TRY(c.fetch_one<double>("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM drama_shots WHERE plan_id = ?1", plan_id));
    TAVRIN_TRY_VOID(c.execute("INSERT INTO drama_shots (id, plan_id, prompt, duration_ms, sort_order) VALUES (?1, ?2, ?3, ?4, ?5)", shot.id,
                          shot.plan_id, shot.prompt, shot.duration_ms, shot.sort_order));
    if (task_id) TAVRIN_TRY_VOID(c.execute("INSERT INTO drama_task_shots (task_id, shot_id) VALUES (?1, ?2)", *task_id, shot.id));
    return shot;
  };
  // With a task, the shot and its link are written together: a link that fails leaves no shot.
  if (task_id) return s.pool.transaction(body);
  // Without a task there is no link to keep in step with the shot, so the same steps run on an
  // ordinary connection.
  auto c = TAVRIN_TRY(connection(s));
  return body(*c);
}

// A null prompt or duration keeps the stored value. The shot's id is unchanged, so its task links
// hold, which is not so after set_plan_shots.
error::Result<void> update_shot(const Store& s, std::string_view id, const std::optional<std::string>& prompt,
                                std::optional<std::int64_t> duration_ms) {
  return exec(s, "UPDATE drama_shots SET prompt = COALESCE(?1, prompt), duration_ms = COALESCE(?2, duration_ms) WHERE id = ?3", prompt,
              duration_ms, id);
}

error::Result<void> delete_shot(const Store& s, std::string_view id) { return exec(s, "DELETE FROM drama_shots WHERE id = ?1", id); }

error::Result<DramaBeatPipeline> load_beat_pipeline_rows(const Store& s, std::string_view beat_id) {
  auto c = TAVRIN_TRY(connection(s));
  return load_pipeline(*c, beat_id);
}

// ---------------------------------------------------------------------------------------------
// Video tasks and outputs

error::Result<std::vector<DramaVideoTask>> set_plan_tasks(const Store& s, std::string_view plan_id, std::span<const DramaVideoTaskDraft> tasks) {
  return s.pool.transaction([&](Connection& c) -> error::Result<std::vector<DramaVideoTask>> {
    TAVRIN_TRY_VOID(c.execute("DELETE FROM drama_video_tasks WHERE plan_id = ?1", plan_id));
    std::vector<DramaVideoTask> out;
    out.reserve(tasks.size());
    for (const auto& d : tasks) {
      DramaVideoTask t{new_id(), std::string(plan_id), d.prompt, d.model, d.params, "idle", d.sort_order};
      TAVRIN_TRY_VOID(c.execute(
          "INSERT INTO drama_video_tasks (id, plan_id, prompt, model, params, status, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          t.id, t.plan_id, t.prompt, t.model, t.params, t.status, t.sort_order));
      // The shot ids are used as given, so the shots must have been written before the tasks that
      // refer to them.
      for (const auto& shot_id : d.shot_ids)
        TAVRIN_TRY_VOID(c.execute("INSERT INTO drama_task_shots (task_id, shot_id) VALUES (?1, ?2)", t.id, shot_id));
      out.push_back(std::move(t));
    }
    return out;
  });
}

// Appends an idle task behind the plan's last one, with the same numbering as add_shot, and links
// no shots to it; add_shot can attach new ones through its task id.
error::Result<DramaVideoTask> add_task(const Store& s, std::string_view plan_id, std::string_view prompt, std::string_view model,
                                       std::string_view params) {
  DramaVideoTask t{new_id(), std::string(plan_id), std::string(prompt), std::string(model), std::string(params), "idle", 0};
  auto c = TAVRIN_TRY(connection(s));
  t.sort_order =
      TAVRIN_TRY(c->fetch_one<double>("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM drama_video_tasks WHERE plan_id = ?1", plan_id));
  TAVRIN_TRY_VOID(c->execute(
      "INSERT INTO drama_video_tasks (id, plan_id, prompt, model, params, status, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", t.id,
      t.plan_id, t.prompt, t.model, t.params, t.status, t.sort_order));
  return t;
}

// Null arguments keep their columns. The status and the outputs are not touched, so a finished
// task keeps its results after its prompt or model has changed.
error::Result<void> update_task(const Store& s, std::string_view id, const std::optional<std::string>& prompt,
                                const std::optional<std::string>& model, const std::optional<std::string>& params) {
  return exec(s,
              "UPDATE drama_video_tasks SET prompt = COALESCE(?1, prompt), model = COALESCE(?2, model), params = COALESCE(?3, params) "
              "WHERE id = ?4",
              prompt, model, params, id);
}

// Changes the task alone and records no output. It suits states such as "queued" or "running",
// which have no result yet; finished work goes through add_task_output, which sets the status as
// well. The text is not checked here.
error::Result<void> set_task_status(const Store& s, std::string_view id, std::string_view status) {
  return exec(s, "UPDATE drama_video_tasks SET status = ?1 WHERE id = ?2", status, id);
}

error::Result<DramaTaskOutput> add_task_output(const Store& s, std::string_view task_id, std::string_view status,
                                               const std::optional<std::string>& output_data, const std::optional<std::string>& error_message) {
  return record_output(s, DramaTaskOutput{new_id(), std::string(task_id), 0, std::string(status), output_data, error_message, s.now_ts()});
}

// Restoring appends a copy and leaves history as it was. With attempts 1, 2 and 3, restoring 1
// adds attempt 4 with the content and status of 1; since outputs are read with the highest attempt
// first, the copy becomes the latest.
error::Result<DramaTaskOutput> restore_task_output(const Store& s, std::string_view output_id) {
  using Source = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;
  auto [task_id, status, output_data, error_message] = TAVRIN_TRY(
      s.pool.fetch_one<Source>("SELECT task_id, status, output_data, error_message FROM drama_task_outputs WHERE id = ?1", output_id));
  return record_output(s, DramaTaskOutput{new_id(), std::move(task_id), 0, std::move(status), std::move(output_data),
                                          std::move(error_message), s.now_ts()});
}

// One pipeline for each beat, in the same order as the beats of load_outline; a beat without a
// plan still takes its place with an empty entry, so positions match. Cost grows with the beats:
// one query for the ids and up to five for each beat, 51 for ten beats that all have plans.
error::Result<std::vector<DramaBeatPipeline>> load_project_pipeline(const Store& s, std::string_view project_id) {
  auto c = TAVRIN_TRY(connection(s));
  const auto beat_ids = TAVRIN_TRY(c->fetch_all<std::string>(
      "SELECT b.id FROM drama_beats b JOIN drama_episodes e ON e.id = b.episode_id WHERE e.project_id = ?1 "
      "ORDER BY e.sort_order ASC, e.rowid ASC, b.sort_order ASC",
      project_id));
  std::vector<DramaBeatPipeline> out;
  out.reserve(beat_ids.size());
  for (const auto& id : beat_ids) out.push_back(TAVRIN_TRY(load_pipeline(*c, id)));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Skill templates

error::Result<std::vector<DramaSkillTemplate>> skill_list(const Store& s) {
  auto c = TAVRIN_TRY(connection(s));
  return TAVRIN_TRY(all<DramaSkillTemplate>(
      *c,
      "SELECT id, slot, name, content, builtin, created_at, updated_at FROM drama_skill_templates "
      "ORDER BY slot ASC, builtin DESC, updated_at DESC"));
}

error::Result<DramaSkillTemplate> skill_save(const Store& s, const DramaSkillTemplateDraft& draft) {
  const std::int64_t now = s.now_ts();
  // Without an id the draft becomes a new user template, never a built-in one: the flag is written
  // as 0. Numbered parameters let ?5 fill both timestamps.
  if (!draft.id) {
    DramaSkillTemplate t{new_id(), draft.slot, draft.name, draft.content, false, now, now};
    TAVRIN_TRY_VOID(exec(s,
                         "INSERT INTO drama_skill_templates (id, slot, name, content, builtin, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5)",
                         t.id, t.slot, t.name, t.content, now));
    return t;
  }
  // Must come before the update, whose own condition tests only the id and would overwrite a
  // built-in template.
  TAVRIN_TRY_VOID(check_user_template(s, *draft.id));
  TAVRIN_TRY_VOID(exec(s, "UPDATE drama_skill_templates SET slot = ?1, name = ?2, content = ?3, updated_at = ?4 WHERE id = ?5", draft.slot,
                       draft.name, draft.content, now, *draft.id));
  // The draft lacks the creation time, so the stored row is read back to return a complete
  // template.
  auto c = TAVRIN_TRY(connection(s));
  auto row = TAVRIN_TRY(optional_row<DramaSkillTemplate>(
      *c, "SELECT id, slot, name, content, builtin, created_at, updated_at FROM drama_skill_templates WHERE id = ?1", *draft.id));
  if (!row) return std::unexpected(SqlError::row_not_found());
  return std::move(*row);
}

error::Result<void> skill_delete(const Store& s, std::string_view id) {
  // Refuses built-in and unknown ids, so unlike the other delete functions here, deleting
  // something absent is an error.
  TAVRIN_TRY_VOID(check_user_template(s, id));
  return exec(s, "DELETE FROM drama_skill_templates WHERE id = ?1", id);
}

// ---------------------------------------------------------------------------------------------
// Start-up

namespace {

// Gives each task still marked running or queued a failed output with a message, so the
// interruption shows up in its history like any other attempt. insert_output also sets the task to
// "failed", so a second run finds nothing to repair. One transaction covers them all: an error
// leaves every task as it was. Returns the number repaired.
error::Result<std::size_t> recover_interrupted_tasks(const Store& s) {
  const std::int64_t now = s.now_ts();
  return s.pool.transaction([&](Connection& c) -> error::Result<std::size_t> {
    // Read inside the transaction, so a task cannot change between being found and being repaired.
    const auto ids = TAVRIN_TRY(c.fetch_all<std::string>("SELECT id FROM drama_video_tasks WHERE status IN ('running', 'queued')"));
    for (const auto& id : ids) {
      DramaTaskOutput o{new_id(), id, 0, "failed", std::nullopt, std::string(kInterruptedMessage), now};
      o.attempt = TAVRIN_TRY(next_attempt(c, id));
      TAVRIN_TRY_VOID(insert_output(c, o));
    }
    return ids.size();
  });
}

error::Result<void> seed_builtin(const Store& s, std::string_view id, std::string_view slot, std::string_view name, std::string_view content,
                                 std::int64_t now) {
  // The fixed id makes seeding repeatable: the first run inserts, later runs meet the conflict and
  // replace only the content and update time. Slot, name and creation time stay as first stored,
  // so changing the slot or name passed here has no effect on an existing row.
  return exec(s,
              "INSERT INTO drama_skill_templates (id, slot, name, content, builtin, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5) "
              "ON CONFLICT(id) DO UPDATE SET content = excluded.content, updated_at = excluded.updated_at",
              id, slot, name, content, now);
}

}  // namespace

// To be called before new work is started, because recovery takes any running or queued task for
// an interrupted one and would fail it. Neither step returns an error: problems are logged and
// start-up goes on, and seeding is tried even when recovery failed.
void recover_tasks_and_seed_skills(const Store& s) {
  if (auto n = recover_interrupted_tasks(s); !n) {
    common::log::warn(kStoreTarget, "[drama] 孤儿任务复位失败（不阻塞启动）: {}", n.error().message());
  } else if (*n > 0) {
    common::log::info(kStoreTarget, "[drama] 启动复位 {} 个孤儿 running 任务", *n);
  }
  seed_builtin_skills(s);
}

void seed_builtin_skills(const Store& s) {
  const std::int64_t now = s.now_ts();
  auto seeded = seed_builtin(s, kBuiltinShotGenId, "shot_gen", "通用剧情叙事拆解", builtin_shot_gen_prompt(), now);
  // Runs only if the first template was stored, so `seeded` holds the first error met and one
  // warning covers both. The two writes are separate, so the first stays if the second fails.
  if (seeded) seeded = seed_builtin(s, kBuiltinPolishId, "polish", "通用润色", builtin_polish_prompt(), now);
  if (!seeded) {
    common::log::warn(kStoreTarget, "[drama] 内置技能模板种子失败（不阻塞启动）: {}", seeded.error().message());
    return;
  }
  common::log::info(kStoreTarget, "[drama] 内置技能模板种子 upsert 完成");
}

// Avoids writing when both stored texts already equal the built-in ones, which also leaves their
// update times alone. If either differs, both are seeded again.
void seed_builtin_skills_if_stale(const Store& s) {
  auto current = [&](std::string_view id, std::string_view content) {
    auto stored = s.pool.fetch_optional<std::string>("SELECT content FROM drama_skill_templates WHERE id = ?1", id);
    // The checks peel off one layer at a time: the query worked, a row exists, its text matches. A
    // failed read or a missing row thus counts as stale and leads to seeding.
    return stored && *stored && **stored == content;
  };
  if (current(kBuiltinShotGenId, builtin_shot_gen_prompt()) && current(kBuiltinPolishId, builtin_polish_prompt())) return;
  seed_builtin_skills(s);
}

}  // namespace tavrin_app_lib::drama
