// Workflow projects, their graphs, the canvases of drama projects and imports into Resolve.

#include "common/result.hpp"
#include "tavrin/ai_workflow/commands.hpp"

#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_map>

#include <common/json.hpp>
#include <common/log.hpp>
#include <common/uuid.hpp>

#include "internal.hpp"
#include "tavrin/ai_workflow/cleanup.hpp"
#include "tavrin/ai_workflow/import_export.hpp"
#include "tavrin/ai_workflow/package.hpp"
#include "tavrin/ai_workflow/run_history.hpp"
#include "tavrin/assets/storage.hpp"
#include "tavrin/database/commands.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/resolve_live/media_pool_import.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/storage_paths.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "tavrin_fs/owned_removal.hpp"

namespace tavrin_app_lib::ai_workflow {

namespace {

namespace fs = std::filesystem;
using common::json::Value;
using sql::Connection;
using sql::Pool;
using detail::kCommandsTarget;
using detail::kProjectColumns;
using error::Error;

// Returns an owned copy, so the caller's text may go away afterwards. Project names, descriptions
// and the import folder name pass through here; text made of nothing but white space comes back
// empty, not absent.
std::string trimmed(std::string_view s) { return std::string(storage_paths::trim_unicode(s)); }

using ProjectRow = std::tuple<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t,
                              std::optional<std::int64_t>, std::int64_t, double, double, double, std::optional<std::string>>;

// The names bind by position, so their order must match both ProjectRow and the column list in
// kProjectColumns. Several neighbours share a type (created and updated, x, y and zoom), and
// swapping those would compile and mix up the values without an error.
WorkflowProject row_to_project(ProjectRow&& r) {
  auto& [id, name, description, cover, created, updated, opened, pinned, x, y, zoom, pipeline] = r;
  // Any pinned value other than 0 reads as true.
  return WorkflowProject{std::move(id), std::move(name), std::move(description), std::move(cover), created, updated,
                         opened,        pinned != 0,     x,                     y,                zoom,    std::move(pipeline)};
}

// Each query that is read as a ProjectRow starts from this text, so the column list has a single
// source. Callers append their own WHERE or ORDER BY, which is why it ends without a semicolon.
std::string select_project_sql() { return "SELECT " + std::string(kProjectColumns) + " FROM ai_workflow_projects"; }

// Works on a given connection, not the pool, so that it can run inside an open transaction and see
// rows that transaction has written but not yet committed. get_or_create_project_canvas depends on
// this for the row it has just inserted.
error::Result<WorkflowProject> load_project_row_on(Connection& c, std::string_view id) {
  auto row = TAVRIN_TRY(c.fetch_optional<ProjectRow>(select_project_sql() + " WHERE id = ?1", id));
  // No row becomes a not-found error here, so callers that get a value hold a project that was
  // there when it was read.
  if (!row) return std::unexpected(Error::not_found("workflow project " + std::string(id)));
  return row_to_project(std::move(*row));
}

// The members of a JSON object text, or none.
std::optional<Value> parse_object(std::string_view text) {
  auto v = common::json::parse(text);
  // Valid JSON that is not an object, such as [1] or "x", gives none just like broken text.
  // Callers can then look up members without checking the type again.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A member that is a non-empty string.
std::optional<std::string> nonempty_string(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  // A missing key, a value of another type and "" all count as no value. Callers that must tell
  // these cases apart need find() itself.
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

bool string_member_is(const Value& object, std::string_view key, std::string_view value) {
  // A missing member or one that is not a string is false, not an error. The comparison is exact,
  // so "Image" does not match "image".
  const Value* v = object.find(key);
  return v && v->is_string() && v->as_string() == value;
}

// Clone: parentNode through the id map, run-time keys removed; text that does not parse stays as it is.
std::string rewrite_clone_data(const std::string& data, const std::unordered_map<std::string, std::string>& ids) {
  // Node data is stored as it was handed in, so it may not be JSON at all. Such text is copied
  // byte for byte and does not stop the clone.
  auto v = common::json::parse(data);
  if (!v) return data;
  if (v->is_object()) {
    auto& object = v->as_object();
    // This comes before the loop below so that parentNode is looked at after repeated keys have
    // been dealt with, and not once for each copy of the key.
    import_export::collapse_repeated_keys(object);
    // With ids {"a": "n1"}, a parentNode of "a" becomes "n1". A parent that is not among the
    // copied nodes has no entry and keeps its old id.
    for (auto& m : object)
      if (m.key == "parentNode" && m.value.is_string())
        if (auto it = ids.find(m.value.as_string()); it != ids.end()) m.value = it->second;
    // This runs last because it may change the order of the members, and nothing after it depends
    // on a position or iterator into the object.
    import_export::swap_remove_all(object, import_export::kCloneRemovedKeys);
  }
  // Parsed text is written out again even when no key changed, so spacing may differ from the
  // source. JSON that is not an object takes this path too, without any edits.
  return common::json::dump(*v);
}

// When several rows carry the same drama project, the one with the lowest rowid wins. Reading and
// creating both use this query, so they settle on the same canvas.
constexpr std::string_view kFindCanvas =
    "SELECT id FROM ai_workflow_projects WHERE pipeline_project_id = ?1 ORDER BY rowid LIMIT 1";

// An absent canvas is an empty optional inside a successful result; the error side is kept for
// failures of the query. The listing functions use this to answer with an empty list.
error::Result<std::optional<std::string>> find_canvas(const Pool& pool, const std::string& pipeline_project_id) {
  return TAVRIN_TRY(pool.fetch_optional<std::string>(kFindCanvas, pipeline_project_id));
}

using NodeRow = std::tuple<std::string, std::string, std::string>;  // id, node_type, data

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

std::int64_t now_ts() {
  // Project and node rows hold seconds. Run history and output cleanup count in milliseconds, so a
  // value from here must not be compared with theirs without scaling by 1000.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 in place of a negative time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// The id is a random version 4 UUID, made before the INSERT. The clone code relies on that: it
// knows the id of each new node before any of them is written.
std::string new_id() { return common::Uuid::new_v4().to_string(); }

// Decides which rows delete_project searches for task folders. A type added here also needs a look
// at the folder choice there, where every type except "video" is taken to live under "image".
bool is_disk_artifact_type(std::string_view node_type) {
  return node_type == "image" || node_type == "video" || node_type == "storyboard";
}

std::optional<std::string> extract_task_id(std::string_view text) {
  auto v = parse_object(text);
  if (!v) return std::nullopt;
  const Value* t = v->find("taskId");
  // An empty taskId is returned as a value, not as none. The result is raw text from the data, so
  // it has to be checked before it becomes part of a path.
  if (!t || !t->is_string()) return std::nullopt;
  return t->as_string();
}

// Functions here that use the database call this before anything else and pass a failure straight
// on, so without a pool they change nothing.
error::Result<Pool> pool_of(shell::App& app) {
  return database::managed_pool(app, Error::database);
}

error::Result<WorkflowProject> load_project_row(const Pool& pool, std::string_view id) {
  // The connection is held by this local until the row has been read. Code already inside a
  // transaction should call load_project_row_on with its own connection instead, since one from
  // the pool would not see its uncommitted rows.
  auto c = TAVRIN_TRY(pool.acquire());
  return load_project_row_on(*c, id);
}

// Takes (id, node type, data) and returns (node id, picture path) in input order. Nodes without a
// picture are left out, so the result can be shorter than the input and must be matched by id, not
// by position. Two passes are needed because an imageResult may be listed after the imageGen node
// it belongs to.
std::vector<std::pair<std::string, std::string>> resolve_node_thumbnails(
    const std::vector<std::tuple<std::string, std::string, std::string>>& nodes) {
  // First pass: each parent's image with the lowest batch index (the first of equal ones).
  std::unordered_map<std::string, std::pair<std::int64_t, std::string>> best;
  // The first two members point into `nodes`, which the caller keeps alive for the whole call. The
  // parsed data is owned here so that the second pass need not parse it again.
  std::vector<std::tuple<const std::string*, const std::string*, Value>> kept;
  for (const auto& [id, type, data] : nodes) {
    // Damaged data counts as an empty object, so the node simply offers no path of its own. An
    // imageGen node can still get a picture, because that comes from its results and not from its
    // own data.
    Value parsed = parse_object(data).value_or(Value::object());
    if (type == "imageResult") {
      auto parent = nonempty_string(parsed, "parentNode");
      auto path = nonempty_string(parsed, "filePath");
      // A result without a parent or a file cannot stand for any node and is dropped.
      if (!parent || !path) continue;
      const Value* idx = parsed.find("indexInBatch");
      // A missing index or one that is not an integer counts as 0, so it competes as if it were
      // the first of its batch.
      std::int64_t index = idx && idx->type() == common::json::Type::Int ? idx->as_int() : 0;
      auto it = best.find(*parent);
      // Results for one parent with index 2 "b.png", 0 "a.png" and 0 "c.png", in that order, end
      // with "a.png": 0 beats 2, and the second 0 is not lower, so it replaces nothing.
      if (it == best.end()) best.emplace(std::move(*parent), std::make_pair(index, std::move(*path)));
      else if (index < it->second.first) it->second = {index, std::move(*path)};
      // Result nodes do not enter the second pass, so they get no entry of their own; their
      // picture goes to the parent.
      continue;
    }
    kept.emplace_back(&id, &type, std::move(parsed));
  }
  std::vector<std::pair<std::string, std::string>> out;
  // By now `best` has seen every result node, so a lookup for an imageGen node is final.
  for (const auto& [id, type, data] : kept) {
    std::optional<std::string> path;
    if (*type == "video") {
      path = nonempty_string(data, "firstFramePath");
    } else if (*type == "localMedia") {
      // Local media that is not marked as an image yields no path, since its file could not be
      // shown as a picture.
      if (string_member_is(data, "mediaKind", "image")) path = nonempty_string(data, "filePath");
    } else if (*type == "imageGen") {
      if (auto it = best.find(*id); it != best.end() && !it->second.second.empty()) path = it->second.second;
    }
    if (path) out.emplace_back(*id, std::move(*path));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Projects

error::Result<std::vector<WorkflowProject>> list_projects(shell::App& app) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // Pinned projects come first, and within each group the most recently updated. Every statement
  // that writes updated_at on a project therefore also moves its card.
  auto rows = TAVRIN_TRY(pool.fetch_all<ProjectRow>(select_project_sql() + " ORDER BY pinned DESC, updated_at DESC"));
  std::vector<WorkflowProject> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(row_to_project(std::move(r)));
  return out;
}

error::Result<WorkflowProject> create_project(shell::App& app, const WorkflowProjectDraft& draft) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // Fields not set below keep their record defaults: not pinned, viewport at 0, 0 with zoom 1, and
  // no opening time. The INSERT writes the same values as literals, so a change to one must be
  // made in the other for the returned record to match the row.
  WorkflowProject p;
  p.id = new_id();
  p.name = trimmed(draft.name);
  p.description = trimmed(draft.description);
  p.cover_color = draft.cover_color;
  // One clock reading serves both columns, so a project that has not been changed has equal times.
  p.created_at = p.updated_at = now_ts();
  TAVRIN_TRY_VOID(pool.execute(
      "INSERT INTO ai_workflow_projects (id, name, description, cover_color, created_at, updated_at, last_opened_at, "
      "pinned, viewport_x, viewport_y, viewport_zoom) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 0, 0, 0, 1)",
      p.id, p.name, p.description, p.cover_color, p.created_at, p.updated_at));
  return p;
}

error::Result<void> update_project(shell::App& app, const std::string& id, const WorkflowProjectPatch& patch) {
  auto pool = TAVRIN_TRY(pool_of(app));
  std::optional<std::string> name, description;
  // An absent key stays empty and is bound as NULL, which COALESCE turns into the present column
  // value. A name of only spaces is different: it trims to "", which is not NULL and so replaces
  // the stored name.
  if (patch.name) name = trimmed(*patch.name);
  if (patch.description) description = trimmed(*patch.description);
  // updated_at is written even when the patch has no keys, so an empty patch still moves the card
  // to the front of its group.
  TAVRIN_TRY_VOID(pool.execute(
      "UPDATE ai_workflow_projects SET name = COALESCE(?1, name), description = COALESCE(?2, description), "
      "cover_color = COALESCE(?3, cover_color), updated_at = ?4 WHERE id = ?5",
      name, description, patch.cover_color, now_ts(), id));
  return {};
}

error::Result<void> delete_project(shell::App& app, const std::string& id, bool delete_files) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // The task ids are known only from the project's rows, so they must be gathered before the
  // project is deleted. If either query fails, the function returns here with the project still in
  // place.
  if (delete_files) {
    // A task found both in a run output and in a node of the same type is held once, so its folder
    // is removed once for that pair.
    std::set<std::pair<std::string, std::string>> tasks;  // node type, task id
    // Outputs that were already cleaned have NULL data and name no task, so the query leaves them
    // out.
    auto outputs = TAVRIN_TRY(pool.fetch_all<std::tuple<std::string, std::string>>(
        "SELECT node_type, output_data FROM ai_workflow_run_node_outputs WHERE project_id = ?1 AND output_data IS NOT NULL",
        id));
    for (auto& [type, data] : outputs)
      if (is_disk_artifact_type(type))
        if (auto task = extract_task_id(data)) tasks.emplace(type, std::move(*task));
    // Nodes are searched as well, because a task may still be named by a node after the run output
    // that produced it was cleaned.
    auto nodes = TAVRIN_TRY(pool.fetch_all<std::tuple<std::string, std::string>>(
        "SELECT node_type, data FROM ai_workflow_nodes WHERE project_id = ?1", id));
    for (auto& [type, data] : nodes) {
      if (!is_disk_artifact_type(type)) continue;
      auto v = parse_object(data);
      if (!v) continue;
      // In node data the task id sits one level down, as in {"output": {"taskId": "t1"}}, while a
      // run output has taskId at the top. That is why extract_task_id does not serve here.
      const Value* output = v->find("output");
      if (!output || !output->is_object()) continue;
      const Value* task = output->find("taskId");
      if (task && task->is_string()) tasks.emplace(type, task->as_string());
    }
    auto root = storage_paths::user_data_dir(app);
    // An unknown folder costs the files but not the request: the project row is still deleted
    // below.
    if (!root) {
      common::log::warn(kCommandsTarget, "[ai_workflow] user_data_dir 不可用，跳过文件清理");
    } else {
      for (const auto& [type, task] : tasks) {
        // A task id enters the path only as one plain name: "..", "a/b" and the like name no folder.
        if (!assets::storage::is_plain_name(task)) continue;
        // Taken from the user data folder down, never through a link: a kind folder or task folder
        // that is a link leading elsewhere is refused, and a link inside goes as a link.
        const fs::path folder = fs::path(type == "video" ? "video" : "image") / task;
        // The path is relative to the root. A "video" task "t1" gives video/t1, while "image" and
        // "storyboard" tasks both give image/t1. A failed removal is logged and the loop goes on,
        // so one stuck folder blocks neither the others nor the deletion.
        auto removed = tavrin_fs::owned::remove_inside(*root, folder, {tavrin_fs::owned::What::Tree, {}});
        if (!removed)
          common::log::warn(kCommandsTarget, "[ai_workflow] 删除产物目录失败 {}: {}", import_export::quoted_path(*root / folder),
                            removed.error().text());
      }
    }
  }
  // Reached with or without file removal. A failure here is returned to the caller, unlike a
  // failure to remove a folder.
  TAVRIN_TRY_VOID(pool.execute("DELETE FROM ai_workflow_projects WHERE id = ?1", id));
  return {};
}

error::Result<void> mark_opened(shell::App& app, const std::string& id) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // updated_at is left alone on purpose of the list order: opening a project does not move its
  // card.
  TAVRIN_TRY_VOID(pool.execute("UPDATE ai_workflow_projects SET last_opened_at = ?1 WHERE id = ?2", now_ts(), id));
  return {};
}

error::Result<bool> toggle_pin(shell::App& app, const std::string& id) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // The flip is done inside the UPDATE and not from a value read earlier, so two toggles in a row
  // cancel out. A stored 1 becomes 0, and any other value becomes 1.
  TAVRIN_TRY_VOID(pool.execute(
      "UPDATE ai_workflow_projects SET pinned = CASE pinned WHEN 1 THEN 0 ELSE 1 END, updated_at = ?1 WHERE id = ?2",
      now_ts(), id));
  // The state is read back for the caller. An unknown id updates nothing, finds no row here and
  // answers false.
  auto pinned = TAVRIN_TRY(pool.fetch_optional<std::int64_t>("SELECT pinned FROM ai_workflow_projects WHERE id = ?1", id));
  return pinned && *pinned != 0;
}

error::Result<void> update_viewport(shell::App& app, const std::string& project_id, double x, double y, double zoom) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // Panning and zooming do not touch updated_at, so looking around a canvas does not reorder the
  // project list.
  TAVRIN_TRY_VOID(pool.execute(
      "UPDATE ai_workflow_projects SET viewport_x = ?1, viewport_y = ?2, viewport_zoom = ?3 WHERE id = ?4", x, y, zoom,
      project_id));
  return {};
}

error::Result<WorkflowProject> clone_project(shell::App& app, const std::string& source_id, const std::string& new_name) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // The project, its nodes and its edges are written in one transaction: an error returned from
  // any step leaves no half-copied project behind.
  return pool.transaction([&](Connection& tx) -> error::Result<WorkflowProject> {
    const std::int64_t now = now_ts();
    auto source = tx.fetch_one<std::tuple<std::string, std::string, std::string, double, double, double>>(
        "SELECT name, description, cover_color, viewport_x, viewport_y, viewport_zoom FROM ai_workflow_projects "
        "WHERE id = ?1",
        source_id);
    if (!source) return std::unexpected(Error::not_found("项目 " + source_id));
    auto& [src_name, description, cover, vx, vy, vzoom] = *source;
    // The clone takes its own name, fresh times and the source's viewport, but starts unpinned and
    // unopened. The link to a drama project is not copied, so the copy of a canvas does not become
    // a second canvas of that project.
    WorkflowProject p;
    p.id = new_id();
    p.name = trimmed(new_name);
    p.description = std::move(description);
    p.cover_color = std::move(cover);
    p.created_at = p.updated_at = now;
    p.viewport_x = vx;
    p.viewport_y = vy;
    p.viewport_zoom = vzoom;
    TAVRIN_TRY_VOID(tx.execute(
        "INSERT INTO ai_workflow_projects (id, name, description, cover_color, created_at, updated_at, last_opened_at, "
        "pinned, viewport_x, viewport_y, viewport_zoom) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 0, ?7, ?8, ?9)",
        p.id, p.name, p.description, p.cover_color, now, now, vx, vy, vzoom));

    using SourceNode = std::tuple<std::string, std::string, double, double, std::optional<double>, std::optional<double>,
                                  std::string>;
    auto nodes = TAVRIN_TRY(tx.fetch_all<SourceNode>(
        "SELECT id, node_type, position_x, position_y, width, height, data FROM ai_workflow_nodes WHERE project_id = ?1",
        source_id));
    std::unordered_map<std::string, std::string> ids;
    ids.reserve(nodes.size());
    // All new ids are made before the first node is written, because a node's parentNode may name
    // one that comes later in the list.
    for (const auto& n : nodes) ids.insert_or_assign(std::get<0>(n), new_id());
    // ids.at cannot fail here, since the loop above entered every node of this same list.
    for (const auto& [old_id, type, x, y, w, h, data] : nodes)
      TAVRIN_TRY_VOID(tx.execute(
          "INSERT INTO ai_workflow_nodes (id, project_id, node_type, position_x, position_y, width, height, data, "
          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          ids.at(old_id), p.id, type, x, y, w, h, rewrite_clone_data(data, ids), now, now));

    using SourceEdge = std::tuple<std::string, std::string, std::string, std::string, std::string, double>;
    auto edges = TAVRIN_TRY(tx.fetch_all<SourceEdge>(
        "SELECT id, source_node_id, source_port, target_node_id, target_port, sort_order FROM ai_workflow_edges "
        "WHERE project_id = ?1",
        source_id));
    // Returns a reference to either the map's value or the argument, and both outlive the execute
    // call that uses it. An end that is not among the copied nodes keeps its id as it is.
    auto mapped = [&](const std::string& id) -> const std::string& {
      auto it = ids.find(id);
      return it == ids.end() ? id : it->second;
    };
    // Edges follow the nodes they refer to. Sort orders are copied as they stand, so a port with
    // 1, 1.5 and 2 keeps both its order and its gaps.
    for (const auto& [old_id, source, source_port, target, target_port, order] : edges)
      TAVRIN_TRY_VOID(tx.execute(
          "INSERT INTO ai_workflow_edges (id, project_id, source_node_id, source_port, target_node_id, target_port, "
          "sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          new_id(), p.id, mapped(source), source_port, mapped(target), target_port, order));
    return p;
  });
}

// ---------------------------------------------------------------------------------------------
// Graph

error::Result<WorkflowGraph> load_graph(shell::App& app, const std::string& project_id) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // The project row is read first, so an unknown project is a not-found error, while a project
  // without nodes gives an empty graph.
  auto viewport = TAVRIN_TRY(pool.fetch_optional<std::tuple<double, double, double>>(
      "SELECT viewport_x, viewport_y, viewport_zoom FROM ai_workflow_projects WHERE id = ?1", project_id));
  if (!viewport) return std::unexpected(Error::not_found("workflow project " + project_id));
  WorkflowGraph g;
  g.viewport = {std::get<0>(*viewport), std::get<1>(*viewport), std::get<2>(*viewport)};
  // Taken after the viewport query has finished, so this call does not hold one connection while
  // it asks the pool for another. Both loops below share it.
  auto c = TAVRIN_TRY(pool.acquire());
  TAVRIN_TRY_VOID(c->for_each(
      "SELECT id, project_id, node_type, position_x, position_y, width, height, data FROM ai_workflow_nodes "
      "WHERE project_id = ?1",
      [&](const sql::Row& r) -> sql::SqlResult<void> {
        // The tuple follows the SELECT list by position. A row that cannot be read as these types
        // returns an error from the callback, which ends the load.
        auto v = TAVRIN_TRY(sql::read_row<std::tuple<std::string, std::string, std::string, double, double,
                                               std::optional<double>, std::optional<double>, std::string>>(r));
        auto& [id, project, type, x, y, w, h, data] = v;
        g.nodes.push_back(types::WorkflowNode{std::move(id), std::move(project), std::move(type), {x, y}, w, h,
                                              std::move(data)});
        return {};
      },
      project_id));
  // Sorting by node, then port, then sort order puts the edges of one input port next to each
  // other in the order they feed it.
  TAVRIN_TRY_VOID(c->for_each(
      "SELECT id, project_id, source_node_id, source_port, target_node_id, target_port, sort_order FROM ai_workflow_edges "
      "WHERE project_id = ?1 ORDER BY target_node_id, target_port, sort_order",
      [&](const sql::Row& r) -> sql::SqlResult<void> {
        auto v = TAVRIN_TRY(sql::read_row<
            std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, double>>(r));
        auto& [id, project, source, sport, target, tport, order] = v;
        g.edges.push_back(types::WorkflowEdge{std::move(id), std::move(project), std::move(source), std::move(sport),
                                              std::move(target), std::move(tport), order});
        return {};
      },
      project_id));
  return g;
}

error::Result<void> insert_node(shell::App& app, const WorkflowNodeInsert& n) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // One reading of the clock fills both created_at and updated_at.
  const std::int64_t now = now_ts();
  TAVRIN_TRY_VOID(pool.execute(
      "INSERT INTO ai_workflow_nodes (id, project_id, node_type, position_x, position_y, width, height, data, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      n.id, n.project_id, n.node_type, n.position.x, n.position.y, n.width, n.height, n.data, now, now));
  return {};
}

error::Result<void> insert_edge(shell::App& app, const WorkflowEdgeInsert& e) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // The order used for the first edge of a port.
  double order = 1.0;
  if (e.sort_order) {
    // An order given by the caller is stored unchecked. Being a double, it can fall between two
    // neighbours: 1.5 places an edge between 1 and 2 without touching either.
    order = *e.sort_order;
  } else {
    // MAX over no rows still returns one row, holding NULL. Hence fetch_one with an optional
    // value: an empty port is not an error and keeps 1.0.
    auto max = TAVRIN_TRY(pool.fetch_one<std::optional<double>>(
        "SELECT MAX(sort_order) FROM ai_workflow_edges WHERE project_id = ?1 AND target_node_id = ?2 AND target_port = ?3",
        e.project_id, e.target_node_id, e.target_port));
    // With edges at 1 and 2.5 the new one gets 3.5, which puts it last whatever gaps the port has.
    if (max) order = *max + 1.0;
  }
  TAVRIN_TRY_VOID(pool.execute(
      "INSERT INTO ai_workflow_edges (id, project_id, source_node_id, source_port, target_node_id, target_port, sort_order) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      e.id, e.project_id, e.source_node_id, e.source_port, e.target_node_id, e.target_port, order));
  return {};
}

error::Result<std::vector<WorkflowEdgeOrder>> rebalance_port(shell::App& app, const std::string& project_id,
                                                             const std::string& target_node_id, const std::string& target_port) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // Reading and renumbering share a transaction, so an error part of the way through does not
  // leave a port with a mix of old and new numbers.
  return pool.transaction([&](Connection& tx) -> error::Result<std::vector<WorkflowEdgeOrder>> {
    // Equal sort orders keep the order they were inserted in.
    auto ids = TAVRIN_TRY(tx.fetch_all<std::string>(
        "SELECT id FROM ai_workflow_edges WHERE project_id = ?1 AND target_node_id = ?2 AND target_port = ?3 "
        "ORDER BY sort_order ASC, rowid ASC",
        project_id, target_node_id, target_port));
    std::vector<WorkflowEdgeOrder> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Edges at 0.5, 1.25 and 1.25 become 1, 2 and 3. Whole steps make room again for orders
      // placed in between.
      const double order = static_cast<double>(i + 1);
      TAVRIN_TRY_VOID(tx.execute("UPDATE ai_workflow_edges SET sort_order = ?1 WHERE id = ?2", order, ids[i]));
      // The id is moved out only after the UPDATE has used it. The returned list is in the new
      // order, so the caller can apply the numbers without loading the graph again.
      out.push_back(WorkflowEdgeOrder{std::move(ids[i]), order});
    }
    return out;
  });
}

// ---------------------------------------------------------------------------------------------
// Canvases of drama projects

error::Result<WorkflowProject> get_or_create_project_canvas(shell::App& app, const std::string& pipeline_project_id) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // One write transaction (BEGIN IMMEDIATE): a second caller waits, then finds the first one's canvas.
  return pool.transaction([&](Connection& tx) -> error::Result<WorkflowProject> {
    // The lookup is repeated inside the transaction and not taken from find_canvas, because only
    // there does its answer still hold when the INSERT runs.
    auto existing = TAVRIN_TRY(tx.fetch_optional<std::string>(kFindCanvas, pipeline_project_id));
    // An existing canvas is returned as it is. Its name is not refreshed here, even if the drama
    // project has since been renamed.
    if (existing) return load_project_row_on(tx, *existing);
    auto name = TAVRIN_TRY(tx.fetch_optional<std::string>("SELECT name FROM drama_projects WHERE id = ?1", pipeline_project_id));
    // Without a drama project nothing is created, so no canvas is made for an id that does not
    // exist.
    if (!name) return std::unexpected(Error::not_found("drama project " + pipeline_project_id));
    const std::string id = new_id();
    const std::int64_t now = now_ts();
    // The name is a copy made at creation: a drama project "Night" gets the canvas "Night · 画布".
    TAVRIN_TRY_VOID(tx.execute(
        "INSERT INTO ai_workflow_projects (id, name, description, cover_color, created_at, updated_at, last_opened_at, "
        "pinned, viewport_x, viewport_y, viewport_zoom, pipeline_project_id) "
        "VALUES (?1, ?2, '', '#6366f1', ?3, ?4, NULL, 0, 0, 0, 1, ?5)",
        id, *name + " · 画布", now, now, pipeline_project_id));
    // Read back over the same connection, since the row is not committed yet. The caller thus gets
    // the stored values, in the same form as for an existing canvas.
    return load_project_row_on(tx, id);
  });
}

error::Result<std::vector<CanvasGuidanceImage>> list_project_canvas_images(shell::App& app, const std::string& pipeline_project_id) {
  auto pool = TAVRIN_TRY(pool_of(app));
  auto canvas = TAVRIN_TRY(find_canvas(pool, pipeline_project_id));
  // Listing does not create a canvas: a drama project that has none yet has no images.
  if (!canvas) return std::vector<CanvasGuidanceImage>{};
  auto rows = TAVRIN_TRY(pool.fetch_all<NodeRow>(
      "SELECT id, node_type, data FROM ai_workflow_nodes WHERE project_id = ?1 AND node_type IN ('imageResult', 'localMedia')",
      *canvas));
  std::vector<CanvasGuidanceImage> out;
  for (auto& [id, type, data] : rows) {
    auto v = parse_object(data);
    if (!v) {
      // A node another program damaged is left out, with a word in the log; the rest answers.
      common::log::warn(kCommandsTarget, "[ai_workflow] 已跳过损坏的画布节点: ai_workflow_nodes {} 的 data 不是 JSON 对象", id);
      continue;
    }
    // A node without a file, for example one still waiting for its result, is passed over without
    // a log line, as this is not damage.
    auto path = nonempty_string(*v, "filePath");
    if (!path) continue;
    // The query lets in every localMedia node, so other kinds of media are dropped here. An
    // imageResult needs no such check.
    if (type == "localMedia" && !string_member_is(*v, "mediaKind", "image")) continue;
    // The label is the node's own, else its file name, else this fixed text. A label that is an
    // empty string still wins over the file name, because only its type is tested.
    std::string label = "画布图";
    if (const Value* l = v->find("label"); l && l->is_string()) label = l->as_string();
    else if (const Value* f = v->find("fileName"); f && f->is_string()) label = f->as_string();
    out.push_back(CanvasGuidanceImage{std::move(id), std::move(*path), std::move(label)});
  }
  return out;
}

error::Result<std::vector<NodeThumbnail>> resolve_project_node_thumbnails(shell::App& app, const std::string& pipeline_project_id) {
  auto pool = TAVRIN_TRY(pool_of(app));
  auto canvas = TAVRIN_TRY(find_canvas(pool, pipeline_project_id));
  if (!canvas) return std::vector<NodeThumbnail>{};
  // All node types are fetched, not only those that can show a picture, because the imageResult
  // nodes supply the pictures of their parents.
  auto rows = TAVRIN_TRY(pool.fetch_all<NodeRow>("SELECT id, node_type, data FROM ai_workflow_nodes WHERE project_id = ?1", *canvas));
  std::vector<NodeThumbnail> out;
  for (auto& [id, path] : resolve_node_thumbnails(rows)) out.push_back(NodeThumbnail{std::move(id), std::move(path)});
  return out;
}

// No name, an empty one and one of only spaces all lead to the default folder; " Shots " gives
// "Shots".
std::string import_folder_name(const std::optional<std::string>& folder_name) {
  std::string name = folder_name ? trimmed(*folder_name) : std::string();
  return name.empty() ? std::string("Workflow Imports") : name;
}

error::Result<std::int32_t> import_to_davinci(const std::vector<std::string>& file_paths, const std::optional<std::string>& folder_name) {
  // The folder is passed as a list with one element. A name with a slash in it is not split here.
  auto n = TAVRIN_TRY(resolve::media_pool_import::import_files_to_folder(file_paths, {import_folder_name(folder_name)}));
  return static_cast<std::int32_t>(n);
}

// ---------------------------------------------------------------------------------------------
// Registration

void register_ai_workflow_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  using std::optional;
  using std::string;
  using std::vector;
  // Every command waits on the database, the disk or Resolve: they run on the blocking pool.
  t.add("ai_workflow_list_projects", Mode::Blocking, {}, [](App& app) { return list_projects(app); }, " 列出工作流项目（置顶在前）");
  // The keys are listed in the order of the lambda's parameters after App. Adding, removing or
  // moving a parameter means changing the key list with it.
  t.add("ai_workflow_create_project", Mode::Blocking, {"draft"},
        [](App& app, WorkflowProjectDraft draft) { return create_project(app, draft); }, " 新建工作流项目");
  t.add("ai_workflow_update_project", Mode::Blocking, {"id", "patch"},
        [](App& app, string id, WorkflowProjectPatch patch) { return update_project(app, id, patch); }, " 修改工作流项目");
  // delete_files decides whether the task folders go too; the project row is deleted in both
  // cases.
  t.add("ai_workflow_delete_project", Mode::Blocking, {"id", "delete_files"},
        [](App& app, string id, bool delete_files) { return delete_project(app, id, delete_files); },
        " 删除工作流项目（可同时删除生成的文件）");
  t.add("ai_workflow_clone_project", Mode::Blocking, {"source_id", "new_name"},
        [](App& app, string source_id, string new_name) { return clone_project(app, source_id, new_name); },
        " 复制工作流项目（不含运行记录）");
  t.add("ai_workflow_toggle_pin", Mode::Blocking, {"id"}, [](App& app, string id) { return toggle_pin(app, id); },
        " 切换置顶，返回切换后的状态");
  t.add("ai_workflow_mark_opened", Mode::Blocking, {"id"}, [](App& app, string id) { return mark_opened(app, id); },
        " 记录项目打开时间");
  t.add("ai_workflow_load_graph", Mode::Blocking, {"project_id"},
        [](App& app, string project_id) { return load_graph(app, project_id); }, " 读取整个工作流图");
  t.add("ai_workflow_insert_node", Mode::Blocking, {"node"},
        [](App& app, WorkflowNodeInsert node) { return insert_node(app, node); }, " 插入节点");
  t.add("ai_workflow_delete_node", Mode::Blocking, {"node_id"},
        [](App& app, string node_id) -> error::Result<void> {
          auto pool = TAVRIN_TRY(pool_of(app));
          TAVRIN_TRY_VOID(pool.execute("DELETE FROM ai_workflow_nodes WHERE id = ?1", node_id));
          return {};
        },
        " 删除节点（连线随之删除）");
  // Moving a node sets the node's updated_at and not the project's, so the project list keeps its
  // order. Resizing and data changes do the same.
  t.add("ai_workflow_update_node_position", Mode::Blocking, {"node_id", "x", "y"},
        [](App& app, string node_id, double x, double y) -> error::Result<void> {
          auto pool = TAVRIN_TRY(pool_of(app));
          TAVRIN_TRY_VOID(pool.execute(
              "UPDATE ai_workflow_nodes SET position_x = ?1, position_y = ?2, updated_at = ?3 WHERE id = ?4", x, y,
              now_ts(), node_id));
          return {};
        },
        " 移动节点");
  t.add("ai_workflow_update_node_size", Mode::Blocking, {"node_id", "width", "height"},
        [](App& app, string node_id, double width, double height) -> error::Result<void> {
          auto pool = TAVRIN_TRY(pool_of(app));
          TAVRIN_TRY_VOID(pool.execute("UPDATE ai_workflow_nodes SET width = ?1, height = ?2, updated_at = ?3 WHERE id = ?4",
                                    width, height, now_ts(), node_id));
          return {};
        },
        " 调整节点尺寸");
  // The text is not parsed on the way in, which is why the functions that read node data must cope
  // with text that is not a JSON object.
  t.add("ai_workflow_update_node_data", Mode::Blocking, {"node_id", "data"},
        [](App& app, string node_id, string data) -> error::Result<void> {
          auto pool = TAVRIN_TRY(pool_of(app));
          TAVRIN_TRY_VOID(pool.execute("UPDATE ai_workflow_nodes SET data = ?1, updated_at = ?2 WHERE id = ?3", data,
                                    now_ts(), node_id));
          return {};
        },
        " 写入节点数据（JSON 文本，原样保存）");
  t.add("ai_workflow_insert_edge", Mode::Blocking, {"edge"},
        [](App& app, WorkflowEdgeInsert edge) { return insert_edge(app, edge); }, " 插入连线（无排序值时追加到端口末尾）");
  t.add("ai_workflow_delete_edge", Mode::Blocking, {"edge_id"},
        [](App& app, string edge_id) -> error::Result<void> {
          auto pool = TAVRIN_TRY(pool_of(app));
          TAVRIN_TRY_VOID(pool.execute("DELETE FROM ai_workflow_edges WHERE id = ?1", edge_id));
          return {};
        },
        " 删除连线");
  // A null argument keeps its column, so a port or the order can be changed alone. The nodes at
  // either end are not among the arguments; connecting an edge elsewhere means deleting it and
  // inserting a new one.
  t.add("ai_workflow_update_edge", Mode::Blocking, {"edge_id", "source_port", "target_port", "sort_order"},
        [](App& app, string edge_id, optional<string> source_port, optional<string> target_port,
           optional<double> sort_order) -> error::Result<void> {
          auto pool = TAVRIN_TRY(pool_of(app));
          TAVRIN_TRY_VOID(pool.execute(
              "UPDATE ai_workflow_edges SET source_port = COALESCE(?1, source_port), target_port = COALESCE(?2, "
              "target_port), sort_order = COALESCE(?3, sort_order) WHERE id = ?4",
              source_port, target_port, sort_order, edge_id));
          return {};
        },
        " 修改连线的端口或排序");
  t.add("ai_workflow_rebalance_port", Mode::Blocking, {"project_id", "target_node_id", "target_port"},
        [](App& app, string project_id, string target_node_id, string target_port) {
          return rebalance_port(app, project_id, target_node_id, target_port);
        },
        " 将一个输入端口的连线重新编号为 1.0, 2.0, …");
  t.add("ai_workflow_update_viewport", Mode::Blocking, {"project_id", "x", "y", "zoom"},
        [](App& app, string project_id, double x, double y, double zoom) { return update_viewport(app, project_id, x, y, zoom); },
        " 保存画布视口");
  // The lambda takes no App because the import uses neither the database nor the user data folder,
  // only the paths it is given and Resolve.
  t.add("ai_workflow_import_to_davinci", shell::without_settings(Mode::Blocking), {shell::path_arg("file_paths"), "folder_name"},
        [](vector<string> file_paths, optional<string> folder_name) { return import_to_davinci(file_paths, folder_name); },
        " 导入文件到 DaVinci Resolve 媒体池的文件夹");
  t.add("ai_workflow_get_or_create_project_canvas", Mode::Blocking, {"pipeline_project_id"},
        [](App& app, string pipeline_project_id) { return get_or_create_project_canvas(app, pipeline_project_id); },
        " 取得（或创建）短剧项目的画布");
  t.add("ai_workflow_list_project_canvas_images", Mode::Blocking, {"pipeline_project_id"},
        [](App& app, string pipeline_project_id) { return list_project_canvas_images(app, pipeline_project_id); },
        " 列出短剧项目画布上产出的图片");
  t.add("ai_workflow_resolve_project_node_thumbnails", Mode::Blocking, {"pipeline_project_id"},
        [](App& app, string pipeline_project_id) { return resolve_project_node_thumbnails(app, pipeline_project_id); },
        " 短剧项目画布各节点的缩略图");
  // These three add their commands to the same table, so one call to this function registers them
  // together with the ones above.
  import_export::register_import_export_commands(t);
  run_history::register_run_history_commands(t);
  cleanup::register_cleanup_commands(t);
}

}  // namespace tavrin_app_lib::ai_workflow
