/*
 * Exposes the drama store to the interface as named commands and runs the start-up repair. Each
 * command is an entry in the shell's table: a name, the Async mode, the names of its arguments and
 * a lambda that receives the application, the managed pool and the decoded arguments. The lambda
 * builds a Store for that one call and returns the store function's result unchanged, so rules and
 * error texts belong to the store. No state is kept here between calls; what they share lives in
 * the database.
 */
#include "tavrin/drama/commands.hpp"

#include "tavrin/database/pool.hpp"
#include "tavrin/drama/store.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::drama {

using namespace types;
using shell::App;
using shell::Mode;
using shell::State;
using Pool = State<sql::Pool>;
using OptText = std::optional<std::string>;

namespace {
// Pairs the pool with the application's own clock instead of the default system clock of Store.
// The Store is a temporary that lives until the called function returns, so that function may keep
// no reference to it.
Store store(App& app, const Pool& pool) { return Store{*pool, app.clock_ptr()}; }
}  // namespace

// Has to run before the application starts work on a task: the repair marks "queued" and "running"
// rows as failed and could not tell a live one from a leftover.
void startup(App& app) {
  auto pool = database::managed_pool(app);
  // Without a managed pool there is no database to repair, so the step ends here and no templates
  // are seeded.
  if (!pool) return;
  recover_tasks_and_seed_skills(Store{*pool, app.clock_ptr()});
}

// Fills the command table. Argument names are matched to the lambda's parameters by position,
// after the application and the pool: in drama_toggle_pin "id" goes to the string and "pinned" to
// the bool. Changing the order on one side only would swap or mistype arguments.
void register_drama_commands(shell::CommandTable& t) {
  // ---- projects
  t.add("drama_list_projects", shell::without_settings(Mode::Async), {}, [](App& app, Pool pool) { return list_projects(store(app, pool)); });
  // The lambda takes its strings by value, so the string_view handed to the store points to memory
  // that lives through the call.
  t.add("drama_get_project", shell::without_settings(Mode::Async), {"id"},
        [](App& app, Pool pool, std::string id) { return load_project_row(store(app, pool), id); });
  t.add("drama_create_project", shell::without_settings(Mode::Async), {"draft"},
        [](App& app, Pool pool, DramaProjectDraft draft) { return create_project(store(app, pool), draft); });
  t.add("drama_update_project", shell::without_settings(Mode::Async), {"id", "patch"},
        [](App& app, Pool pool, std::string id, DramaProjectPatch patch) { return update_project(store(app, pool), id, patch); });
  t.add("drama_delete_project", shell::without_settings(Mode::Async), {"id"},
        [](App& app, Pool pool, std::string id) { return delete_project(store(app, pool), id); });
  t.add("drama_toggle_pin", shell::without_settings(Mode::Async), {"id", "pinned"},
        [](App& app, Pool pool, std::string id, bool pinned) { return toggle_pin(store(app, pool), id, pinned); });
  t.add("drama_mark_opened", shell::without_settings(Mode::Async), {"id"}, [](App& app, Pool pool, std::string id) { return mark_opened(store(app, pool), id); });

  // ---- outline
  t.add("drama_load_outline", shell::without_settings(Mode::Async), {"project_id"},
        [](App& app, Pool pool, std::string project_id) { return load_outline(store(app, pool), project_id); });
  // The caller picks sort_order; nothing here looks up the neighbours. To insert between 2 and 3
  // it can send 2.5.
  t.add("drama_create_episode", shell::without_settings(Mode::Async), {"project_id", "title", "sort_order"},
        [](App& app, Pool pool, std::string project_id, std::string title, double sort_order) {
          return create_episode(store(app, pool), project_id, title, sort_order);
        });
  t.add("drama_update_episode", shell::without_settings(Mode::Async), {"id", "title", "sort_order"},
        [](App& app, Pool pool, std::string id, OptText title, std::optional<double> sort_order) {
          return update_episode(store(app, pool), id, title, sort_order);
        });
  t.add("drama_delete_episode", shell::without_settings(Mode::Async), {"id"},
        [](App& app, Pool pool, std::string id) { return delete_episode(store(app, pool), id); });
  t.add("drama_create_beat", shell::without_settings(Mode::Async), {"draft"},
        [](App& app, Pool pool, DramaBeatDraft draft) { return create_beat(store(app, pool), draft); });
  // After a change of the script text, drama_reextract_beat is the command that brings the beat's
  // asset links up to date; this one does not call it.
  t.add("drama_update_beat", shell::without_settings(Mode::Async), {"id", "title", "script_text"},
        [](App& app, Pool pool, std::string id, OptText title, OptText script_text) {
          return update_beat(store(app, pool), id, title, script_text);
        });
  // An empty duration is itself a value here, meaning no target, so it could not be told from
  // "unchanged" as one more optional of drama_update_beat.
  t.add("drama_set_beat_duration", shell::without_settings(Mode::Async), {"id", "duration_target_ms"},
        [](App& app, Pool pool, std::string id, std::optional<std::int64_t> duration_target_ms) {
          return set_beat_duration(store(app, pool), id, duration_target_ms);
        });
  // Episode and order travel together, so a caller that only reorders must still send the beat's
  // present episode_id.
  t.add("drama_set_beat_position", shell::without_settings(Mode::Async), {"id", "episode_id", "sort_order"},
        [](App& app, Pool pool, std::string id, std::string episode_id, double sort_order) {
          return set_beat_position(store(app, pool), id, episode_id, sort_order);
        },
        " Beat 移动：集内排序与跨集移动统一走这条（episode_id 不变即集内重排）");
  t.add("drama_delete_beat", shell::without_settings(Mode::Async), {"id"}, [](App& app, Pool pool, std::string id) { return delete_beat(store(app, pool), id); });
  // The list is the complete new state: a link left out is removed, and an empty list clears the
  // beat.
  t.add("drama_set_beat_assets", shell::without_settings(Mode::Async), {"beat_id", "links"},
        [](App& app, Pool pool, std::string beat_id, std::vector<DramaBeatAsset> links) {
          return replace_beat_assets(store(app, pool), beat_id, links);
        },
        " 替换式写入某 Beat 的出场关联（全删全插，幂等）\n links 中每项的 beat_id 字段会被忽略，统一使用外层 beat_id 参数。");

  // ---- plans and shots
  t.add("drama_create_plan", shell::without_settings(Mode::Async), {"beat_id", "skill_params"},
        [](App& app, Pool pool, std::string beat_id, std::string skill_params) {
          return create_plan(store(app, pool), beat_id, skill_params);
        },
        " 新建规划版本并设为 Beat 当前 plan（旧 plan 保留 → 版本回溯的数据基础）");
  // Comes before drama_set_plan_tasks when both are saved, because the task drafts name shots by
  // the ids returned here.
  t.add("drama_set_plan_shots", shell::without_settings(Mode::Async), {"plan_id", "shots"},
        [](App& app, Pool pool, std::string plan_id, std::vector<DramaShotDraft> shots) {
          return set_plan_shots(store(app, pool), plan_id, shots);
        },
        " 替换式写入 plan 的镜头列表（生成/编辑后整体保存，幂等）");
  t.add("drama_add_shot", shell::without_settings(Mode::Async), {"plan_id", "task_id", "prompt", "duration_ms"},
        [](App& app, Pool pool, std::string plan_id, OptText task_id, std::string prompt, std::int64_t duration_ms) {
          return add_shot(store(app, pool), plan_id, task_id, prompt, duration_ms);
        },
        " 追加单个分镜到 plan（不影响现有分镜，不 full-replace；可选挂到 task）");
  t.add("drama_update_shot", shell::without_settings(Mode::Async), {"id", "prompt", "duration_ms"},
        [](App& app, Pool pool, std::string id, OptText prompt, std::optional<std::int64_t> duration_ms) {
          return update_shot(store(app, pool), id, prompt, duration_ms);
        });
  t.add("drama_delete_shot", shell::without_settings(Mode::Async), {"id"}, [](App& app, Pool pool, std::string id) { return delete_shot(store(app, pool), id); },
        " 删除单个分镜（drama_task_shots 有 ON DELETE CASCADE，关联自动清理）");

  // ---- video tasks and outputs
  t.add("drama_set_plan_tasks", shell::without_settings(Mode::Async), {"plan_id", "tasks"},
        [](App& app, Pool pool, std::string plan_id, std::vector<DramaVideoTaskDraft> tasks) {
          // Like the shot list, this is the whole new state: a task missing from the vector is
          // gone from the plan, whereas drama_add_task leaves the others alone.
          return set_plan_tasks(store(app, pool), plan_id, tasks);
        },
        " 替换式写入 plan 的任务列表（规划后整体保存；task_shots 一并重建）");
  // Takes no shot ids. Shots can reach the new task through drama_add_shot, called with the id of
  // the returned row.
  t.add("drama_add_task", shell::without_settings(Mode::Async), {"plan_id", "prompt", "model", "params"},
        [](App& app, Pool pool, std::string plan_id, std::string prompt, std::string model, std::string params) {
          return add_task(store(app, pool), plan_id, prompt, model, params);
        },
        " 追加单个任务到 plan（不影响现有任务及其 shot 链接）");
  t.add("drama_update_task", shell::without_settings(Mode::Async), {"id", "prompt", "model", "params"},
        [](App& app, Pool pool, std::string id, OptText prompt, OptText model, OptText params) {
          return update_task(store(app, pool), id, prompt, model, params);
        });
  // For steps without a product, such as moving to "running". At the end of an attempt
  // drama_add_task_output sets the status too, so no second call is needed.
  t.add("drama_set_task_status", shell::without_settings(Mode::Async), {"id", "status"},
        [](App& app, Pool pool, std::string id, std::string status) { return set_task_status(store(app, pool), id, status); });
  t.add("drama_add_task_output", shell::without_settings(Mode::Async), {"task_id", "status", "output_data", "error_message"},
        [](App& app, Pool pool, std::string task_id, std::string status, OptText output_data, OptText error_message) {
          return add_task_output(store(app, pool), task_id, status, output_data, error_message);
        },
        " 记录一次任务产物（attempt 自增）；同时把任务状态置为 output 的 status");
  t.add("drama_load_beat_pipeline", shell::without_settings(Mode::Async), {"beat_id"},
        [](App& app, Pool pool, std::string beat_id) { return load_beat_pipeline_rows(store(app, pool), beat_id); },
        " Beat 当前 plan 的全量管线数据（plan 为 NULL 时其余为空数组）");
  t.add("drama_load_project_pipeline", shell::without_settings(Mode::Async), {"project_id"},
        [](App& app, Pool pool, std::string project_id) { return load_project_pipeline(store(app, pool), project_id); },
        " ④预览·导入：项目内全部 Beat（按 集/Beat 排序）当前 plan 的任务+最新产物");

  // ---- script import, project settings, plan versions
  t.add("drama_parse_script", shell::without_settings(Mode::Async), {"project_id"},
        [](App& app, Pool pool, std::string project_id) { return parse_script(store(app, pool), project_id); },
        " 解析项目剧本：重建集/Beat 结构 + 提取角色/场景落全局 assets 并关联。\n"
        " ⚠️ 覆盖式：清空该项目已有 episodes/beats（前端在已有大纲时需二次确认）。");
  t.add("drama_set_project_duration", shell::without_settings(Mode::Async), {"id", "episode_duration_target_ms"},
        [](App& app, Pool pool, std::string id, std::optional<std::int64_t> episode_duration_target_ms) {
          return set_project_duration(store(app, pool), id, episode_duration_target_ms);
        },
        " 项目目标单集时长（NULL = 不设预算）。专用命令而非 patch：Option 语义要支持清空");
  // Both values are written together: to change only the aspect ratio the caller must resend the
  // current resolution, since null clears it.
  t.add("drama_set_project_format", shell::without_settings(Mode::Async), {"id", "aspect_ratio", "resolution"},
        [](App& app, Pool pool, std::string id, std::string aspect_ratio, OptText resolution) {
          return set_project_format(store(app, pool), id, aspect_ratio, resolution);
        },
        " 项目宽高比 + 分辨率档位（resolution NULL = 未设置）。专用命令而非 patch：Option 语义要支持清空");
  t.add("drama_list_beat_plans", shell::without_settings(Mode::Async), {"beat_id"},
        [](App& app, Pool pool, std::string beat_id) { return list_beat_plans(store(app, pool), beat_id); },
        " Beat 的全部规划版本（新→旧）");
  // The plan must be a version of this very beat; kPlanNotOfBeatMessage is the store's text for
  // one that is not.
  t.add("drama_set_current_plan", shell::without_settings(Mode::Async), {"beat_id", "plan_id"},
        [](App& app, Pool pool, std::string beat_id, std::string plan_id) {
          return set_current_plan(store(app, pool), beat_id, plan_id);
        },
        " 切换 Beat 当前规划版本（版本回溯）");
  // History is not rewritten: the caller gets a new output row with a later attempt, and the old
  // row stays.
  t.add("drama_restore_task_output", shell::without_settings(Mode::Async), {"output_id"},
        [](App& app, Pool pool, std::string output_id) { return restore_task_output(store(app, pool), output_id); },
        " 产物版本回退：把指定历史 output 复制为新 attempt（latest wins 语义不变，零 schema 改动）");
  t.add("drama_reextract_beat", shell::without_settings(Mode::Async), {"beat_id"},
        [](App& app, Pool pool, std::string beat_id) { return reextract_beat(store(app, pool), beat_id); },
        " 动态关联：仅重提取该 Beat 的出场资产（剧本原文已改时用；不动集/Beat 结构）");

  // ---- skill templates
  t.add("drama_skill_list", shell::without_settings(Mode::Async), {}, [](App& app, Pool pool) { return skill_list(store(app, pool)); },
        " 全槽位技能模板列表（slot + builtin DESC + updated_at DESC 排序）");
  // The argument is called "template" for the interface; that word is a C++ keyword, so the
  // parameter has another name.
  t.add("drama_skill_save", shell::without_settings(Mode::Async), {"template"},
        [](App& app, Pool pool, DramaSkillTemplateDraft draft) { return skill_save(store(app, pool), draft); },
        " 新建或更新技能模板（id 为 None → 新建 builtin=0；有值 → 更新，拒绝修改 builtin=1）");
  t.add("drama_skill_delete", shell::without_settings(Mode::Async), {"id"}, [](App& app, Pool pool, std::string id) { return skill_delete(store(app, pool), id); },
        " 删除技能模板（拒绝删 builtin=1 的内置模板）");
  // The text is stored without being parsed, so slots are not merged. A caller that changes
  // "polish" has to send the present "shot_gen" along with it.
  t.add("drama_set_project_skill_config", shell::without_settings(Mode::Async), {"project_id", "skill_config"},
        [](App& app, Pool pool, std::string project_id, std::string skill_config) {
          return set_project_skill_config(store(app, pool), project_id, skill_config);
        },
        " 写入项目技能配置（JSON 字符串，如 {\"shot_gen\":\"templateId\",\"polish\":null}）");
}

}  // namespace tavrin_app_lib::drama
