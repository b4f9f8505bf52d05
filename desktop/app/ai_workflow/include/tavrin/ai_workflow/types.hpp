// The records of the AI workflow canvas: projects, their graphs of nodes and ordered edges, and the
// canvas images of drama projects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"

namespace tavrin_app_lib::ai_workflow::types {

// A project card. Times are Unix seconds.
struct WorkflowProject {
  std::string id;
  std::string name;
  std::string description;
  std::string cover_color;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_opened_at;
  bool pinned = false;
  double viewport_x = 0;
  double viewport_y = 0;
  double viewport_zoom = 1;
  std::optional<std::string> pipeline_project_id;  // set on the canvas of a drama project
};
TAVRIN_RECORD(WorkflowProject, "tavrin_app_lib::ai_workflow::types", " 工作流项目",
    TAVRIN_FIELD(id), TAVRIN_FIELD(name), TAVRIN_FIELD(description), TAVRIN_FIELD(cover_color),
    TAVRIN_FIELD(created_at), TAVRIN_FIELD(updated_at), TAVRIN_FIELD(last_opened_at), TAVRIN_FIELD(pinned),
    TAVRIN_FIELD(viewport_x), TAVRIN_FIELD(viewport_y), TAVRIN_FIELD(viewport_zoom),
    TAVRIN_FIELD(pipeline_project_id));

// A new project: every key required.
struct WorkflowProjectDraft {
  std::string name;
  std::string description;
  std::string cover_color;
};
TAVRIN_RECORD(WorkflowProjectDraft, "tavrin_app_lib::ai_workflow::types", " 新建工作流项目的草稿",
    TAVRIN_FIELD(name), TAVRIN_FIELD(description), TAVRIN_FIELD(cover_color));

// A change of a project card: an absent or null key keeps its column.
struct WorkflowProjectPatch {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> cover_color;
};
TAVRIN_RECORD(WorkflowProjectPatch, "tavrin_app_lib::ai_workflow::types", " 工作流项目的部分修改",
    TAVRIN_FIELD(name), TAVRIN_FIELD(description), TAVRIN_FIELD(cover_color));

struct WorkflowViewport {
  double x = 0;
  double y = 0;
  double zoom = 1;
};
TAVRIN_RECORD(WorkflowViewport, "tavrin_app_lib::ai_workflow::types", " 画布视口", TAVRIN_FIELD(x),
    TAVRIN_FIELD(y), TAVRIN_FIELD(zoom));

struct WorkflowPosition {
  double x = 0;
  double y = 0;
};
TAVRIN_RECORD(WorkflowPosition, "tavrin_app_lib::ai_workflow::types", " 节点在画布上的位置", TAVRIN_FIELD(x),
    TAVRIN_FIELD(y));

// One node; its data is the interface's JSON text, handed over unparsed.
struct WorkflowNode {
  std::string id;
  std::string project_id;
  std::string node_type;
  WorkflowPosition position;
  std::optional<double> width;
  std::optional<double> height;
  std::string data;
};
TAVRIN_RECORD(WorkflowNode, "tavrin_app_lib::ai_workflow::types", " 工作流节点", TAVRIN_FIELD(id),
    TAVRIN_FIELD(project_id), TAVRIN_FIELD(node_type), TAVRIN_FIELD(position), TAVRIN_FIELD(width),
    TAVRIN_FIELD(height), TAVRIN_FIELD(data));

// One edge from an output port into an input port, ordered within that port by sort order.
struct WorkflowEdge {
  std::string id;
  std::string project_id;
  std::string source_node_id;
  std::string source_port;
  std::string target_node_id;
  std::string target_port;
  double sort_order = 0;
};
TAVRIN_RECORD(WorkflowEdge, "tavrin_app_lib::ai_workflow::types", " 工作流连线", TAVRIN_FIELD(id),
    TAVRIN_FIELD(project_id), TAVRIN_FIELD(source_node_id), TAVRIN_FIELD(source_port),
    TAVRIN_FIELD(target_node_id), TAVRIN_FIELD(target_port), TAVRIN_FIELD(sort_order));

struct WorkflowNodeInsert {
  std::string id;
  std::string project_id;
  std::string node_type;
  WorkflowPosition position;
  std::optional<double> width;
  std::optional<double> height;
  std::string data;
};
TAVRIN_RECORD(WorkflowNodeInsert, "tavrin_app_lib::ai_workflow::types", " 插入节点", TAVRIN_FIELD(id),
    TAVRIN_FIELD(project_id), TAVRIN_FIELD(node_type), TAVRIN_FIELD(position), TAVRIN_FIELD(width),
    TAVRIN_FIELD(height), TAVRIN_FIELD(data));

// A new edge; without a sort order it goes after the last edge of its port.
struct WorkflowEdgeInsert {
  std::string id;
  std::string project_id;
  std::string source_node_id;
  std::string source_port;
  std::string target_node_id;
  std::string target_port;
  std::optional<double> sort_order;
};
TAVRIN_RECORD(WorkflowEdgeInsert, "tavrin_app_lib::ai_workflow::types", " 插入连线", TAVRIN_FIELD(id),
    TAVRIN_FIELD(project_id), TAVRIN_FIELD(source_node_id), TAVRIN_FIELD(source_port),
    TAVRIN_FIELD(target_node_id), TAVRIN_FIELD(target_port), TAVRIN_FIELD(sort_order));

// An edge's sort order after its port was renumbered.
struct WorkflowEdgeOrder {
  std::string edge_id;
  double sort_order = 0;
};
TAVRIN_RECORD(WorkflowEdgeOrder, "tavrin_app_lib::ai_workflow::types", " 端口重排后的连线顺序",
    TAVRIN_FIELD(edge_id), TAVRIN_FIELD(sort_order));

// The whole graph of a project: nodes, edges in port order, and the saved viewport.
struct WorkflowGraph {
  std::vector<WorkflowNode> nodes;
  std::vector<WorkflowEdge> edges;
  WorkflowViewport viewport;
};
TAVRIN_RECORD(WorkflowGraph, "tavrin_app_lib::ai_workflow::types", " 工作流图（节点、连线与视口）",
    TAVRIN_FIELD(nodes), TAVRIN_FIELD(edges), TAVRIN_FIELD(viewport));

// An image produced on a drama project's canvas, offered as a reference.
struct CanvasGuidanceImage {
  std::string node_id;
  std::string file_path;
  std::string label;
};
TAVRIN_RECORD(CanvasGuidanceImage, "tavrin_app_lib::ai_workflow::types", " 项目画布上产出的图片",
    TAVRIN_FIELD(node_id), TAVRIN_FIELD(file_path), TAVRIN_FIELD(label));

// The picture that stands for a canvas node.
struct NodeThumbnail {
  std::string node_id;
  std::string file_path;
};
TAVRIN_RECORD(NodeThumbnail, "tavrin_app_lib::ai_workflow::types", " 画布节点的缩略图",
    TAVRIN_FIELD(node_id), TAVRIN_FIELD(file_path));

}  // namespace tavrin_app_lib::ai_workflow::types
