// Run history: the runs of a project and the outputs of each node execution, as the interface
// reports them. Times are the interface's Unix milliseconds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class CommandTable;
}

namespace tavrin_app_lib::ai_workflow::run_history {

struct WorkflowRun {
  std::string id;
  std::string project_id;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::string status;
  std::int32_t total_nodes = 0;
  std::int32_t success_nodes = 0;
  std::int32_t failed_nodes = 0;
  std::string trigger_kind;
};
TAVRIN_RECORD(WorkflowRun, "tavrin_app_lib::ai_workflow::run_history", " 一次工作流运行", TAVRIN_FIELD(id),
    TAVRIN_FIELD(project_id), TAVRIN_FIELD(started_at), TAVRIN_FIELD(finished_at), TAVRIN_FIELD(status),
    TAVRIN_FIELD(total_nodes), TAVRIN_FIELD(success_nodes), TAVRIN_FIELD(failed_nodes), TAVRIN_FIELD(trigger_kind));

// One execution of a node in a run; a cleaned output has no data and a cleanup time.
struct WorkflowRunNodeOutput {
  std::string id;
  std::string run_id;
  std::string project_id;
  std::optional<std::string> node_id;
  std::string node_type;
  std::optional<std::string> node_label;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::string status;
  std::optional<std::string> output_kind;
  std::optional<std::string> output_data;  // the interface's JSON text
  std::optional<std::string> error_message;
  std::optional<std::int64_t> elapsed_ms;
  std::optional<std::int64_t> artifacts_cleaned_at;
};
TAVRIN_RECORD(WorkflowRunNodeOutput, "tavrin_app_lib::ai_workflow::run_history", " 节点一次执行的产出",
    TAVRIN_FIELD(id), TAVRIN_FIELD(run_id), TAVRIN_FIELD(project_id), TAVRIN_FIELD(node_id),
    TAVRIN_FIELD(node_type), TAVRIN_FIELD(node_label), TAVRIN_FIELD(started_at), TAVRIN_FIELD(finished_at),
    TAVRIN_FIELD(status), TAVRIN_FIELD(output_kind), TAVRIN_FIELD(output_data), TAVRIN_FIELD(error_message),
    TAVRIN_FIELD(elapsed_ms), TAVRIN_FIELD(artifacts_cleaned_at));

// A node output to record; its id is made by the interface.
struct WorkflowNodeOutputDraft {
  std::string id;
  std::string run_id;
  std::string project_id;
  std::optional<std::string> node_id;
  std::string node_type;
  std::optional<std::string> node_label;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::string status;
  std::optional<std::string> output_kind;
  std::optional<std::string> output_data;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> elapsed_ms;
};
TAVRIN_RECORD(WorkflowNodeOutputDraft, "tavrin_app_lib::ai_workflow::run_history", " 待记录的节点产出",
    TAVRIN_FIELD(id), TAVRIN_FIELD(run_id), TAVRIN_FIELD(project_id), TAVRIN_FIELD(node_id),
    TAVRIN_FIELD(node_type), TAVRIN_FIELD(node_label), TAVRIN_FIELD(started_at), TAVRIN_FIELD(finished_at),
    TAVRIN_FIELD(status), TAVRIN_FIELD(output_kind), TAVRIN_FIELD(output_data), TAVRIN_FIELD(error_message),
    TAVRIN_FIELD(elapsed_ms));

void register_run_history_commands(shell::CommandTable& t);

}  // namespace tavrin_app_lib::ai_workflow::run_history
