// Runs and node outputs as the interface reports them; the back end makes no ids and no times here.

#include "common/result.hpp"
#include "tavrin/ai_workflow/run_history.hpp"

#include "internal.hpp"
#include "tavrin/ai_workflow/commands.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::ai_workflow::run_history {

namespace {

using sql::Row;
using sql::SqlResult;

// The order must match the tuple in OutputRow::from_row, which reads by position. A column added
// here needs a tuple element, a binding and a field at the same place.
constexpr std::string_view kOutputColumns =
    "id, run_id, project_id, node_id, node_type, node_label, started_at, finished_at, status, output_kind, output_data, "
    "error_message, elapsed_ms, artifacts_cleaned_at";

// Gives fetch_all the from_row hook it reads rows through; callers then unwrap `v`.
struct OutputRow {
  WorkflowRunNodeOutput v;
  static SqlResult<OutputRow> from_row(const Row& r) {
    // The optional elements stand for columns that may be NULL. node_id is one of them because an
    // output outlives its deleted node.
    auto row = TAVRIN_TRY(sql::read_row<std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::string,
                                             std::optional<std::string>, std::int64_t, std::optional<std::int64_t>,
                                             std::string, std::optional<std::string>, std::optional<std::string>,
                                             std::optional<std::string>, std::optional<std::int64_t>,
                                             std::optional<std::int64_t>>>(r));
    // The bindings refer to `row`, so the moves below take the strings out of it without copying.
    auto& [id, run, project, node, type, label, started, finished, status, kind, data, err, elapsed, cleaned] = row;
    return OutputRow{WorkflowRunNodeOutput{std::move(id), std::move(run), std::move(project), std::move(node),
                                           std::move(type), std::move(label), started, finished, std::move(status),
                                           std::move(kind), std::move(data), std::move(err), elapsed, cleaned}};
  }
};

struct RunRow {
  WorkflowRun v;
  static SqlResult<RunRow> from_row(const Row& r) {
    // Positions follow the SELECT in ai_workflow_query_runs. The finish time is optional because a
    // run has none until ai_workflow_finish_run sets it.
    auto row = TAVRIN_TRY(sql::read_row<std::tuple<std::string, std::string, std::int64_t, std::optional<std::int64_t>,
                                             std::string, std::int64_t, std::int64_t, std::int64_t, std::string>>(r));
    auto& [id, project, started, finished, status, total, success, failed, trigger] = row;
    // The counters are stored as 64-bit integers; the low 32 bits are kept.
    return RunRow{WorkflowRun{std::move(id), std::move(project), started, finished, std::move(status),
                              static_cast<std::int32_t>(total), static_cast<std::int32_t>(success),
                              static_cast<std::int32_t>(failed), std::move(trigger)}};
  }
};

// `tail` is pasted into the statement, so it must be fixed SQL text; values belong in `params`,
// bound to ?1, ?2 and so on. The callers here pass literal clauses.
template <class... P>
error::Result<std::vector<WorkflowRunNodeOutput>> query_outputs(shell::App& app, std::string_view tail, const P&... params) {
  auto pool = TAVRIN_TRY(pool_of(app));
  auto rows = TAVRIN_TRY(pool.fetch_all<OutputRow>("SELECT " + std::string(kOutputColumns) +
                                                " FROM ai_workflow_run_node_outputs " + std::string(tail),
                                                params...));
  std::vector<WorkflowRunNodeOutput> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.v));
  return out;
}

}  // namespace

// Each entry lists its argument names in the order of the handler's parameters, so the two must
// change together. Callers spell the names in camel case: run_id arrives as runId.
void register_run_history_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  using std::string;
  // A run starts as 'running' with zero counters and no finish time. The values are bound in the
  // statement's order, not the command's: trigger_kind is the third argument but ?5. The caller
  // chooses run_id, and an id already in the table comes back as a database error.
  t.add("ai_workflow_create_run", Mode::Blocking, {"run_id", "project_id", "trigger_kind", "total_nodes", "started_at"},
        [](App& app, string run_id, string project_id, string trigger_kind, std::int32_t total_nodes,
           std::int64_t started_at) -> error::Result<void> {
          auto pool = TAVRIN_TRY(pool_of(app));
          TAVRIN_TRY_VOID(pool.execute(
              "INSERT INTO ai_workflow_runs (id, project_id, started_at, finished_at, status, total_nodes, "
              "success_nodes, failed_nodes, trigger_kind) VALUES (?1, ?2, ?3, NULL, 'running', ?4, 0, 0, ?5)",
              run_id, project_id, started_at, total_nodes, trigger_kind));
          return {};
        },
        " 记录一次运行的开始");
  // An id that matches no run updates nothing and still succeeds. The status text is stored as
  // received, and a second call overwrites the first.
  t.add("ai_workflow_finish_run", Mode::Blocking, {"run_id", "status", "success_nodes", "failed_nodes", "finished_at"},
        [](App& app, string run_id, string status, std::int32_t success_nodes, std::int32_t failed_nodes,
           std::int64_t finished_at) -> error::Result<void> {
          auto pool = TAVRIN_TRY(pool_of(app));
          TAVRIN_TRY_VOID(pool.execute(
              "UPDATE ai_workflow_runs SET status = ?1, success_nodes = ?2, failed_nodes = ?3, finished_at = ?4 WHERE id = ?5",
              status, success_nodes, failed_nodes, finished_at, run_id));
          return {};
        },
        " 记录一次运行的结束");
  // SQLite reads a negative LIMIT as no limit and a negative OFFSET as zero, so limit -1 with
  // offset -5 returns every run of the project.
  t.add("ai_workflow_query_runs", Mode::Blocking, {"project_id", "limit", "offset"},
        [](App& app, string project_id, std::int64_t limit, std::int64_t offset) -> error::Result<std::vector<WorkflowRun>> {
          auto pool = TAVRIN_TRY(pool_of(app));
          auto rows = TAVRIN_TRY(pool.fetch_all<RunRow>(
              "SELECT id, project_id, started_at, finished_at, status, total_nodes, success_nodes, failed_nodes, "
              "trigger_kind FROM ai_workflow_runs WHERE project_id = ?1 ORDER BY started_at DESC LIMIT ?2 OFFSET ?3",
              project_id, limit, offset));
          std::vector<WorkflowRun> out;
          out.reserve(rows.size());
          for (auto& r : rows) out.push_back(std::move(r.v));
          return out;
        },
        " 分页列出项目的运行（最新在前）");
  // artifacts_cleaned_at is not among the inserted columns; it gets its time later, when the
  // output is cleaned. The thirteen placeholders follow the column list, so both must be edited
  // together.
  t.add("ai_workflow_record_node_output", Mode::Blocking, {"draft"},
        [](App& app, WorkflowNodeOutputDraft d) -> error::Result<void> {
          auto pool = TAVRIN_TRY(pool_of(app));
          TAVRIN_TRY_VOID(pool.execute(
              "INSERT INTO ai_workflow_run_node_outputs (id, run_id, project_id, node_id, node_type, node_label, "
              "started_at, finished_at, status, output_kind, output_data, error_message, elapsed_ms) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
              d.id, d.run_id, d.project_id, d.node_id, d.node_type, d.node_label, d.started_at, d.finished_at, d.status,
              d.output_kind, d.output_data, d.error_message, d.elapsed_ms));
          return {};
        },
        " 记录一个节点的产出");
  // Outputs with equal start times come back in no defined order.
  t.add("ai_workflow_query_run_outputs", Mode::Blocking, {"run_id"},
        [](App& app, string run_id) { return query_outputs(app, "WHERE run_id = ?1 ORDER BY started_at ASC", run_id); },
        " 一次运行的全部产出（按开始时间）");
  // The descending order is applied before LIMIT, so a small limit keeps the newest outputs. Each
  // run may add a row for the same node.
  t.add("ai_workflow_query_node_outputs", Mode::Blocking, {"node_id", "limit"},
        [](App& app, string node_id, std::int64_t limit) {
          return query_outputs(app, "WHERE node_id = ?1 ORDER BY started_at DESC LIMIT ?2", node_id, limit);
        },
        " 一个节点的历史产出（最新在前）");
  t.add("ai_workflow_query_latest_node_outputs", Mode::Blocking, {"project_id"},
        [](App& app, string project_id) -> error::Result<std::vector<WorkflowRunNodeOutput>> {
          auto pool = TAVRIN_TRY(pool_of(app));
          // Ranks each node's outputs from newest to oldest and keeps rank 1. The status filter
          // sits inside the subquery, ahead of the ranking: with a completed output at 110 and a
          // failed one at 210, the node still gets the one from 110. Rows without a node are left
          // out, as they would otherwise form one shared group. Naming the columns in the outer
          // SELECT keeps `rn` away from the positional read.
          auto rows = TAVRIN_TRY(pool.fetch_all<OutputRow>(
              "SELECT " + std::string(kOutputColumns) +
                  " FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY node_id ORDER BY started_at DESC) AS rn "
                  "FROM ai_workflow_run_node_outputs WHERE project_id = ?1 AND node_id IS NOT NULL "
                  "AND status IN ('completed', 'skipped')) WHERE rn = 1",
              project_id));
          std::vector<WorkflowRunNodeOutput> out;
          out.reserve(rows.size());
          for (auto& r : rows) out.push_back(std::move(r.v));
          return out;
        },
        " 项目中每个节点最近一次成功的产出");
  t.add("ai_workflow_get_run_output_by_id", Mode::Blocking, {"output_id"},
        [](App& app, string output_id) -> error::Result<std::optional<WorkflowRunNodeOutput>> {
          auto rows = TAVRIN_TRY(query_outputs(app, "WHERE id = ?1", output_id));
          // An unknown id is an ordinary answer, null to the caller, and not an error.
          if (rows.empty()) return std::nullopt;
          return std::move(rows.front());
        },
        " 按 id 读取一个产出");
}

}  // namespace tavrin_app_lib::ai_workflow::run_history
