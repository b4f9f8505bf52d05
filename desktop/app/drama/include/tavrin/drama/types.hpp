// The drama pipeline's records: the rows of the ten drama tables as the interface sees them, and the
// drafts and patches it sends. A key given twice keeps its last value; the four JSON-text columns
// (skill_config, skill_params, params, output_data) travel as strings and are never parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"

namespace tavrin_app_lib::drama::types {

inline constexpr const char* kModule = "tavrin_app_lib::drama::types";
inline constexpr common::RecordOptions kLastWins{common::Duplicates::LastWins};

// The members and the field list of the record macro are two separate lists: a member added here
// is unknown to the macro until it is listed there too.
struct DramaProject {
  std::string id;
  std::string name;
  std::string script_raw;
  std::string aspect_ratio;
  std::optional<std::string> resolution;
  // Empty means that no budget is set. The duration has its own setter because DramaProjectPatch
  // cannot express clearing a value.
  std::optional<std::int64_t> episode_duration_target_ms;
  bool pinned = false;
  // Unix seconds, not milliseconds: now_ts is the clock of the drama tables.
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_opened_at;
  std::string skill_config;
  std::string mode;
};
TAVRIN_RECORD_EX(DramaProject, kModule, "", kLastWins, TAVRIN_FIELD(id), TAVRIN_FIELD(name), TAVRIN_FIELD(script_raw),
                 TAVRIN_FIELD(aspect_ratio),
                 TAVRIN_FIELD_DOC(resolution, "项目目标分辨率档位（480p/720p/1080p/4K；None=未设置，生成时用模型默认档）"),
                 TAVRIN_FIELD(episode_duration_target_ms), TAVRIN_FIELD(pinned), TAVRIN_FIELD(created_at), TAVRIN_FIELD(updated_at),
                 TAVRIN_FIELD(last_opened_at),
                 TAVRIN_FIELD_DOC(skill_config,
                                  "项目级技能配置 JSON（{\"shot_gen\": templateId|null, \"polish\": templateId|null}；空对象=全走内置默认）"),
                 TAVRIN_FIELD_DOC(mode, "项目模式：drama=剧集（默认）| short=短片（无剧本、手动拆片段）"))

struct DramaProjectDraft {
  std::string name;
  std::string script_raw;
  std::string aspect_ratio;
  std::optional<std::string> resolution;
  std::optional<std::int64_t> episode_duration_target_ms;
  std::string mode;
};
TAVRIN_RECORD_EX(DramaProjectDraft, kModule, "", kLastWins, TAVRIN_FIELD(name), TAVRIN_FIELD(script_raw), TAVRIN_FIELD(aspect_ratio),
                 TAVRIN_FIELD_DOC(resolution, "同 DramaProject.resolution"), TAVRIN_FIELD(episode_duration_target_ms),
                 TAVRIN_FIELD_DOC(mode, "项目模式：drama=剧集（默认）| short=短片（无剧本、手动拆片段）"))

struct DramaProjectPatch {
  // An empty optional has one meaning only, so a patch cannot tell "leave as it is" from "clear".
  // Resolution and the target duration, which can be cleared, are therefore absent here and go
  // through set_project_format and set_project_duration.
  std::optional<std::string> name;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> script_raw;
};
TAVRIN_RECORD_EX(DramaProjectPatch, kModule, "", kLastWins, TAVRIN_FIELD(name), TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(script_raw))

struct DramaEpisode {
  std::string id;
  std::string project_id;
  std::string title;
  // Being a double, it can place a row between two neighbours without renumbering them: 1.5 falls
  // between 1.0 and 2.0.
  double sort_order = 0;
};
TAVRIN_RECORD_EX(DramaEpisode, kModule, "", kLastWins, TAVRIN_FIELD(id), TAVRIN_FIELD(project_id), TAVRIN_FIELD(title),
                 TAVRIN_FIELD(sort_order))

struct DramaBeat {
  std::string id;
  std::string episode_id;
  std::string title;
  std::string script_text;
  std::optional<std::int64_t> duration_target_ms;
  double sort_order = 0;
  // Selects which of the beat's plans the pipeline loads. While it is empty, the beat's pipeline
  // has no plan and empty lists; create_plan and set_current_plan change it.
  std::optional<std::string> current_plan_id;
};
TAVRIN_RECORD_EX(DramaBeat, kModule, "", kLastWins, TAVRIN_FIELD(id), TAVRIN_FIELD(episode_id), TAVRIN_FIELD(title),
                 TAVRIN_FIELD(script_text), TAVRIN_FIELD(duration_target_ms), TAVRIN_FIELD(sort_order), TAVRIN_FIELD(current_plan_id))

struct DramaBeatDraft {
  std::string episode_id;
  std::string title;
  std::string script_text;
  double sort_order = 0;
};
TAVRIN_RECORD_EX(DramaBeatDraft, kModule, "", kLastWins, TAVRIN_FIELD(episode_id), TAVRIN_FIELD(title), TAVRIN_FIELD(script_text),
                 TAVRIN_FIELD(sort_order))

struct DramaBeatAsset {
  // Ignored when links are written: replace_beat_assets uses its own beat_id for each entry, so
  // the two cannot disagree.
  std::string beat_id;
  std::string asset_key;
  std::optional<std::string> look_key;
};
TAVRIN_RECORD_EX(DramaBeatAsset, kModule, "", kLastWins, TAVRIN_FIELD(beat_id), TAVRIN_FIELD(asset_key), TAVRIN_FIELD(look_key))

struct DramaOutline {
  // Three flat lists rather than a tree. A reader joins them by id: beats to episodes through
  // episode_id, links to beats through beat_id.
  std::vector<DramaEpisode> episodes;
  std::vector<DramaBeat> beats;
  std::vector<DramaBeatAsset> beat_assets;
};
TAVRIN_RECORD_EX(DramaOutline, kModule, " 工作台一次性加载的大纲（集 + Beat + 出场关联）", kLastWins, TAVRIN_FIELD(episodes),
                 TAVRIN_FIELD(beats), TAVRIN_FIELD(beat_assets))

struct DramaParseReport {
  std::uint32_t episode_count = 0;
  std::uint32_t beat_count = 0;
  std::uint32_t assets_created = 0;
  std::uint32_t assets_linked = 0;
};
TAVRIN_RECORD_EX(DramaParseReport, kModule, " 剧本解析结果摘要", kLastWins, TAVRIN_FIELD(episode_count), TAVRIN_FIELD(beat_count),
                 TAVRIN_FIELD(assets_created), TAVRIN_FIELD(assets_linked))

struct DramaBeatPlan {
  std::string id;
  std::string beat_id;
  std::string skill_params;
  std::int64_t created_at = 0;
};
TAVRIN_RECORD_EX(DramaBeatPlan, kModule, "", kLastWins, TAVRIN_FIELD(id), TAVRIN_FIELD(beat_id), TAVRIN_FIELD(skill_params),
                 TAVRIN_FIELD(created_at))

struct DramaShot {
  std::string id;
  std::string plan_id;
  std::string prompt;
  // Milliseconds, while the built-in shot prompt asks the model for durationSec in whole seconds:
  // a reply of 4 corresponds to 4000 here.
  std::int64_t duration_ms = 0;
  double sort_order = 0;
};
TAVRIN_RECORD_EX(DramaShot, kModule, "", kLastWins, TAVRIN_FIELD(id), TAVRIN_FIELD(plan_id), TAVRIN_FIELD(prompt),
                 TAVRIN_FIELD(duration_ms), TAVRIN_FIELD(sort_order))

struct DramaShotDraft {
  // Drafts carry no id, so after saving them the caller has to take the shots' ids from the rows
  // that set_plan_shots returns.
  std::string prompt;
  std::int64_t duration_ms = 0;
  double sort_order = 0;
};
TAVRIN_RECORD_EX(DramaShotDraft, kModule, "", kLastWins, TAVRIN_FIELD(prompt), TAVRIN_FIELD(duration_ms), TAVRIN_FIELD(sort_order))

struct DramaVideoTask {
  std::string id;
  std::string plan_id;
  std::string prompt;
  std::string model;
  std::string params;
  // add_task_output copies the status of the new output here. "queued" and "running" do not
  // outlast a restart of the application, which turns them into "failed".
  std::string status;
  double sort_order = 0;
};
TAVRIN_RECORD_EX(DramaVideoTask, kModule, "", kLastWins, TAVRIN_FIELD(id), TAVRIN_FIELD(plan_id), TAVRIN_FIELD(prompt),
                 TAVRIN_FIELD(model), TAVRIN_FIELD(params), TAVRIN_FIELD(status), TAVRIN_FIELD(sort_order))

struct DramaVideoTaskDraft {
  std::string prompt;
  std::string model;
  std::string params;
  double sort_order = 0;
  // Ids of shots already saved, so set_plan_shots has to come before set_plan_tasks, which
  // rebuilds the links from this list.
  std::vector<std::string> shot_ids;
};
TAVRIN_RECORD_EX(DramaVideoTaskDraft, kModule, "", kLastWins, TAVRIN_FIELD(prompt), TAVRIN_FIELD(model), TAVRIN_FIELD(params),
                 TAVRIN_FIELD(sort_order), TAVRIN_FIELD(shot_ids))

struct DramaTaskShot {
  std::string task_id;
  std::string shot_id;
};
TAVRIN_RECORD_EX(DramaTaskShot, kModule, "", kLastWins, TAVRIN_FIELD(task_id), TAVRIN_FIELD(shot_id))

struct DramaTaskOutput {
  std::string id;
  std::string task_id;
  // Grows with each output of a task, and the latest attempt is the one that counts. Going back
  // copies an old output as a new attempt: with attempts 1 to 3 stored, restoring 1 adds 4.
  std::int64_t attempt = 0;
  std::string status;
  std::optional<std::string> output_data;
  std::optional<std::string> error_message;
  std::int64_t created_at = 0;
};
TAVRIN_RECORD_EX(DramaTaskOutput, kModule, "", kLastWins, TAVRIN_FIELD(id), TAVRIN_FIELD(task_id), TAVRIN_FIELD(attempt),
                 TAVRIN_FIELD(status), TAVRIN_FIELD(output_data), TAVRIN_FIELD(error_message), TAVRIN_FIELD(created_at))

struct DramaBeatPipeline {
  std::optional<DramaBeatPlan> plan;
  std::vector<DramaShot> shots;
  std::vector<DramaVideoTask> tasks;
  // Joins the tasks and shots of this same record by their ids; a shot without a row here belongs
  // to no task.
  std::vector<DramaTaskShot> task_shots;
  std::vector<DramaTaskOutput> outputs;
};
TAVRIN_RECORD_EX(DramaBeatPipeline, kModule, " Beat 当前 plan 的全量管线数据（③面板一次加载）", kLastWins, TAVRIN_FIELD(plan),
                 TAVRIN_FIELD(shots), TAVRIN_FIELD(tasks), TAVRIN_FIELD(task_shots), TAVRIN_FIELD(outputs))

struct DramaSkillTemplate {
  std::string id;
  std::string slot;
  std::string name;
  std::string content;
  // Marks a template that skill_save and skill_delete refuse to touch. Its text comes from the
  // program and is refreshed at start-up, so changing it means saving a copy.
  bool builtin = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
TAVRIN_RECORD_EX(DramaSkillTemplate, kModule, " 全局技能模板（shot_gen / polish 槽位）", kLastWins, TAVRIN_FIELD(id), TAVRIN_FIELD(slot),
                 TAVRIN_FIELD(name), TAVRIN_FIELD(content), TAVRIN_FIELD(builtin), TAVRIN_FIELD(created_at), TAVRIN_FIELD(updated_at))

struct DramaSkillTemplateDraft {
  std::optional<std::string> id;
  std::string slot;
  std::string name;
  std::string content;
};
TAVRIN_RECORD_EX(DramaSkillTemplateDraft, kModule, " 新建/更新技能模板时的输入（id 为 None = 新建；有值 = 更新）", kLastWins,
                 TAVRIN_FIELD(id), TAVRIN_FIELD(slot), TAVRIN_FIELD(name), TAVRIN_FIELD(content))

}  // namespace tavrin_app_lib::drama::types
