// The workflow canvas through the real dispatcher, over a migrated database and real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "tavrin/ai_workflow/cleanup.hpp"
#include "tavrin/ai_workflow/commands.hpp"
#include "tavrin/ai_workflow/package.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/sql/sql.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/database.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_app_lib;
using common::json::Value;
using test_support::Answer;

// Each test gets its own harness, whose root folder holds the database and the user data folder.
// Tests act through commands and then look at the tables or the disk directly.
class WorkflowTest : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = h_.root() / "data.db";
    // A fatal failure here makes gtest skip the test body, so no test runs on a database that was
    // not migrated. The commands take their pool from this app.
    ASSERT_TRUE(test_support::manage_migrated_database(h_.app(), db_));
    ai_workflow::register_ai_workflow_commands(h_.commands());
  }

  // `call` returns failures for the test to inspect. `ok` expects success but does not stop the
  // test, so its result may still be an error answer after a reported failure.
  Answer call(const std::string& name, const std::string& args = "{}") { return h_.call(name, args); }
  Answer ok(const std::string& name, const std::string& args = "{}") {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << " -> " << a.json;
    return a;
  }
  // Reads or edits the tables without going through the commands. Columns are joined by '|' and
  // each row ends in a newline, which is why the expected texts do too.
  std::string sql(const std::string& statement) { return test_support::sqlite3(db_, statement); }
  // Returns the generated id. The name is spliced into JSON as it is, so it must not need
  // escaping.
  std::string project(const std::string& name = "P") {
    return ok("ai_workflow_create_project", R"({"draft":{"name":")" + name + R"(","description":"","coverColor":"#fff"}})")
        .value.find("id")
        ->as_string();
  }
  // The data travels as a JSON string and not as nested JSON, hence the extra encoding; this lets
  // tests store text that is not valid JSON.
  void node(const std::string& project, const std::string& id, const std::string& type, const std::string& data = "{}") {
    ok("ai_workflow_insert_node", R"({"node":{"id":")" + id + R"(","projectId":")" + project + R"(","nodeType":")" + type +
                                      R"(","position":{"x":1,"y":2},"data":)" + common::to_json_string(data) + "}}");
  }
  // `order` is raw JSON: the default null leaves the position to the command, a number fixes it.
  void edge(const std::string& project, const std::string& id, const std::string& from, const std::string& to,
            const std::string& port, const std::string& order = "null") {
    ok("ai_workflow_insert_edge", R"({"edge":{"id":")" + id + R"(","projectId":")" + project + R"(","sourceNodeId":")" +
                                      from + R"(","sourcePort":"out","targetNodeId":")" + to + R"(","targetPort":")" +
                                      port + R"(","sortOrder":)" + order + "}}");
  }
  // The folder under which the cleanup tests lay out task folders such as video/T1.
  fs::path user_data() const { return h_.root() / "Documents" / "Tavrin"; }

  test_support::AppHarness h_{"tavrin-workflow"};
  fs::path db_;
};

// ---- pure functions

TEST(WorkflowPure, NodeDataAndOutputHelpers) {
  namespace ie = ai_workflow::import_export;
  // Swap removal: the last member moves into the removed one's place.
  auto v = common::json::parse(R"({"a":1,"status":2,"b":3,"c":4})");
  // Of these keys only "status" is on the removal list. It sits at index 1, so "c" moves from
  // index 3 to 1 and "b" stays at 2.
  ie::swap_remove_all(v->as_object(), ie::kCloneRemovedKeys);
  EXPECT_EQ(common::json::dump(*v), R"({"a":1,"c":4,"b":3})");
  // A repeated key collapses at its first place with its last value before removal, so none survives.
  EXPECT_EQ(common::json::dump(ie::strip_node_data_for_export(R"({"output":1,"x":2,"output":{"taskId":"t"},"label":"l"})")),
            R"({"label":"l","x":2})");
  // Valid JSON that is no object passes through, while unparsable text turns into an empty object.
  EXPECT_EQ(common::json::dump(ie::strip_node_data_for_export("[1,2]")), "[1,2]");
  EXPECT_EQ(common::json::dump(ie::strip_node_data_for_export("not json")), "{}");

  struct PathCase {
    const char* data;
    std::vector<std::string> paths;
  };
  // The list's strings come first, then the single paths. The number 3 is skipped and the repeated
  // "/a" is kept. Thumbnails, nested objects, a "localPaths" that is no array, and text that is no
  // object give nothing.
  for (const auto& c : std::vector<PathCase>{
           {R"({"localPaths":["/a","/b",3],"localPath":"/a","thumbnailPath":"/t"})", {"/a", "/b", "/a"}},
           {R"({"firstFramePath":"/f","lastFramePath":"/l","localPath":7})", {"/f", "/l"}},
           {R"({"nested":{"localPath":"/n"},"localPaths":"/x"})", {}},
           {"[\"/a\"]", {}},
           {"{", {}},
       })
    EXPECT_EQ(ai_workflow::cleanup::collect_local_paths(c.data), c.paths) << c.data;

  // The id must be a string at the top level; a number, or an id nested under "output", does not
  // count.
  EXPECT_EQ(ai_workflow::extract_task_id(R"({"taskId":"T1"})"), "T1");
  for (auto bad : {R"({"taskId":5})", R"({"output":{"taskId":"T"}})", "[\"taskId\"]", "taskId"})
    EXPECT_EQ(ai_workflow::extract_task_id(bad), std::nullopt) << bad;
  // The type names are compared with case, so "Image" is not "image".
  EXPECT_TRUE(ai_workflow::is_disk_artifact_type("storyboard"));
  EXPECT_FALSE(ai_workflow::is_disk_artifact_type("Image"));

  using Rows = std::vector<std::tuple<std::string, std::string, std::string>>;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Builds the data of an imageResult node. The index is inserted as raw JSON, which allows values
  // like -1 and 1.5, and a null pointer leaves the key out.
  auto r = [](const char* parent, const char* path, const char* index) {
    return std::string(R"({"parentNode":")") + parent + R"(","filePath":")" + path + "\"" +
           (index ? std::string(",\"indexInBatch\":") + index : std::string()) + "}";
  };
  // A generator shows the result with the lowest index, whatever the row order: "g" gets /0 though
  // /2 comes first, and "h" gets /m-1 because -1 is below 0, even with unreadable data of its own.
  // For "k" the result without an index wins over 1.5. An empty parent, an empty frame path, a
  // local video and a text node yield no thumbnail.
  EXPECT_EQ(ai_workflow::resolve_node_thumbnails(Rows{
                {"g", "imageGen", "{}"},
                {"r2", "imageResult", r("g", "/2", "2")},
                {"r0", "imageResult", r("g", "/0", "0")},
                {"r1", "imageResult", r("g", "/1", "1")},
                {"h", "imageGen", "not json"},
                {"m1", "imageResult", r("h", "/m0", "0")},
                {"m2", "imageResult", r("h", "/m-1", "-1")},
                {"k", "imageGen", "{}"},
                {"k1", "imageResult", r("k", "/first", nullptr)},
                {"k2", "imageResult", r("k", "/second", "1.5")},
                {"orphan", "imageResult", r("", "/o", "0")},
                {"v", "video", R"({"firstFramePath":"/v.jpg"})"},
                {"v0", "video", R"({"firstFramePath":""})"},
                {"li", "localMedia", R"({"mediaKind":"image","filePath":"/li.png"})"},
                {"lv", "localMedia", R"({"mediaKind":"video","filePath":"/lv.mov"})"},
                {"t", "text", R"({"filePath":"/t"})"},
            }),
            (Pairs{{"g", "/0"}, {"h", "/m-1"}, {"k", "/first"}, {"v", "/v.jpg"}, {"li", "/li.png"}}));
}

// ---- projects

TEST_F(WorkflowTest, ProjectCardsCreatePatchPinOpenAndList) {
  EXPECT_EQ(ok("ai_workflow_list_projects").json, "[]");
  // The name and description are trimmed, but the colour keeps its leading space.
  auto created = ok("ai_workflow_create_project", R"({"draft":{"name":"  Demo ","description":" d ","coverColor":" #123"}})");
  const auto& p = created.value;
  const std::string id = p.find("id")->as_string();
  // The text form of a version 4 UUID has 36 characters. The version digit opens the third group,
  // at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(p.find("name")->as_string(), "Demo");
  EXPECT_EQ(p.find("description")->as_string(), "d");
  EXPECT_EQ(p.find("coverColor")->as_string(), " #123");
  EXPECT_EQ(common::json::dump(*p.find("lastOpenedAt")), "null");
  EXPECT_FALSE(p.find("pinned")->as_bool());
  // Comparing the raw tail pins the key order and the number format as well: whole numbers in
  // these columns must appear as 0.0 and 1.0.
  EXPECT_EQ(created.json.substr(created.json.find("\"viewportX\"")),
            R"("viewportX":0.0,"viewportY":0.0,"viewportZoom":1.0,"pipelineProjectId":null})");
  // A draft missing a key is refused before anything runs.
  auto missing = call("ai_workflow_create_project", R"({"draft":{"name":"x","description":""}})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("coverColor"), std::string::npos) << missing.json;

  // A patch of nulls moves only updatedAt.
  sql("UPDATE ai_workflow_projects SET updated_at = 5 WHERE id = '" + id + "'");
  ok("ai_workflow_update_project", R"({"id":")" + id + R"(","patch":{"name":null,"coverColor":null}})");
  // The time was set back to 5 beforehand, so updated_at > 5 shows that the patch wrote it.
  EXPECT_EQ(sql("SELECT name, description, cover_color, updated_at > 5 FROM ai_workflow_projects"), "Demo|d| #123|1\n");
  // A blank name is trimmed to an empty one and stored; it is not treated like null, which would
  // keep "Demo".
  ok("ai_workflow_update_project", R"({"id":")" + id + R"(","patch":{"name":"   ","coverColor":"#000"}})");
  EXPECT_EQ(sql("SELECT name, description, cover_color FROM ai_workflow_projects"), "|d|#000\n");

  // A pinned project lists first whatever its updatedAt; opening keeps the order.
  std::string other = project("Other");
  sql("UPDATE ai_workflow_projects SET updated_at = 1 WHERE id = '" + id + "'");
  EXPECT_EQ(ok("ai_workflow_toggle_pin", R"({"id":")" + id + R"("})").json, "true");
  // Set back once more after the toggle, so the first place in the list can come from the pin
  // alone and not from a newer time.
  sql("UPDATE ai_workflow_projects SET updated_at = 1 WHERE id = '" + id + "'");
  ok("ai_workflow_mark_opened", R"({"id":")" + other + R"("})");
  auto list = ok("ai_workflow_list_projects").value.as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].find("id")->as_string(), id);
  EXPECT_TRUE(list[1].find("lastOpenedAt")->is_integer());
  EXPECT_EQ(ok("ai_workflow_toggle_pin", R"({"id":")" + id + R"("})").json, "false");
  // An unknown project answers false and pins nothing, which the count below confirms.
  EXPECT_EQ(ok("ai_workflow_toggle_pin", R"({"id":"nope"})").json, "false");
  EXPECT_EQ(sql("SELECT count(*) FROM ai_workflow_projects WHERE pinned = 1"), "0\n");

  ok("ai_workflow_update_viewport", R"({"projectId":")" + id + R"(","x":-12.5,"y":3,"zoom":0.25})");
  EXPECT_EQ(ok("ai_workflow_load_graph", R"({"projectId":")" + id + R"("})").json,
            R"({"nodes":[],"edges":[],"viewport":{"x":-12.5,"y":3.0,"zoom":0.25}})");
  // A missing project is an error of kind notFound, unlike the empty graph of a project without
  // nodes.
  auto none = call("ai_workflow_load_graph", R"({"projectId":"nope"})");
  EXPECT_EQ(none.json, R"({"kind":"notFound","message":"workflow project nope"})");
}

// ---- graph and port order

TEST_F(WorkflowTest, EdgesKeepPortOrderAndRebalance) {
  std::string p = project();
  for (auto n : {"a", "b", "c", "t"}) node(p, n, "text");
  edge(p, "e1", "a", "t", "image");          // 1.0
  edge(p, "e2", "b", "t", "image");          // 2.0
  edge(p, "e3", "c", "t", "image", "1.5");   // between them
  edge(p, "e4", "a", "t", "text");           // another port starts at 1.0
  edge(p, "e5", "b", "c", "image", "2.5");
  edge(p, "e6", "a", "c", "image");          // 3.5
  // An edge without an order gets the highest order on its target port plus one, or 1.0 on an
  // empty port. For e6 that is 2.5 + 1 = 3.5, with no rounding.
  EXPECT_EQ(sql("SELECT id, sort_order FROM ai_workflow_edges ORDER BY id"),
            "e1|1.0\ne2|2.0\ne3|1.5\ne4|1.0\ne5|2.5\ne6|3.5\n");

  auto graph = ok("ai_workflow_load_graph", R"({"projectId":")" + p + R"("})").value;
  std::vector<std::string> order;
  for (const auto& e : graph.find("edges")->as_array()) order.push_back(e.find("id")->as_string());
  // Edges come grouped by target and port, c before t and image before text, and by sort order
  // within a port: e1 at 1.0, e3 at 1.5, e2 at 2.0.
  EXPECT_EQ(order, (std::vector<std::string>{"e5", "e6", "e1", "e3", "e2", "e4"}));
  EXPECT_EQ(graph.find("nodes")->as_array().size(), 4u);
  // Node data is returned as a string holding JSON text, so the interface has to parse it
  // separately.
  EXPECT_EQ(common::json::dump(graph.find("nodes")->as_array()[0]),
            R"({"id":"a","projectId":")" + p + R"(","nodeType":"text","position":{"x":1.0,"y":2.0},"width":null,"height":null,"data":"{}"})");

  // Renumbering keeps the sequence and restores whole steps: 1.0, 1.5 and 2.0 become 1.0, 2.0 and
  // 3.0. The edges on t's text port are not part of the answer.
  auto rebalanced = ok("ai_workflow_rebalance_port", R"({"projectId":")" + p + R"(","targetNodeId":"t","targetPort":"image"})");
  EXPECT_EQ(rebalanced.json, R"([{"edgeId":"e1","sortOrder":1.0},{"edgeId":"e3","sortOrder":2.0},{"edgeId":"e2","sortOrder":3.0}])");
  EXPECT_EQ(ok("ai_workflow_rebalance_port", R"({"projectId":")" + p + R"(","targetNodeId":"t","targetPort":"audio"})").json, "[]");

  ok("ai_workflow_update_edge", R"({"edgeId":"e4","sortOrder":9})");
  // Null fields leave the columns alone, so the 9 from the previous call must remain.
  ok("ai_workflow_update_edge", R"({"edgeId":"e4","sourcePort":null,"targetPort":null,"sortOrder":null})");
  EXPECT_EQ(sql("SELECT source_port, target_port, sort_order FROM ai_workflow_edges WHERE id = 'e4'"), "out|text|9.0\n");

  // The data is stored without being parsed, so broken JSON is accepted and kept exactly.
  ok("ai_workflow_update_node_data", R"({"nodeId":"a","data":"not json {"})");
  ok("ai_workflow_update_node_size", R"({"nodeId":"a","width":100,"height":50.5})");
  ok("ai_workflow_update_node_position", R"({"nodeId":"a","x":-1,"y":-2})");
  EXPECT_EQ(sql("SELECT data, width, height, position_x FROM ai_workflow_nodes WHERE id = 'a'"), "not json {|100.0|50.5|-1.0\n");

  // Deleting a node removes its edges; its outputs stay without a node.
  ok("ai_workflow_create_run", R"({"runId":"r","projectId":")" + p + R"(","triggerKind":"run_all","totalNodes":1,"startedAt":1})");
  ok("ai_workflow_record_node_output", R"({"draft":{"id":"o","runId":"r","projectId":")" + p +
                                           R"(","nodeId":"a","nodeType":"text","startedAt":1,"status":"completed"}})");
  ok("ai_workflow_delete_node", R"({"nodeId":"a"})");
  // Node a was the source of e1, e4 and e6; the other three edges do not touch it.
  EXPECT_EQ(sql("SELECT group_concat(id) FROM ai_workflow_edges"), "e2,e3,e5\n");
  EXPECT_EQ(sql("SELECT node_id IS NULL FROM ai_workflow_run_node_outputs"), "1\n");

  // Writes that the database refuses reach the caller as database errors.
  auto dup = call("ai_workflow_insert_edge", R"({"edge":{"id":"e2","projectId":")" + p +
                                                 R"(","sourceNodeId":"b","sourcePort":"out","targetNodeId":"t","targetPort":"x"}})");
  EXPECT_EQ(dup.value.find("kind")->as_string(), "database");
  // The node is given as an array in field order. The answer is a database error and not a
  // decoding error, so this form was understood and the write failed on the unknown project
  // "nope".
  auto orphan = call("ai_workflow_insert_node", R"({"node":["n","nope","text",{"x":0,"y":0},null,null,"{}"]})");
  EXPECT_EQ(orphan.value.find("kind")->as_string(), "database") << orphan.json;
}

// Checks that a clone is independent: new ids throughout, links inside the copy rewritten to those
// ids, and output and status fields left behind.
TEST_F(WorkflowTest, CloneRenewsIdsRemapsParentsAndDropsRunState) {
  std::string p = project("Source");
  ok("ai_workflow_update_viewport", R"({"projectId":")" + p + R"(","x":5,"y":6,"zoom":2})");
  // The child is inserted (and read) before its parent.
  node(p, "child", "imageResult", R"({"parentNode":"gen","a":1,"status":"done","b":3,"output":{"taskId":"T"},"c":4})");
  // Both "error" and "lastSummary" are run state and must be missing from the copy, which keeps
  // just the label.
  node(p, "gen", "imageGen", R"({"label":"g","error":"x","lastSummary":"s"})");
  // Data that cannot be parsed is expected to arrive in the copy unchanged.
  node(p, "raw", "text", "{not json \"keep\" ");
  // The named parent is not a node of this project, so there is no new id for it and the old text
  // must survive.
  node(p, "other", "imageResult", R"({"parentNode":"elsewhere"})");
  edge(p, "e", "gen", "child", "image", "7.25");
  ok("ai_workflow_create_run", R"({"runId":"r","projectId":")" + p + R"(","triggerKind":"run_all","totalNodes":1,"startedAt":1})");

  auto copy = ok("ai_workflow_clone_project", R"({"sourceId":")" + p + R"(","newName":"  Copy "})").value;
  const std::string c = copy.find("id")->as_string();
  EXPECT_NE(c, p);
  EXPECT_EQ(copy.find("name")->as_string(), "Copy");
  EXPECT_EQ(copy.find("viewportZoom")->as_double(), 2.0);
  EXPECT_TRUE(copy.find("pipelineProjectId")->is_null());
  EXPECT_EQ(sql("SELECT count(*) FROM ai_workflow_runs WHERE project_id = '" + c + "'"), "0\n");

  // Returns the data of all copied nodes of one type, one per line; imageResult has two of them.
  auto data_of = [&](const std::string& type) {
    return sql("SELECT data FROM ai_workflow_nodes WHERE project_id = '" + c + "' AND node_type = '" + type + "'");
  };
  std::string gen_id = sql("SELECT id FROM ai_workflow_nodes WHERE project_id = '" + c + "' AND node_type = 'imageGen'");
  // Drops the newline that ends the query's output, so the id can be used inside the expected
  // texts.
  gen_id.pop_back();
  EXPECT_NE(gen_id, "gen");
  // Removing "status" and "output" moves "c" ahead of "b", whichever of the two goes first. The
  // parent is the generator's new id although the child was read before it, so the ids must be
  // assigned before the data is rewritten.
  EXPECT_EQ(data_of("imageResult").find(R"({"parentNode":")" + gen_id + R"(","a":1,"c":4,"b":3})"), 0u) << data_of("imageResult");
  EXPECT_EQ(data_of("imageGen"), "{\"label\":\"g\"}\n");
  EXPECT_EQ(data_of("text"), "{not json \"keep\" \n");
  EXPECT_NE(data_of("imageResult").find(R"({"parentNode":"elsewhere"})"), std::string::npos);
  // The leading 1 is the result of the comparison: the copied edge starts at the copied generator.
  // Its sort order is carried over and not renumbered.
  EXPECT_EQ(sql("SELECT source_node_id = '" + gen_id + "', target_port, sort_order FROM ai_workflow_edges WHERE project_id = '" + c + "'"),
            "1|image|7.25\n");
  // The copy shares the database with its source, so reusing any old node id would tie the two
  // together.
  EXPECT_EQ(sql("SELECT count(*) FROM ai_workflow_nodes WHERE project_id = '" + c + "' AND id IN ('child','gen','raw','other')"), "0\n");
  // The source is as it was.
  EXPECT_EQ(sql("SELECT count(*) FROM ai_workflow_nodes WHERE project_id = '" + p + "' AND data LIKE '%status%'"), "1\n");

  auto missing = call("ai_workflow_clone_project", R"({"sourceId":"nope","newName":"x"})");
  EXPECT_EQ(missing.json, R"({"kind":"notFound","message":"项目 nope"})");
  // Still the source and its one copy: the failed clone left no project behind.
  EXPECT_EQ(sql("SELECT count(*) FROM ai_workflow_projects"), "2\n");
}

// ---- runs, outputs and cleanup

TEST_F(WorkflowTest, RunHistoryQueriesAndLatestOutputs) {
  std::string p = project();
  node(p, "n1", "image");
  node(p, "n2", "image");
  ok("ai_workflow_create_run", R"({"runId":"r1","projectId":")" + p + R"(","triggerKind":"run_all","totalNodes":5,"startedAt":100})");
  ok("ai_workflow_create_run", R"({"runId":"r2","projectId":")" + p + R"(","triggerKind":"single_node","totalNodes":1,"startedAt":200})");
  // Newest first, so offset 1 skips r2 and the single row is r1, still running and without a
  // finish time.
  EXPECT_EQ(ok("ai_workflow_query_runs", R"({"projectId":")" + p + R"(","limit":1,"offset":1})").json,
            R"([{"id":"r1","projectId":")" + p +
                R"(","startedAt":100,"finishedAt":null,"status":"running","totalNodes":5,"successNodes":0,"failedNodes":0,"triggerKind":"run_all"}])");
  ok("ai_workflow_finish_run", R"({"runId":"r1","status":"completed","successNodes":4,"failedNodes":1,"finishedAt":150})");
  // Finishing a run that does not exist must succeed without effect; the check of r1 below would
  // show a stray update.
  ok("ai_workflow_finish_run", R"({"runId":"unknown","status":"completed","successNodes":4,"failedNodes":1,"finishedAt":150})");
  // A limit of -1 lifts the limit and a negative offset counts as zero, so both runs are returned.
  EXPECT_EQ(ok("ai_workflow_query_runs", R"({"projectId":")" + p + R"(","limit":-1,"offset":-5})").value.as_array().size(), 2u);
  EXPECT_EQ(sql("SELECT status, success_nodes, failed_nodes, finished_at FROM ai_workflow_runs WHERE id = 'r1'"), "completed|4|1|150\n");

  // `data` is inserted as raw JSON, so a caller passes either null or a complete string literal
  // with its own quotes.
  auto out = [&](const std::string& id, const std::string& run, const std::string& node, int started, const std::string& status,
                 const std::string& data = "null") {
    ok("ai_workflow_record_node_output", R"({"draft":{"id":")" + id + R"(","runId":")" + run + R"(","projectId":")" + p +
                                             R"(","nodeId":")" + node + R"(","nodeType":"image","startedAt":)" +
                                             std::to_string(started) + R"(,"status":")" + status + R"(","outputData":)" + data + "}}");
  };
  out("a", "r1", "n1", 110, "completed", R"("{\"localPath\":\"/x\"}")");
  out("b", "r2", "n1", 210, "failed");
  out("c", "r1", "n2", 120, "completed");
  // Leaves n1 with a completed output at 110 and a newer failed one at 210, and n2 with a
  // completed one at 120 and a newer skipped one at 220.
  out("d", "r2", "n2", 220, "skipped");
  // A draft without its status is refused, the message naming the field.
  auto bad = call("ai_workflow_record_node_output", R"({"draft":{"id":"z","runId":"r1","projectId":")" + p +
                                                        R"(","nodeType":"image","startedAt":1}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("status"), std::string::npos) << bad.json;
  // outputData must be a string; an object in its place is refused although its content would be
  // valid JSON.
  auto object_data = call("ai_workflow_record_node_output", R"({"draft":{"id":"z","runId":"r1","projectId":")" + p +
                                                                R"(","nodeType":"image","startedAt":1,"status":"x","outputData":{}}})");
  EXPECT_FALSE(object_data.ok);

  EXPECT_EQ(ok("ai_workflow_get_run_output_by_id", R"({"outputId":"a"})").value.find("outputData")->as_string(), R"({"localPath":"/x"})");
  EXPECT_EQ(ok("ai_workflow_get_run_output_by_id", R"({"outputId":"none"})").json, "null");
  // The ids are sorted, so these comparisons check which outputs are returned and not their order.
  auto ids = [](const Answer& a) {
    std::vector<std::string> v;
    for (const auto& o : a.value.as_array()) v.push_back(o.find("id")->as_string());
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(ids(ok("ai_workflow_query_run_outputs", R"({"runId":"r1"})")), (std::vector<std::string>{"a", "c"}));
  // This query does fix an order and includes failed outputs: b at 210 comes before a at 110.
  EXPECT_EQ(ok("ai_workflow_query_node_outputs", R"({"nodeId":"n1","limit":10})").value.as_array()[0].find("id")->as_string(), "b");

  // The failed output never becomes n1's latest; a cleaned one stays latest as a tombstone.
  EXPECT_EQ(ids(ok("ai_workflow_query_latest_node_outputs", R"({"projectId":")" + p + R"("})")), (std::vector<std::string>{"a", "d"}));
  // Cleaning empties the data and stamps the time but leaves status and start time alone, so the
  // output keeps its rank.
  ok("ai_workflow_clean_node_output", R"({"outputId":"a"})");
  auto latest = ok("ai_workflow_query_latest_node_outputs", R"({"projectId":")" + p + R"("})");
  EXPECT_EQ(ids(latest), (std::vector<std::string>{"a", "d"}));
  for (const auto& o : latest.value.as_array())
    if (o.find("id")->as_string() == "a") {
      EXPECT_TRUE(o.find("outputData")->is_null());
      EXPECT_TRUE(o.find("artifactsCleanedAt")->is_integer());
    }
  // Outputs of a deleted node leave the latest-output query but stay in their run.
  ok("ai_workflow_delete_node", R"({"nodeId":"n2"})");
  // Deleting n2 set node_id to NULL on c and d. The latest-output query skips such rows, while the
  // query by run still finds them.
  EXPECT_EQ(ids(ok("ai_workflow_query_latest_node_outputs", R"({"projectId":")" + p + R"("})")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(ok("ai_workflow_query_run_outputs", R"({"runId":"r2"})")), (std::vector<std::string>{"b", "d"}));
  ok("ai_workflow_delete_project", R"({"id":")" + p + R"(","deleteFiles":false})");
  // The two counts are added, so zero means that both the runs and their outputs went with the
  // project.
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM ai_workflow_runs) + (SELECT count(*) FROM ai_workflow_run_node_outputs)"), "0\n");
}

TEST_F(WorkflowTest, CleanupRemovesNamedFilesAndKeepsTombstones) {
  std::string p = project();
  node(p, "n", "video");
  // The products lie in a task folder of the user data folder; a recorded path elsewhere, or one
  // that reaches elsewhere through a link in that folder, is never removed.
  auto dir = user_data() / "video" / "T1";
  // A directory with a file's name; it also creates the task folder that the following writes
  // need.
  fs::create_directories(dir / "folder.png");
  for (auto f : {"local.mp4", "a.png", "b.png", "first.jpg", "last.jpg", "thumb.jpg", "other.mp4"})
    test_support::write_file(dir / f, "x");
  auto f = [&](const char* name) { return (dir / name).string(); };
  const fs::path elsewhere = h_.root() / "elsewhere";
  test_support::write_file(elsewhere / "outside.mp4", "keep");
  // Makes the outside file reachable by a path that lies, by its spelling, within the task folder.
  fs::create_symlink(elsewhere, dir / "link");
  ok("ai_workflow_create_run", R"({"runId":"r","projectId":")" + p + R"(","triggerKind":"run_all","totalNodes":1,"startedAt":1})");
  ok("ai_workflow_create_run", R"({"runId":"r2","projectId":")" + p + R"(","triggerKind":"run_all","totalNodes":1,"startedAt":2})");
  // Encodes the data once more as a JSON string, because outputData is text.
  auto record = [&](const std::string& id, const std::string& run, const std::string& data) {
    ok("ai_workflow_record_node_output", R"({"draft":{"id":")" + id + R"(","runId":")" + run + R"(","projectId":")" + p +
                                             R"(","nodeId":"n","nodeType":"video","startedAt":1,"status":"completed","outputData":)" +
                                             common::to_json_string(data) + "}}");
  };
  // The list mixes real files with a number and three routes to outside.mp4: directly, through the
  // link, and by four ".." steps from T1 up to the root. The thumbnail and "url" are not among the
  // keys that cleanup collects.
  record("o1", "r", common::json::dump(Value(common::json::Object{
                        {"localPath", f("local.mp4")},
                        {"localPaths", Value(common::json::Array{f("a.png"), f("b.png"), 3, (elsewhere / "outside.mp4").string(),
                                                                 (dir / "link" / "outside.mp4").string(),
                                                                 (dir / ".." / ".." / ".." / ".." / "elsewhere" / "outside.mp4").string()})},
                        {"firstFramePath", f("first.jpg")},
                        {"lastFramePath", f("last.jpg")},
                        {"thumbnailPath", f("thumb.jpg")},
                        {"url", f("other.mp4")}})));
  // One path is a directory and the other file does not exist; neither may keep the rest of the
  // run from being cleaned.
  record("o2", "r", common::json::dump(Value(common::json::Object{{"localPath", f("folder.png")}, {"localPaths", Value(common::json::Array{f("gone.png")})}})));
  record("o3", "r", "not json");
  // Names the file that o1 mentions merely under "url", so it must outlast the first run's cleanup
  // and go with this one.
  record("o4", "r2", common::json::dump(Value(common::json::Object{{"localPath", f("other.mp4")}})));

  // Despite its name the command keeps the run's row, as the count of two runs further down shows;
  // what goes are the files and the output data.
  ok("ai_workflow_delete_run", R"({"runId":"r"})");
  for (auto gone : {"local.mp4", "a.png", "b.png", "first.jpg", "last.jpg"}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  EXPECT_TRUE(fs::exists(dir / "thumb.jpg"));
  EXPECT_TRUE(fs::is_directory(dir / "folder.png"));  // a folder is never removed as a file
  EXPECT_TRUE(fs::exists(dir / "other.mp4"));
  EXPECT_EQ(test_support::read_file(elsewhere / "outside.mp4"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  // One distinct time over three rows means a single stamp for the whole run. count(output_data)
  // ignores NULL, so 0 shows that all three were emptied, including o3 with its unreadable data.
  EXPECT_EQ(sql("SELECT count(DISTINCT artifacts_cleaned_at), count(*), count(output_data) FROM ai_workflow_run_node_outputs WHERE run_id = 'r'"),
            "1|3|0\n");
  EXPECT_EQ(ok("ai_workflow_query_runs", R"({"projectId":")" + p + R"(","limit":10,"offset":0})").value.as_array().size(), 2u);

  // Cleaning again keeps the first time; clear_runs reaches the other run.
  sql("UPDATE ai_workflow_run_node_outputs SET artifacts_cleaned_at = 7 WHERE id = 'o1'");
  // A small, recognisable time was put in first. If cleaning overwrote it, the check for 7 would
  // fail, whether through this command or the one by node.
  ok("ai_workflow_clean_node_output", R"({"outputId":"o1"})");
  ok("ai_workflow_clean_outputs_by_node", R"({"nodeId":"n"})");
  EXPECT_EQ(sql("SELECT artifacts_cleaned_at FROM ai_workflow_run_node_outputs WHERE id = 'o1'"), "7\n");
  // Cleans the outputs of all runs of the project, which now reaches o4 and its file.
  ok("ai_workflow_clear_runs", R"({"projectId":")" + p + R"("})");
  EXPECT_FALSE(fs::exists(dir / "other.mp4"));
  EXPECT_EQ(sql("SELECT count(*) FROM ai_workflow_run_node_outputs WHERE artifacts_cleaned_at IS NULL"), "0\n");
}

// Task folders are found from a node's or output's type and its task id. The folders below pair
// ones that must go with neighbours that must stay.
TEST_F(WorkflowTest, DeleteWithFilesRemovesOnlyPlainTaskFolders) {
  std::string p = project();
  std::string keep = project("Keep");
  auto ud = user_data();
  for (auto d : {"video/T1", "image/T2", "image/S1", "image/X", "video/T2", "image/keep"}) {
    fs::create_directories(ud / d);
    test_support::write_file(ud / d / "f.bin", "x");
  }
  node(p, "v", "video", R"({"output":{"taskId":"T1"}})");
  // A storyboard's files lie under image, so this is expected to remove image/S1.
  node(p, "s", "storyboard", R"({"output":{"taskId":"S1"}})");
  // A text node produces no files on disk, so image/X must survive although its id matches a
  // folder.
  node(p, "x", "text", R"({"output":{"taskId":"X"}})");
  // Taken as a path, ".." would lead from image up to the whole user data folder. Ids that are not
  // a plain folder name must be ignored.
  node(p, "dots", "image", R"({"output":{"taskId":".."}})");
  node(p, "slash", "image", R"({"output":{"taskId":"../keep"}})");
  // A task folder that does not exist must not make the deletion fail.
  node(p, "missing", "image", R"({"output":{"taskId":"nowhere"}})");
  ok("ai_workflow_create_run", R"({"runId":"r","projectId":")" + p + R"(","triggerKind":"run_all","totalNodes":1,"startedAt":1})");
  // Both outputs name the same task, so the folder may already be gone when the second is handled.
  // The quotes are escaped because the data is spliced into a JSON string.
  for (auto [id, data] : {std::pair{"o1", R"({\"taskId\":\"T2\"})"}, std::pair{"o2", R"({\"taskId\":\"T2\"})"}})
    ok("ai_workflow_record_node_output", R"({"draft":{"id":")" + std::string(id) + R"(","runId":"r","projectId":")" + p +
                                             R"(","nodeType":"image","startedAt":1,"status":"completed","outputData":")" + data + "\"}}");

  ok("ai_workflow_delete_project", R"({"id":")" + p + R"(","deleteFiles":true})");
  EXPECT_FALSE(fs::exists(ud / "video/T1"));
  EXPECT_FALSE(fs::exists(ud / "image/T2"));
  EXPECT_FALSE(fs::exists(ud / "image/S1"));
  EXPECT_TRUE(fs::exists(ud / "image/X/f.bin"));
  // T2 belongs to an image output, so the folder of the same name under video is left alone.
  EXPECT_TRUE(fs::exists(ud / "video/T2/f.bin"));
  EXPECT_TRUE(fs::exists(ud / "image/keep/f.bin"));
  EXPECT_TRUE(fs::exists(ud / "image"));
  EXPECT_EQ(sql("SELECT group_concat(name) FROM ai_workflow_projects"), "Keep\n");
  // Deleting an unknown project succeeds, files or not.
  ok("ai_workflow_delete_project", R"({"id":"unknown","deleteFiles":true})");
  (void)keep;
}

// ---- canvases of drama projects

TEST_F(WorkflowTest, OneCanvasPerDramaProjectAlsoUnderConcurrentCalls) {
  // An INSERT prints nothing, so an empty answer means that sqlite accepted it.
  EXPECT_EQ(sql("INSERT INTO drama_projects (id, name, created_at, updated_at) VALUES ('d1', '短剧', 0, 0), ('d2', 'Two', 0, 0)"), "");
  auto missing = call("ai_workflow_get_or_create_project_canvas", R"({"pipelineProjectId":"none"})");
  EXPECT_EQ(missing.json, R"({"kind":"notFound","message":"drama project none"})");
  // A drama project without a canvas gives an empty list here, not an error.
  EXPECT_EQ(ok("ai_workflow_list_project_canvas_images", R"({"pipelineProjectId":"d1"})").json, "[]");
  EXPECT_EQ(ok("ai_workflow_resolve_project_node_thumbnails", R"({"pipelineProjectId":"d1"})").json, "[]");

  std::vector<std::future<Answer>> calls;
  // Three calls for each drama project run at once, odd numbers for d1 and even ones for d2, to
  // make lookup and creation compete.
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return h_.call("ai_workflow_get_or_create_project_canvas", i % 2 ? R"({"pipelineProjectId":"d1"})" : R"({"pipelineProjectId":"d2"})");
    }));
  std::set<std::string> ids;
  for (auto& c : calls) {
    auto a = c.get();
    ASSERT_TRUE(a.ok) << a.json;
    ids.insert(a.value.find("id")->as_string());
  }
  // Six answers with two distinct ids: calls for the same project all received the same canvas,
  // including those that lost the race to create it.
  EXPECT_EQ(ids.size(), 2u);
  // Confirms in the table that no second canvas was left behind. The name is built from the drama
  // project's name, and last_opened_at stays NULL because creating a canvas does not open it.
  EXPECT_EQ(sql("SELECT pipeline_project_id, name, cover_color, description, pinned, viewport_zoom, last_opened_at IS NULL "
                "FROM ai_workflow_projects ORDER BY pipeline_project_id"),
            "d1|短剧 · 画布|#6366f1||0|1.0|1\nd2|Two · 画布|#6366f1||0|1.0|1\n");
  auto canvas = ok("ai_workflow_get_or_create_project_canvas", R"({"pipelineProjectId":"d1"})").value;
  const std::string c = canvas.find("id")->as_string();
  EXPECT_EQ(canvas.find("pipelineProjectId")->as_string(), "d1");

  node(c, "g", "imageGen");
  node(c, "r0", "imageResult", R"({"parentNode":"g","filePath":"/r0.png","indexInBatch":0,"label":""})");
  node(c, "r1", "imageResult", R"({"parentNode":"g","filePath":"/r1.png","indexInBatch":-1,"fileName":3})");
  node(c, "r2", "imageResult", R"({"filePath":"/r2.png","fileName":"named.png"})");
  node(c, "r3", "imageResult", R"({"filePath":""})");
  node(c, "li", "localMedia", R"({"mediaKind":"image","filePath":"/li.png"})");
  node(c, "lv", "localMedia", R"({"mediaKind":"video","filePath":"/lv.mov"})");
  node(c, "v", "video", R"({"firstFramePath":"/v.jpg"})");
  // A label is used even when empty, as for r0; without one a string file name serves, as for r2,
  // and otherwise a default text, as for r1 whose file name is a number. The empty path of r3 and
  // the local video are skipped.
  EXPECT_EQ(ok("ai_workflow_list_project_canvas_images", R"({"pipelineProjectId":"d1"})").json,
            R"([{"nodeId":"r0","filePath":"/r0.png","label":""},{"nodeId":"r1","filePath":"/r1.png","label":"画布图"},)"
            R"({"nodeId":"r2","filePath":"/r2.png","label":"named.png"},{"nodeId":"li","filePath":"/li.png","label":"画布图"}])");
  // Node g shows r1, since index -1 is below 0. r2 has no parent and so belongs to no generator.
  EXPECT_EQ(ok("ai_workflow_resolve_project_node_thumbnails", R"({"pipelineProjectId":"d1"})").json,
            R"([{"nodeId":"g","filePath":"/r1.png"},{"nodeId":"li","filePath":"/li.png"},{"nodeId":"v","filePath":"/v.jpg"}])");

  // Deleting the drama project takes its canvas with it; a clone of a canvas is a free canvas.
  auto copy = ok("ai_workflow_clone_project", R"({"sourceId":")" + c + R"(","newName":"x"})").value;
  EXPECT_TRUE(copy.find("pipelineProjectId")->is_null());
  // SQLite enforces foreign keys per connection, so this separate connection must switch them on
  // for the delete to reach the canvas and its nodes.
  EXPECT_EQ(sql("PRAGMA foreign_keys=ON; DELETE FROM drama_projects WHERE id = 'd1'; SELECT count(*) FROM ai_workflow_nodes WHERE project_id = '" + c + "'"),
            "0\n");
}

}  // namespace
