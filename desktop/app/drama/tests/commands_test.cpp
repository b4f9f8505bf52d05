// The drama commands through the real dispatcher: argument decoding, the shell's texts, the records'
// reading rules and the answers' JSON.
#include "tavrin/drama/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json.hpp"

#include "tavrin/sql/recovery.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/support.hpp"

namespace commands_test {

namespace {

namespace sql = tavrin_app_lib::sql;
using test_support::Answer;

// Each test gets its own harness root and a freshly migrated database. Startup runs before the
// test body and seeds the built-in skill templates, which is why BodyErrorsAreKindAndMessage finds
// two templates without saving one.
class DramaCommands : public ::testing::Test {
protected:
  void SetUp() override {
    // The fatal assertion below leaves SetUp before an empty result could be dereferenced, and the
    // test framework then skips the test body.
    auto pool = sql::run_migrations(h.root() / "data.db");
    ASSERT_TRUE(pool) << pool.error().message();
    // The pool has to be managed by the app before startup runs, because startup receives nothing
    // but the app and must find its database there.
    h.app().manage(std::make_shared<sql::Pool>(std::move(*pool)));
    tavrin_app_lib::drama::register_drama_commands(h.commands());
    tavrin_app_lib::drama::startup(h.app());
  }
  // The failed expectation is not fatal, so the answer comes back even when the command was
  // refused, and the test goes on with whatever value it carries.
  Answer ok(const std::string& name, std::string_view args = "{}") {
    auto a = h.call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return a;
  }
  // Decoding failures are answered as a JSON string, returned here without its quotes. Body
  // failures are objects and come back as raw JSON text, so expected texts for decoding need no
  // JSON quoting.
  std::string refused(const std::string& name, std::string_view args) {
    auto a = h.call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args;
    return a.value.is_string() ? a.value.as_string() : a.json;
  }
  // A missing key, a null and a non-string value give the same empty string. A test that must tell
  // null from absent has to call find itself.
  std::string str(const Answer& a, std::string_view key) {
    auto* v = a.value.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  }

  test_support::AppHarness h{"drama-commands"};
};

TEST_F(DramaCommands, ShortProjectThroughTheSurface) {
  auto p = ok("drama_create_project", R"({"draft":{"name":" 短剧 ","scriptRaw":"","aspectRatio":"9:16","mode":" short "}})");
  EXPECT_EQ(str(p, "name"), "短剧");
  EXPECT_EQ(str(p, "mode"), "short");
  EXPECT_EQ(str(p, "skillConfig"), "{}");
  // Comparing a stretch of the raw JSON pins the order of the keys and the explicit nulls. The
  // draft left out resolution and the duration target, yet both appear in the answer as null.
  EXPECT_NE(p.json.find(R"("resolution":null,"episodeDurationTargetMs":null,"pinned":false)"), std::string::npos) << p.json;
  EXPECT_NE(p.json.find(R"("lastOpenedAt":null,"skillConfig":"{}","mode":"short"})"), std::string::npos) << p.json;
  const std::string id = str(p, "id");

  // The mode arrived as " short " and was trimmed, so creation also made an episode, a beat and a
  // plan. The next checks walk from outline to beat to pipeline to find them.
  auto outline = ok("drama_load_outline", R"({"projectId":")" + id + R"("})");
  EXPECT_NE(outline.json.find(R"("title":"短片")"), std::string::npos);
  const auto& beat = outline.value.find("beats")->as_array().at(0);
  EXPECT_EQ(beat.find("title")->as_string(), "片段");
  auto pipeline = ok("drama_load_beat_pipeline", R"({"beatId":")" + beat.find("id")->as_string() + R"("})");
  EXPECT_NE(pipeline.json.find(R"("skillParams":"{}")"), std::string::npos);
  EXPECT_NE(pipeline.json.find(R"("shots":[],"tasks":[],"taskShots":[],"outputs":[]})"), std::string::npos) << pipeline.json;

  // Commands without a value answer null; unknown keys are ignored; the list takes any argument object.
  EXPECT_EQ(ok("drama_mark_opened", R"({"id":")" + id + R"(","extra":[1,2]})").json, "null");
  EXPECT_EQ(ok("drama_delete_project", R"({"id":"nope"})").json, "null");
  // An array holds no named keys, and the list still succeeds because it needs none.
  EXPECT_TRUE(ok("drama_list_projects", "[]").value.is_array());
}

// Each refusal comes from decoding, before the store is asked: the ids used here exist in no
// table, yet no database error appears. Keys are matched in camel case, so project_id does not
// satisfy projectId, and a null id is a type error, not a missing key.
TEST_F(DramaCommands, DecodingFailuresUseTheShellTexts) {
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  } cases[] = {
      {"drama_toggle_pin", R"({"id":"x"})",
       "invalid args `pinned` for command `drama_toggle_pin`: command drama_toggle_pin missing required key pinned"},
      {"drama_load_outline", R"({"project_id":"p"})",
       "invalid args `projectId` for command `drama_load_outline`: command drama_load_outline missing required key projectId"},
      {"drama_get_project", R"({"id":null})",
       "invalid args `id` for command `drama_get_project`: invalid type: null, expected a string"},
      {"drama_add_task", R"({"planId":"p","prompt":"x"})",
       "invalid args `model` for command `drama_add_task`: command drama_add_task missing required key model"},
      {"drama_skill_save", R"({"slot":"polish","name":"n","content":"c"})",
       "invalid args `template` for command `drama_skill_save`: command drama_skill_save missing required key template"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.text) << c.command;

  // Wrong forms name the key and carry the reader's message.
  for (auto [command, args, key] : {std::tuple{"drama_add_shot", R"({"planId":"p","prompt":"x","durationMs":2500.5})", "durationMs"},
                                    std::tuple{"drama_add_shot", R"({"planId":"p","prompt":"x","durationMs":2.5e3})", "durationMs"},
                                    std::tuple{"drama_update_project", R"({"id":"p","patch":null})", "patch"},
                                    std::tuple{"drama_create_project", R"({"draft":{"name":"n","scriptRaw":"","aspectRatio":"9:16"}})", "draft"},
                                    std::tuple{"drama_set_plan_shots", R"({"planId":"p","shots":[["a",1]]})", "shots"},
                                    std::tuple{"drama_set_beat_assets", R"({"beatId":"b","links":[{"assetKey":"a"}]})", "links"}}) {
    // Among the cases, 2.5e3 equals 2500 but is still refused: an integer must be written without
    // a fraction or an exponent. The shot row ["a",1] is one field short. The prefix alone is
    // compared here, which leaves the wording of the reader's message open.
    const std::string text = refused(command, args);
    EXPECT_TRUE(text.starts_with("invalid args `" + std::string(key) + "` for command `" + command + "`: ")) << text;
  }
  // A field missing inside a record is reported under the argument's key, draft, and the field
  // itself is named in the message.
  EXPECT_NE(refused("drama_create_project", R"({"draft":{"name":"n","scriptRaw":"","aspectRatio":"9:16"}})").find("missing field `mode`"),
            std::string::npos);
}

TEST_F(DramaCommands, RecordReadingRules) {
  // The first name is a number and would be the wrong type, but it is overridden by the later one
  // and causes no refusal. The unknown key is skipped together with its nested object.
  auto p = ok("drama_create_project",
              R"({"draft":{"name":5,"name":"last","scriptRaw":"","aspectRatio":"9:16","mode":"drama","unknown":{"x":1}}})");
  EXPECT_EQ(str(p, "name"), "last");  // a repeated key keeps its last value
  const std::string pid = str(p, "id");
  auto e = ok("drama_create_episode", R"({"projectId":")" + pid + R"(","title":" 第一集 ","sortOrder":3})");
  EXPECT_EQ(str(e, "title"), "第一集");
  // The order was sent as the integer 3; sort orders are floating point, so integers are accepted
  // for them.
  EXPECT_EQ(e.value.find("sortOrder")->as_double(), 3.0);
  // Null is accepted for an optional field, in contrast to the required id that is refused when
  // null.
  ok("drama_update_episode", R"({"id":")" + str(e, "id") + R"(","title":null})");
  // The positions are episode id, title, script text and sort order, in the order of the record's
  // fields.
  auto b = ok("drama_create_beat", R"({"draft":[")" + str(e, "id") + R"(","t","",1]})");  // a record as an array of its fields
  auto plan = ok("drama_create_plan", R"({"beatId":")" + str(b, "id") + R"(","skillParams":"{\"k\":1}"})");
  EXPECT_EQ(str(plan, "skillParams"), "{\"k\":1}");
  // One list may mix both record forms: the first shot is an array of prompt, duration and order,
  // the second an object whose id is an unknown key and is ignored.
  auto shots = ok("drama_set_plan_shots",
                  R"({"planId":")" + str(plan, "id") + R"(","shots":[["a",1500,1],{"id":"ignored","prompt":"b","durationMs":2,"sortOrder":2}]})");
  ASSERT_EQ(shots.value.as_array().size(), 2u);
  ok("drama_set_beat_assets", R"({"beatId":")" + str(b, "id") + R"(","links":[]})");

  // The four JSON texts travel as strings; an output record has no cleaning time.
  auto task = ok("drama_add_task", R"({"planId":")" + str(plan, "id") + R"(","prompt":"${ref:1}","model":"m","params":"{}"})");
  auto out = ok("drama_add_task_output", R"({"taskId":")" + str(task, "id") + R"(","status":"completed","outputData":"{\"taskId\":\"v\"}"})");
  EXPECT_EQ(str(out, "outputData"), "{\"taskId\":\"v\"}");
  // The error message is present as null, while the next key is absent altogether; find returns a
  // null pointer only for the absent one.
  EXPECT_TRUE(out.value.find("errorMessage")->is_null());
  EXPECT_EQ(out.value.find("artifactsCleanedAt"), nullptr);
}

// Failures inside a command are objects with kind and message, unlike the plain strings of
// decoding failures. The whole JSON is compared, so the order of its keys counts too.
TEST_F(DramaCommands, BodyErrorsAreKindAndMessage) {
  auto a = h.call("drama_get_project", R"({"id":"nope"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"kind":"database","message":"no rows returned by a query that expected to return at least one row"})");
  a = h.call("drama_skill_delete", R"({"id":"builtin-polish-default"})");
  EXPECT_EQ(a.json, R"({"kind":"invalidParameters","message":"内置模板不可修改，请复制后编辑"})");
  // Neither the beat nor the plan exists, and the answer is still the ownership error instead of a
  // database error.
  a = h.call("drama_set_current_plan", R"({"beatId":"b","planId":"p"})");
  EXPECT_EQ(a.json, R"({"kind":"invalidParameters","message":"规划版本不属于该叙事单元"})");
  auto list = ok("drama_skill_list", "{}");
  ASSERT_EQ(list.value.as_array().size(), 2u);
  EXPECT_EQ(list.value.as_array()[0].find("id")->as_string(), "builtin-polish-default");
}

// The program imports a script whose first scene names 3,000 people twice over, followed by 500
// scenes that each name a new place and two of those people again.
TEST(DramaProgram, ImportsALongCastAndManyScenes) {
  const std::string tmpl = test_support::new_temp_dir("tavrin-drama-wide");
  const std::filesystem::path home = std::filesystem::path(tmpl) / "home";
  const int people = 3000, scenes = 500;
  std::string script = "第1集\n第1场 大厅\n人物：";
  // Only the very first name goes without a separator; the second round starts with one. The line
  // thus holds 6,000 entries for 3,000 distinct people.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < people; ++i) script += (round || i ? "、人" : "人") + std::to_string(i);
  script += "\n";
  // Numbering starts at 2 because the hall is scene 1, so the last scene is number 501.
  for (int k = 2; k <= scenes + 1; ++k) script += "第" + std::to_string(k) + "场 地点" + std::to_string(k) + "\n人物：人0、人1\n";
  // The script travels inside one quoted shell argument and is about 78 KB of UTF-8 by itself. The
  // system's limit on argument length therefore bounds how far the two counts can be raised.
  const std::string run = test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) + " invoke ";
  auto created = test_support::run_shell(
      run + "drama_create_project " +
      test_support::shell_quote(R"({"draft":{"name":"宽","scriptRaw":)" + common::to_json_string(script) +
                                R"(,"aspectRatio":"9:16","resolution":null,"episodeDurationTargetMs":null,"mode":"drama"}})") +
      " 2>&1");
  auto project = common::json::parse(created.out);
  ASSERT_TRUE(created.status == 0 && project && project->find("id")) << created.out.substr(0, 2000);
  // This is a second process, so the project is found only if the first run stored it under the
  // isolated home.
  auto parsed = test_support::run_shell(
      run + "drama_parse_script " + test_support::shell_quote(R"({"projectId":")" + project->find("id")->as_string() + "\"}") + " 2>&1");
  std::error_code ec;
  // The directory is removed before the assertions on the parse result, so a failure there leaves
  // nothing behind. The error code keeps a failed removal from throwing.
  std::filesystem::remove_all(tmpl, ec);
  ASSERT_EQ(parsed.status, 0) << parsed.out.substr(0, 2000);
  auto report = common::json::parse(parsed.out);
  ASSERT_TRUE(report && report->is_object()) << parsed.out.substr(0, 2000);
  EXPECT_EQ(report->find("episodeCount")->as_int(), 1);
  EXPECT_EQ(report->find("beatCount")->as_int(), scenes + 1);
  // 3,000 people, the hall and 500 places make 3,501 assets; the repeated names add none.
  EXPECT_EQ(report->find("assetsCreated")->as_int(), people + 1 + scenes);
  // The first scene links 3,000 people and its hall, and each of the other 500 links two people
  // and its place: 3,001 + 1,500 = 4,501.
  EXPECT_EQ(report->find("assetsLinked")->as_int(), people + 1 + 3 * scenes);
}

}  // namespace

}  // namespace commands_test
