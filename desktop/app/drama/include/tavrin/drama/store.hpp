// The drama pipeline over the application database: projects, episodes and beats, script import,
// beat plans and shots, video tasks with their outputs, skill templates and the start-up repair.
// Every function runs bound statements on the pool; a failure of the database comes back as the
// application error of kind "database" with the SQL layer's text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/drama/types.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::drama {

// Unix seconds on `clock`, 0 before 1970: the clock of every drama table.
std::int64_t now_ts(const common::Clock& clock);
// Unix milliseconds on `clock`, 0 before 1970: the clock of the asset rows that script import writes.
std::int64_t now_ms(const common::Clock& clock);
// A new row id: a random version-4 UUID, lower-case and hyphenated.
std::string new_id();

inline constexpr std::string_view kBuiltinShotGenId = "builtin-shot-gen-default";
inline constexpr std::string_view kBuiltinPolishId = "builtin-polish-default";
inline constexpr std::string_view kInterruptedMessage = "生成被应用退出中断";
inline constexpr std::string_view kBuiltinReadOnlyMessage = "内置模板不可修改，请复制后编辑";
inline constexpr std::string_view kPlanNotOfBeatMessage = "规划版本不属于该叙事单元";
std::string_view builtin_shot_gen_prompt();
std::string_view builtin_polish_prompt();

// What every operation works on: the application database and the clock.
struct Store {
  sql::Pool pool;
  std::shared_ptr<common::Clock> clock = common::system_clock();
  std::int64_t now_ts() const { return drama::now_ts(*clock); }
  std::int64_t now_ms() const { return drama::now_ms(*clock); }
};

// ---- projects
error::Result<std::vector<types::DramaProject>> list_projects(const Store& s);
error::Result<types::DramaProject> load_project_row(const Store& s, std::string_view id);
// The project row, and for mode "short" its episode, beat and current plan, in one transaction.
error::Result<types::DramaProject> create_project(const Store& s, const types::DramaProjectDraft& draft);
error::Result<void> update_project(const Store& s, std::string_view id, const types::DramaProjectPatch& patch);
error::Result<void> set_project_format(const Store& s, std::string_view id, std::string_view aspect_ratio,
                                       const std::optional<std::string>& resolution);
error::Result<void> set_project_duration(const Store& s, std::string_view id, std::optional<std::int64_t> target_ms);
error::Result<void> set_project_skill_config(const Store& s, std::string_view project_id, std::string_view skill_config);
error::Result<void> toggle_pin(const Store& s, std::string_view id, bool pinned);
error::Result<void> mark_opened(const Store& s, std::string_view id);
error::Result<void> delete_project(const Store& s, std::string_view id);

// ---- episodes, beats and their asset links
error::Result<types::DramaOutline> load_outline(const Store& s, std::string_view project_id);
error::Result<types::DramaEpisode> create_episode(const Store& s, std::string_view project_id, std::string_view title,
                                                  double sort_order);
error::Result<void> update_episode(const Store& s, std::string_view id, const std::optional<std::string>& title,
                                   std::optional<double> sort_order);
error::Result<void> delete_episode(const Store& s, std::string_view id);
error::Result<types::DramaBeat> create_beat(const Store& s, const types::DramaBeatDraft& draft);
error::Result<void> update_beat(const Store& s, std::string_view id, const std::optional<std::string>& title,
                                const std::optional<std::string>& script_text);
error::Result<void> set_beat_position(const Store& s, std::string_view id, std::string_view episode_id, double sort_order);
error::Result<void> set_beat_duration(const Store& s, std::string_view id, std::optional<std::int64_t> duration_ms);
error::Result<void> delete_beat(const Store& s, std::string_view id);
// Makes the beat's links exactly `links` (each written for `beat_id`; a repeated asset keeps the later entry).
error::Result<void> replace_beat_assets(const Store& s, std::string_view beat_id, std::span<const types::DramaBeatAsset> links);

// ---- script import
error::Result<types::DramaParseReport> parse_script(const Store& s, std::string_view project_id);
error::Result<types::DramaParseReport> reextract_beat_assets(const Store& s, std::string_view beat_id, std::string_view title,
                                                             std::string_view text);
error::Result<types::DramaParseReport> reextract_beat(const Store& s, std::string_view beat_id);

// ---- plans and shots
error::Result<types::DramaBeatPlan> create_plan(const Store& s, std::string_view beat_id, std::string_view skill_params);
error::Result<std::vector<types::DramaBeatPlan>> list_beat_plans(const Store& s, std::string_view beat_id);
error::Result<void> set_current_plan(const Store& s, std::string_view beat_id, std::string_view plan_id);
error::Result<std::vector<types::DramaShot>> set_plan_shots(const Store& s, std::string_view plan_id,
                                                            std::span<const types::DramaShotDraft> shots);
// The shot and, with a task, its link to the task: both or neither.
error::Result<types::DramaShot> add_shot(const Store& s, std::string_view plan_id, const std::optional<std::string>& task_id,
                                         std::string_view prompt, std::int64_t duration_ms);
error::Result<void> update_shot(const Store& s, std::string_view id, const std::optional<std::string>& prompt,
                                std::optional<std::int64_t> duration_ms);
error::Result<void> delete_shot(const Store& s, std::string_view id);
error::Result<types::DramaBeatPipeline> load_beat_pipeline_rows(const Store& s, std::string_view beat_id);

// ---- video tasks and outputs
error::Result<std::vector<types::DramaVideoTask>> set_plan_tasks(const Store& s, std::string_view plan_id,
                                                                 std::span<const types::DramaVideoTaskDraft> tasks);
error::Result<types::DramaVideoTask> add_task(const Store& s, std::string_view plan_id, std::string_view prompt,
                                              std::string_view model, std::string_view params);
error::Result<void> update_task(const Store& s, std::string_view id, const std::optional<std::string>& prompt,
                                const std::optional<std::string>& model, const std::optional<std::string>& params);
error::Result<void> set_task_status(const Store& s, std::string_view id, std::string_view status);
error::Result<types::DramaTaskOutput> add_task_output(const Store& s, std::string_view task_id, std::string_view status,
                                                      const std::optional<std::string>& output_data,
                                                      const std::optional<std::string>& error_message);
error::Result<types::DramaTaskOutput> restore_task_output(const Store& s, std::string_view output_id);
error::Result<std::vector<types::DramaBeatPipeline>> load_project_pipeline(const Store& s, std::string_view project_id);

// ---- skill templates
error::Result<std::vector<types::DramaSkillTemplate>> skill_list(const Store& s);
error::Result<types::DramaSkillTemplate> skill_save(const Store& s, const types::DramaSkillTemplateDraft& draft);
error::Result<void> skill_delete(const Store& s, std::string_view id);

// The start-up step: tasks left "queued" or "running" become "failed" with an output saying so, and
// the built-in templates are written or refreshed. Failures are logged, never returned.
void recover_tasks_and_seed_skills(const Store& s);
// Only the built-in skill templates, refreshed: what a process that is not the application starting
// does (the tasks it sees running may belong to a live process).
void seed_builtin_skills(const Store& s);
// For a process that is not the application starting (an in-process command): the upsert runs only
// when a built-in template is missing or holds another version's text, so that a short command that
// finds them current writes nothing to the database.
void seed_builtin_skills_if_stale(const Store& s);

}  // namespace tavrin_app_lib::drama
