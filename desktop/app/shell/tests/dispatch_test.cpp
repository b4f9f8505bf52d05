#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/result.hpp"
#include "common/utf8.hpp"
#include "tavrin/exit_blocker.hpp"
#include "tavrin/gpu_detection.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/shell/panic.hpp"
#include "test_support/shell_calls.hpp"
#include "test_support/support.hpp"

using namespace tavrin_app_lib;

namespace {

struct Progress {
  std::uint32_t done = 0;
};
TAVRIN_RECORD(Progress, "sample", "", TAVRIN_FIELD(done));

struct Counter {
  int value = 41;
};

// Arguments that mix paths of files with texts that only look like them.
struct SampleScope {
  std::string dir;
  std::vector<std::string> files;
  std::string label;
};
TAVRIN_RECORD(SampleScope, "sample", "", TAVRIN_PATH_FIELD(dir), TAVRIN_PATH_FIELD(files), TAVRIN_FIELD(label));
struct SampleTarget : std::variant<SampleScope, std::vector<std::string>, std::monostate> {
  using variant::variant;
};
TAVRIN_UNION(SampleTarget, "sample", "", common::adjacently_tagged("kind", "data"), TAVRIN_ALT(0, Scope, "scope"),
             TAVRIN_ALT_EX(1, Paths, "paths", "", common::kPath), TAVRIN_ALT(2, None, "none"));
struct SampleNamed : std::variant<SampleScope, std::monostate> {
  using variant::variant;
};
TAVRIN_UNION(SampleNamed, "sample", "", common::internally_tagged("mode"), TAVRIN_ALT(0, Scope, "scope"),
             TAVRIN_ALT(1, None, "none"));

class Dispatch : public ::testing::Test {
protected:
  test::TempDir dir;
  shell::App app{shell::App::Options{test::paths_in(dir.path()), nullptr, 2, 2}};
  shell::Builder builder;

  void SetUp() override {
    exit_blocker::register_commands(builder.commands);
    gpu_detection::register_commands(builder.commands);
    auto& t = builder.commands;
    t.add("db_sample_fails", shell::Mode::Async, {}, []() -> common::Expected<std::int64_t, std::string> {
      return std::unexpected("database is locked");
    });
    t.add("sample_optional", shell::Mode::Async, {"max_chars_per_line"},
          [](std::optional<std::uint32_t> n) -> error::Result<std::string> {
            return n ? std::to_string(*n) : std::string("none");
          });
    t.add("sample_state", shell::Mode::Async, {}, [](shell::State<Counter> c) -> error::Result<int> {
      return c->value;
    });
    t.add("sample_progress", shell::Mode::Async, {"count", "on_progress"},
          [](std::uint32_t count, shell::Channel<Progress> ch) -> error::Result<void> {
            for (std::uint32_t i = 1; i <= count; ++i) ch.send(Progress{i});
            return {};
          });
    t.add("sample_panics", shell::Mode::Async, {}, []() -> error::Result<void> {
      run::panic("worker gave up");
    });
    // Answers what its body received, in the order of its arguments.
    t.add("sample_paths", shell::Mode::Sync, {shell::path_arg("path"), "folder_path", "scope", "target", "named"},
          [](std::optional<std::string> path, std::optional<std::vector<std::string>> folder_path,
             std::optional<SampleScope> scope, std::optional<SampleTarget> target, std::optional<SampleNamed> named) {
            return std::make_tuple(path, folder_path, scope, target, named);
          });
    // Answer the text of the path their body received.
    t.add("sample_reads", shell::Mode::Sync, {shell::path_arg("path")},
          [](std::string path) -> error::Result<std::string> { return common::path_text(path); });
    t.add("sample_changes", shell::Mode::Sync, {shell::changed_path_arg("path")},
          [](std::string path) -> error::Result<std::string> { return common::path_text(path); });
    t.add("sample_not_found", shell::Mode::Async, {}, []() -> error::Result<void> {
      return std::unexpected(error::Error::not_found("x"));
    });
  }
};

}  // namespace

TEST_F(Dispatch, SelectsByExactNameOnly) {
  for (const char* name : {"Get_gpu_info", "get_gpu_info ", "", "get_gpu_inf", "get_gpu_infoo"})
    EXPECT_FALSE(test::call(app, builder.commands, name, "{}")) << name;
  auto a = test::call(app, builder.commands, "get_gpu_info", R"({"ignored":1})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->json, "null");
  EXPECT_EQ(shell::unknown_command_message("Get_gpu_info"), "command Get_gpu_info not found");
}

TEST_F(Dispatch, DecodingFailuresNameCommandAndKey) {
  struct Case {
    const char* args;
    bool ok;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"{}", false, {"`id`", "register_exit_blocker", "missing"}},
      {R"({"id":1,"reason":"r"})", false, {"`id`", "register_exit_blocker", "expected a string"}},
      {R"({"id":"a"})", false, {"`reason`", "register_exit_blocker"}},
      {"not json at all", false, {"`id`", "bytes payload"}},
      {R"({"id":"a","reason":"r","extra":[1,2]})", true, {}},
  };
  for (const auto& c : cases) {
    auto a = test::call(app, builder.commands, "register_exit_blocker", c.args);
    ASSERT_TRUE(a) << c.args;
    EXPECT_EQ(a->ok, c.ok) << c.args << " -> " << a->json;
    for (const auto& m : c.mentions) EXPECT_NE(a->json.find(m), std::string::npos) << a->json << " lacks " << m;
    if (!c.ok) {
      auto v = common::json::parse(a->json);
      ASSERT_TRUE(v && v->is_string()) << "shell rejections are JSON strings: " << a->json;
    }
  }
  auto blockers = exit_blocker::get_blockers();
  ASSERT_EQ(blockers.size(), 1u);  // only the accepted call registered one
  EXPECT_EQ(blockers[0].id, "a");
  exit_blocker::unregister_exit_blocker("a");
}

TEST_F(Dispatch, AnswerFormsOptionalsStateAndChannels) {
  auto db = test::call(app, builder.commands, "db_sample_fails", "{}");
  EXPECT_FALSE(db->ok);
  EXPECT_EQ(db->json, R"("database is locked")");
  auto nf = test::call(app, builder.commands, "sample_not_found", "raw bytes are fine without keys");
  EXPECT_EQ(nf->json, R"({"kind":"notFound","message":"x"})");

  EXPECT_EQ(test::call(app, builder.commands, "sample_optional", R"({"maxCharsPerLine":null})")->json, R"("none")");
  EXPECT_EQ(test::call(app, builder.commands, "sample_optional", "{}")->json, R"("none")");
  EXPECT_EQ(test::call(app, builder.commands, "sample_optional", "[1]")->json, R"("none")");
  EXPECT_EQ(test::call(app, builder.commands, "sample_optional", R"({"maxCharsPerLine":7})")->json, R"("7")");
  auto bad = test::call(app, builder.commands, "sample_optional", R"({"maxCharsPerLine":"7"})");
  EXPECT_FALSE(bad->ok);
  EXPECT_NE(bad->json.find("maxCharsPerLine"), std::string::npos);

  auto unmanaged = test::call(app, builder.commands, "sample_state", "{}");
  EXPECT_FALSE(unmanaged->ok);
  EXPECT_NE(unmanaged->json.find("sample_state"), std::string::npos);
  app.manage(std::make_shared<Counter>());
  EXPECT_EQ(test::call(app, builder.commands, "sample_state", "{}")->json, "41");

  std::vector<std::string> messages;
  auto p = test::call(app, builder.commands, "sample_progress", R"({"count":3,"onProgress":{"id":9}})", &messages);
  EXPECT_TRUE(p->ok);
  EXPECT_EQ(messages, (std::vector<std::string>{R"({"done":1})", R"({"done":2})", R"({"done":3})"}));
}

TEST_F(Dispatch, APanickingWorkerIsRecordedAndTheCallRejected) {
  test::TempDir home;
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "share").c_str(), 1);
  auto a = test::call(app, builder.commands, "sample_panics", "{}");
  setenv("HOME", old_home.c_str(), 1);
  if (old_xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  const std::string log = test_support::read_file(home.path() / "share/app.tavrin.desktop/panic.log");
  EXPECT_EQ(log.rfind("\n" + std::string(40, '=') + "\n[PANIC] ", 0), 0u) << log;
  EXPECT_NE(log.find("worker gave up"), std::string::npos);
  EXPECT_NE(log.find("Location: "), std::string::npos);
  EXPECT_NE(log.find("dispatch_test.cpp:"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 42), std::string(40, '=') + "\n\n");
  // The pool goes on after a panic.
  EXPECT_TRUE(test::call(app, builder.commands, "get_gpu_info", "{}")->ok);
}

TEST_F(Dispatch, DescriptionsAndBindings) {
  builder.event<exit_blocker::ExitBlockedEvent>();
  auto json = builder.commands_json();
  auto v = common::json::parse(json);
  ASSERT_TRUE(v && v->is_array());
  // Listed commands come in list order; the samples, not in the list, come last.
  EXPECT_EQ(v->as_array()[0].string_or("name"), "register_exit_blocker");
  const auto& reg = v->as_array()[0];
  EXPECT_EQ(reg.string_or("docs"), " 注册退出阻止器");
  EXPECT_EQ(reg.find("asynchronous")->as_bool(), false);
  EXPECT_EQ(reg.find("args")->as_array().size(), 2u);
  // Declared `without_settings`; a command declared with its mode alone needs them.
  EXPECT_EQ(reg.find("needsSettings")->as_bool(), false);
  const auto& all = v->as_array();
  const auto paths = std::find_if(all.begin(), all.end(), [](const auto& c) { return c.string_or("name") == "sample_paths"; });
  ASSERT_NE(paths, all.end());
  EXPECT_EQ(paths->find("needsSettings")->as_bool(), true);
  EXPECT_FALSE(builder.commands.find("register_exit_blocker")->needs_settings);
  EXPECT_TRUE(builder.commands.find("sample_paths")->needs_settings);
  const auto* force = &v->as_array()[2];
  EXPECT_EQ(force->string_or("name"), "force_exit");
  EXPECT_TRUE(force->find("result")->is_null());

  auto ts = builder.bindings_typescript();
  for (const char* s : {"async registerExitBlocker(id: string, reason: string): Promise<Result<null, ErrorKind>>",
                        "async getGpuInfo(): Promise<Result<GpuInfo | null, ErrorKind>>",
                        "TAVRIN_INVOKE<GpuInfo | null>(\"get_gpu_info\")", "async forceExit(): Promise<void>",
                        "async sampleOptional(maxCharsPerLine: number | null)",
                        "onProgress: Channel<Progress>",
                        "exitBlockedEvent: {", "TAVRIN_LISTEN(\"exit-blocked-event\", cb)",
                        "export type ErrorKind = { kind: \"io\"; message: string } |",
                        "export type NvidiaArch = \"blackwell\" | \"adaLovelace\""})
    EXPECT_NE(ts.find(s), std::string::npos) << s;
  EXPECT_LT(ts.find("registerExitBlocker"), ts.find("getGpuInfo"));
}

// A process that runs one command keeps only that command and runs it on its own thread, as a task of
// the pool its mode names; it answers as the pools would, failures included.
TEST(DispatchHere, OneCommandTableRunsItsCommandOnTheCallingThread) {
  test::TempDir dir;
  shell::App app{shell::App::Options{test::paths_in(dir.path()), nullptr, 2, 2}};
  struct Seen {
    std::thread::id thread;
    bool on_blocking_pool = false;
  };
  auto register_samples = [](shell::CommandTable& t, Seen& seen) {
    for (auto [name, mode] : {std::pair{"sample_sync", shell::Mode::Sync}, std::pair{"sample_async", shell::Mode::Async},
                              std::pair{"sample_blocking", shell::Mode::Blocking}})
      t.add(name, mode, {"value"}, [&seen](shell::App& a, std::string value) -> error::Result<std::string> {
        seen = {std::this_thread::get_id(), a.on_blocking_pool()};
        if (value.empty()) return std::unexpected(error::Error::not_found("value"));
        return value + "!";
      });
  };
  Seen pooled;
  shell::CommandTable full;
  register_samples(full, pooled);
  for (auto [name, blocking] : {std::pair{"sample_sync", false}, std::pair{"sample_async", false}, std::pair{"sample_blocking", true}}) {
    for (const char* args : {R"({"value":"x"})", R"({"value":""})", "{}"}) {
      Seen seen;
      auto one = shell::CommandTable::only(name);
      register_samples(one, seen);
      EXPECT_EQ(one.size(), 1u) << name;
      std::optional<test::Answer> here;
      shell::Invocation inv;
      inv.name = name;
      inv.args = *common::json::parse(args);
      inv.respond = [&](bool ok, const std::string& json) { here = test::Answer{ok, {}, json}; };
      ASSERT_TRUE(shell::dispatch_here(app, one, std::move(inv))) << name;
      ASSERT_TRUE(here) << name << " " << args << ": answered before dispatch_here returns";
      if (std::string_view(args) != "{}") {
        EXPECT_EQ(seen.thread, std::this_thread::get_id()) << name;
        EXPECT_EQ(seen.on_blocking_pool, blocking) << name;
      }
      EXPECT_FALSE(app.on_blocking_pool()) << name << ": the calling thread is itself again afterwards";
      auto there = test::call(app, full, name, args);
      ASSERT_TRUE(there) << name;
      EXPECT_EQ(here->ok, there->ok) << name << " " << args;
      EXPECT_EQ(here->json, there->json) << name << " " << args;
    }
  }
  // An unknown name, or none, keeps nothing and answers nothing.
  for (const char* name : {"get_gpu_info", ""}) {
    Seen seen;
    auto table = shell::CommandTable::only(name);
    register_samples(table, seen);
    EXPECT_EQ(table.size(), 0u) << name;
    bool answered = false;
    shell::Invocation inv;
    inv.name = name;
    inv.respond = [&](bool, const std::string&) { answered = true; };
    EXPECT_FALSE(shell::dispatch_here(app, table, std::move(inv))) << name;
    EXPECT_FALSE(answered);
  }
}

// A command that waits on the blocking pool is declared Blocking, and its wait then costs nothing; one
// declared Async that waits there would hold a command thread, which debug builds stop at once.
TEST(DispatchDeathTest, ACommandThreadNeverWaitsOnTheBlockingPool) {
  test::TempDir dir;
  shell::CommandTable t;
  for (auto [name, mode] : {std::pair{"sample_waits_blocking", shell::Mode::Blocking}, std::pair{"sample_waits_async", shell::Mode::Async}})
    t.add(name, mode, {}, [](shell::App& app) { return app.run_blocking([&app] { return app.on_blocking_pool(); }); });
  {
    shell::App app{shell::App::Options{test::paths_in(dir.path()), nullptr, 2, 2}};
    auto a = test::call(app, t, "sample_waits_blocking", "{}");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->json, "true");
  }
#ifdef NDEBUG
  GTEST_SKIP() << "the Async case is stopped in debug builds";
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto wait_on_a_command_thread = [&] {
    shell::App app{shell::App::Options{test::paths_in(dir.path()), nullptr, 2, 2}};
    (void)test::call(app, t, "sample_waits_async", "{}");
  };
  EXPECT_DEATH(wait_on_a_command_thread(), "App::run_blocking: a worker of the pool \"tavrin-command\" waits");
#endif
}

// A relative path of a file or folder means the caller's folder: exactly the arguments and fields
// declared as paths are resolved, nested ones included; Resolve folder names, blank texts, texts led
// by white space, absolute paths and addresses stay as given, and a caller without a folder (the
// interface) gets everything as given.
TEST_F(Dispatch, RelativePathsResolveAgainstTheCallersFolder) {
  struct Case {
    const char* args;
    const char* received;
  };
  const Case cases[] = {
      {R"({"path":"a.txt","folderPath":["Clients"]})", R"(["/w/t/a.txt",["Clients"],null,null,null])"},
      {R"({"path":"../up/./b"})", R"(["/w/t/../up/./b",null,null,null,null])"},
      {R"({"path":"/abs/c"})", R"(["/abs/c",null,null,null,null])"},
      {R"({"path":""})", R"(["",null,null,null,null])"},
      {R"({"path":"   "})", R"(["   ",null,null,null,null])"},
      {R"({"path":"  /x/ff  "})", R"(["  /x/ff  ",null,null,null,null])"},
      {R"({"path":"\tx"})", R"(["\tx",null,null,null,null])"},
      {R"({"path":"file:///x"})", R"(["file:///x",null,null,null,null])"},
      {R"({"path":"~/x"})", R"(["/w/t/~/x",null,null,null,null])"},
      {R"({"scope":{"dir":"d","files":["f","/g",""],"label":"l"}})",
       R"([null,null,{"dir":"/w/t/d","files":["/w/t/f","/g",""],"label":"l"},null,null])"},
      {R"({"scope":["d",["f"],"l"]})", R"([null,null,{"dir":"/w/t/d","files":["/w/t/f"],"label":"l"},null,null])"},
      {R"({"target":{"kind":"paths","data":["p","q/r"]}})", R"([null,null,null,{"kind":"paths","data":["/w/t/p","/w/t/q/r"]},null])"},
      {R"({"target":["paths",["p"]]})", R"([null,null,null,{"kind":"paths","data":["/w/t/p"]},null])"},
      {R"({"target":{"kind":"scope","data":{"dir":"d","files":[],"label":"x"}}})",
       R"([null,null,null,{"kind":"scope","data":{"dir":"/w/t/d","files":[],"label":"x"}},null])"},
      {R"({"named":{"mode":"scope","dir":"d","files":["f"],"label":"l"}})",
       R"([null,null,null,null,{"mode":"scope","dir":"/w/t/d","files":["/w/t/f"],"label":"l"}])"},
      {R"({"named":["scope","d",["f"],"l"]})", R"([null,null,null,null,{"mode":"scope","dir":"/w/t/d","files":["/w/t/f"],"label":"l"}])"},
      // Values of the wrong type are left for decoding to refuse, with the text the caller gave.
      {R"({"path":["a"]})", nullptr},
      {R"({"scope":{"dir":5,"files":"f","label":"l"}})", nullptr},
  };
  for (const auto& c : cases) {
    for (const char* cwd : {"/w/t", "/w/t/"}) {
      std::optional<std::pair<bool, std::string>> answer;
      shell::Invocation inv;
      inv.name = "sample_paths";
      inv.args = *common::json::parse(c.args);
      inv.cwd = cwd;
      inv.respond = [&](bool ok, const std::string& json) { answer.emplace(ok, json); };
      ASSERT_TRUE(shell::dispatch(app, builder.commands, std::move(inv)));
      ASSERT_TRUE(answer) << c.args;
      if (c.received) {
        EXPECT_TRUE(answer->first) << c.args << " -> " << answer->second;
        EXPECT_EQ(answer->second, c.received) << c.args << " in " << cwd;
      } else {
        EXPECT_FALSE(answer->first) << c.args << " -> " << answer->second;
        EXPECT_EQ(answer->second.find("/w/t"), std::string::npos) << answer->second;
      }
    }
    // Without a folder of its own the caller's texts reach the body unchanged.
    auto plain = test::call(app, builder.commands, "sample_paths", c.args);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->json.find("/w/t"), std::string::npos) << plain->json;
  }
  // A path holding a NUL byte is refused wherever it is declared.
  auto nul = test::call(app, builder.commands, "sample_paths", R"({"target":{"kind":"paths","data":["a\u0000b"]}})");
  ASSERT_TRUE(nul);
  EXPECT_FALSE(nul->ok);
  EXPECT_NE(nul->json.find("NUL"), std::string::npos) << nul->json;
}

// A path's text whose own characters name one file and whose escapes stand for the bytes of another: a command
// that changes what the path names refuses it, naming the path, while both files exist (or, for a file it is to
// make, both folders it could be made in); a command that reads takes the text as the library shows paths. A
// text that leads to one file only, or to one file by two names, is taken.
TEST_F(Dispatch, APathTextThatNamesTwoFilesIsRefusedByCommandsThatChangeThem) {
  test_support::TempDir dir("tavrin-two-names");
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string latin1 = (dir / "x\xE9.txt").string();             // its text: x U+FFFD E9.txt
  const std::string utf8 = (dir / ("x" + fffd + "E9.txt")).string();    // that text, as a name of its own
  const std::string ambiguous = common::path_text(latin1);
  ASSERT_EQ(ambiguous, utf8);
  const auto call = [&](const char* command, const std::string& path) {
    common::json::Value args = common::json::Value::object();
    args.set("path", common::json::Value(path));
    auto r = test::call(app, builder.commands, command, common::json::dump(args));
    EXPECT_TRUE(r);
    return r ? *r : test::Answer{};
  };
  const auto received = [&](const char* command, const std::string& path) {
    auto v = common::json::parse(call(command, path).json);
    return v && v->is_string() ? v->as_string() : std::string("(not a text)");
  };
  struct Case {
    bool latin1_there, utf8_there;
    std::string text;
    std::optional<std::string> changed;  // the text the changing command's body received; none: refused
    const char* why = "";                // what the refusal says
  };
  const Case cases[] = {
      {true, true, ambiguous, std::nullopt, "could lead to two different files"},
      {true, true, common::path_text(utf8), common::path_text(utf8)},  // the UTF-8 file's own text is one file's
      {true, false, ambiguous, ambiguous},
      {false, true, ambiguous, std::nullopt, "there are no such files"},  // the escapes lead to no file, the characters to one
      {false, false, ambiguous, ambiguous},  // a new file is made under the name the text stands for
  };
  for (const auto& c : cases) {
    std::filesystem::remove(latin1);
    std::filesystem::remove(utf8);
    if (c.latin1_there) test_support::write_file(latin1, "latin1");
    if (c.utf8_there) test_support::write_file(utf8, "utf8");
    const std::string where = std::to_string(c.latin1_there) + std::to_string(c.utf8_there) + " " + c.text;
    if (c.changed) {
      EXPECT_EQ(received("sample_changes", c.text), *c.changed) << where;
    } else {
      auto refused = call("sample_changes", c.text);
      EXPECT_FALSE(refused.ok) << where;
      auto why = common::json::parse(refused.json);
      ASSERT_TRUE(why && why->is_string()) << refused.json;
      EXPECT_NE(why->as_string().find(c.why), std::string::npos) << refused.json;
      // The path as given, and the text of the file its very characters name.
      EXPECT_NE(why->as_string().find("\"" + c.text + "\""), std::string::npos) << refused.json;
      EXPECT_NE(why->as_string().find(common::path_text(utf8)), std::string::npos) << refused.json;
    }
    EXPECT_EQ(received("sample_reads", c.text), common::path_text(common::path_bytes(c.text))) << where;
  }
  // Two names of one file (a hard link) are no choice to make.
  std::filesystem::remove(utf8);
  test_support::write_file(latin1, "latin1");
  std::filesystem::create_hard_link(latin1, utf8);
  EXPECT_EQ(received("sample_changes", ambiguous), ambiguous);
  // A file to be made in a folder whose text could lead to two folders, and then to one.
  std::filesystem::remove(latin1);
  std::filesystem::remove(utf8);
  std::filesystem::create_directory(latin1);
  std::filesystem::create_directory(utf8);
  auto into = call("sample_changes", ambiguous + "/new.txt");
  EXPECT_FALSE(into.ok);
  EXPECT_NE(into.json.find("could lead to two different folders"), std::string::npos) << into.json;
  EXPECT_EQ(received("sample_changes", common::path_text(utf8) + "/new.txt"), common::path_text(utf8) + "/new.txt");
  std::filesystem::remove(utf8);
  EXPECT_EQ(received("sample_changes", ambiguous + "/new.txt"), ambiguous + "/new.txt");
}

// An answer written as it is made goes to a caller that takes pieces in pieces of a bounded size, and
// whole to one that does not; a failure before the first piece is an ordinary failure, and a caller
// that goes away stops the writing.
TEST(StreamedAnswer, PiecesOnlyWhereTheCallerTakesThemAndNoFurtherThanItTakes) {
  test::TempDir dir;
  shell::App app{shell::App::Options{test::paths_in(dir.path()), nullptr, 2, 2}};
  const std::string row(1000, 'x');
  std::size_t written = 0;  // rows the last call wrote
  auto table = shell::CommandTable::only("sample_streamed");
  table.add("sample_streamed", shell::Mode::Blocking, {"rows", "fail_at"},
            [&](std::uint32_t rows, std::optional<std::uint32_t> fail_at) -> error::Result<shell::Streamed<std::vector<std::string>>> {
              return shell::Streamed<std::vector<std::string>>{[&, rows, fail_at](shell::AnswerWriter& out) -> error::Result<void> {
                written = 0;
                out.text() += '[';
                for (std::uint32_t i = 0; i < rows; ++i) {
                  if (fail_at && i == *fail_at) return std::unexpected(error::Error::other("row " + std::to_string(i)));
                  if (i) out.text() += ',';
                  common::json::write_string(out.text(), row);
                  ++written;
                  if (!out.pass_on()) return {};
                }
                out.text() += ']';
                return {};
              }};
            });
  auto whole = [&](std::uint32_t rows) {
    std::string s = "[";
    for (std::uint32_t i = 0; i < rows; ++i) s += (i ? ",\"" : "\"") + row + "\"";
    return s + "]";
  };
  struct Case {
    const char* what;
    std::uint32_t rows;
    std::optional<std::uint32_t> fail_at;
    bool takes_pieces;
    std::optional<std::size_t> gone_after;  // the caller takes this many pieces, then is gone
    bool ok;
    bool in_pieces;
  };
  const Case cases[] = {
      {"fits in one piece", 20, {}, true, {}, true, false},
      {"long, to a caller of pieces", 1000, {}, true, {}, true, true},
      {"long, to a caller of whole answers", 1000, {}, false, {}, true, false},
      {"fails before its first piece", 1000, 10, true, {}, false, false},
      {"fails after pieces", 1000, 500, true, {}, false, true},
      {"its caller goes away", 1000, {}, true, 2, false, true},
      {"its caller is gone before its turn", 1000, {}, true, 0, false, false},
  };
  for (const auto& c : cases) {
    written = 0;
    std::optional<test::Answer> answer;
    int answers = 0;
    std::vector<std::string> pieces;
    bool last_seen = false, turn_asked = false;
    shell::Invocation inv;
    inv.name = "sample_streamed";
    inv.args = common::json::Value::object();
    inv.args.set("rows", c.rows);
    if (c.fail_at) inv.args.set("failAt", *c.fail_at);
    inv.respond = [&](bool ok, const std::string& json) {
      ++answers;
      answer = test::Answer{ok, {}, json};
    };
    if (c.takes_pieces)
      inv.respond_piece = [&](std::string_view piece, bool last) {
        if (piece.empty() && !last) {  // the turn, asked for once before anything is written
          EXPECT_TRUE(pieces.empty() && !turn_asked) << c.what;
          turn_asked = true;
          return c.gone_after != 0u;
        }
        EXPECT_TRUE(turn_asked) << c.what << ": a piece came before the turn";
        EXPECT_FALSE(last_seen) << c.what;
        last_seen = last;
        pieces.emplace_back(piece);
        return !c.gone_after || pieces.size() < *c.gone_after;
      };
    ASSERT_TRUE(shell::dispatch_here(app, table, std::move(inv))) << c.what;
    std::string joined;
    for (const auto& p : pieces) {
      EXPECT_LE(p.size(), shell::AnswerWriter::kPiece + row.size() + 3) << c.what;
      joined += p;
    }
    EXPECT_EQ(!pieces.empty(), c.in_pieces) << c.what;
    const bool complete = last_seen || (answer && answer->ok);
    EXPECT_EQ(complete, c.ok) << c.what;
    if (c.ok && c.in_pieces) {
      EXPECT_EQ(answers, 0) << c.what << ": the last piece is the answer";
      EXPECT_EQ(joined, whole(c.rows)) << c.what;
    } else {
      EXPECT_EQ(answers, 1) << c.what;
      if (c.ok) {
        EXPECT_EQ(answer->json, whole(c.rows)) << c.what;
      }
    }
    if (c.fail_at) {
      EXPECT_EQ(answer->json, error::Error::other("row " + std::to_string(*c.fail_at)).to_json_string()) << c.what;
    }
    if (c.gone_after == 0u) {
      EXPECT_EQ(written, 0u) << c.what << ": nothing is written before the turn";
    } else if (c.gone_after) {
      EXPECT_LT(written, c.rows / 2) << c.what << ": the rows after the caller went were not written";
    }
  }
}
