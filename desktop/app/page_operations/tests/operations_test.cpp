#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tavrin/config/access.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "tavrin/page_operations/operations.hpp"
#include "tavrin/shell/app.hpp"
#include "test_support/support.hpp"

using namespace tavrin_app_lib;
using page_operations::OperationAnswer;
using page_operations::OperationCall;
using page_operations::Operations;

namespace {

struct PageOperationsApp {
  test_support::TempDir dir;
  std::unique_ptr<shell::App> app;
  PageOperationsApp() {
    shell::Paths p;
    p.app_data = dir.path() / "data";
    p.logs = dir.path() / "logs";
    p.cache = dir.path() / "cache";
    p.temp_root = dir.path();
    std::filesystem::create_directories(p.app_data);
    app = std::make_unique<shell::App>(shell::App::Options{p, nullptr, 1, 1});
  }
  OperationAnswer call(std::string_view name, std::string_view args_json) {
    const auto args = common::json::parse(args_json);
    EXPECT_TRUE(args) << args_json;
    return Operations::served().call({*app, name, args.value_or(common::json::Value()), "main"});
  }
};

// A window form's front end that answers every operation it is asked for with `answer`, or none
// (nothing), and records what it was asked.
struct FrontEnd : page_operations::WindowFrontEnd {
  std::optional<OperationAnswer> answer;
  std::mutex m;
  std::set<std::string, std::less<>> asked;
  std::optional<OperationAnswer> window_operation(std::string_view name, const common::json::Value&, std::string_view) override {
    std::lock_guard lock(m);
    asked.emplace(name);
    return answer;
  }
};

std::string missing(std::string_view op, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(op) + "`: command " + std::string(op) +
         " missing required key " + std::string(key);
}

}  // namespace

// The one list: what the table serves is what the access table grants, each name once.
TEST(PageOperations, TheServedOperationsAreTheGrantedOnes) {
  auto served = Operations::served().names();
  auto granted = config::granted_operations();
  std::sort(served.begin(), served.end());
  std::sort(granted.begin(), granted.end());
  EXPECT_EQ(served, granted);
  EXPECT_EQ(served.size(), 156u);
}

// What only a window can answer is the window form's to answer: the operations whose answer is the
// front end's (refused when it has none, its answer when it has one) are the lines declared as the
// window form's, which its front end answers from the same lines, and each of those is asked of it.
TEST(PageOperations, WhatOnlyAWindowAnswersIsDeclaredAsTheWindowFormsOwn) {
  const auto declared = page_operations::window_form_operations();
  const std::set<std::string, std::less<>> window_form(declared.begin(), declared.end());
  EXPECT_EQ(window_form.size(), declared.size());
  EXPECT_EQ(window_form.size(), 33u);
  // The answers of every operation in the window form, with the main window open and the front end's
  // answer `answer`.
  const auto answers = [](std::optional<OperationAnswer> answer, FrontEnd& front) {
    PageOperationsApp h;
    front.answer = std::move(answer);
    h.app->manage(std::make_shared<page_operations::WindowForm>(&front));
    auto windows = std::make_shared<window::Windows>();
    windows->create(config::main_window());
    h.app->manage(windows);
    std::map<std::string, OperationAnswer> out;
    for (const auto& name : Operations::served().names())
      // Those that reach a peer (the update feed, the session's notification server) are left out.
      if (name != "plugin:updater|check" && !name.starts_with("plugin:notification|")) out.emplace(name, h.call(name, "{}"));
    return out;
  };
  FrontEnd silent, answering;
  const auto without = answers(std::nullopt, silent);
  const auto with = answers(OperationAnswer("\"the front end's\""), answering);
  for (const auto& [name, answer] : without) {
    const bool the_front_ends = !answer && with.at(name) == OperationAnswer("\"the front end's\"");
    EXPECT_TRUE(!the_front_ends || window_form.contains(name)) << name << " is answered only by a window, and not declared as the window form's";
  }
  for (const auto& name : window_form) EXPECT_TRUE(answering.asked.contains(name)) << name << " is never asked of the window form";
}

// The arguments are read in their declared order, each through its type's reader, and the first that
// is missing, of another type or refused by its own checks answers the call.
TEST(PageOperations, TheFirstArgumentThatCannotBeReadAnswers) {
  PageOperationsApp h;
  const std::string no_store =
      "resource id 2 is not a store of this shell; the store is store.bin (resource id 1, from `load`)";
  struct Case {
    std::string_view name, args;
    std::string error;
  } cases[] = {
      {"plugin:store|get", "{}", missing("get", "rid")},
      {"plugin:store|get", R"({"rid":1.5,"key":"k"})", "invalid args `rid` for command `get`: invalid type: floating point `1.5`, expected i64"},
      {"plugin:store|get", R"({"rid":2})", no_store},
      {"plugin:store|get", R"({"rid":1})", missing("get", "key")},
      {"plugin:store|set", R"({"rid":1,"key":"k"})", missing("set", "value")},
      {"plugin:store|keys", R"({"rid":2})", no_store},
      {"plugin:store|load", R"({"path":"other.bin"})",
       "the store other.bin is not kept by this shell: the interface's settings are in store.bin"},
      {"plugin:event|emit_to", R"({"event":"e"})", missing("emit_to", "target")},
      {"plugin:event|emit_to", R"({"target":{"kind":"App"}})",
       "plugin:event|emit_to: the target {\"kind\":\"App\"} names no window; a page's events go to a window's label or to "
       "every page"},
      {"plugin:event|emit_to", R"({"target":"main"})", missing("emit_to", "event")},
      {"plugin:opener|reveal_item_in_dir", "{}", missing("reveal_item_in_dir", "path")},
      {"plugin:opener|reveal_item_in_dir", R"({"path":1})",
       "invalid args `path` for command `reveal_item_in_dir`: invalid type: integer `1`, expected a string"},
      {"plugin:opener|reveal_item_in_dir", R"({"paths":["/a","b"]})", "plugin:opener|reveal_item_in_dir: b is not an absolute path"},
      {"plugin:path|dirname", R"({"path":"/"})", "path / has no parent"},
      {"plugin:log|log", R"({"level":4})", missing("log", "message")},
      {"plugin:menu|popup", "{}",
       "plugin:menu|popup: menus are the macOS application menu's; the windows on Linux have a header bar without a menu"},
  };
  for (const auto& c : cases) {
    auto answer = h.call(c.name, c.args);
    ASSERT_FALSE(answer) << c.name << " " << c.args << " answered " << *answer;
    EXPECT_EQ(answer.error(), c.error) << c.name << " " << c.args;
  }
  // What is given as it should be is answered.
  EXPECT_EQ(h.call("plugin:store|set", R"({"rid":1,"key":"k","value":null})").value_or("refused"), "null");
  EXPECT_EQ(h.call("plugin:store|get", R"({"rid":1,"key":"k"})").value_or("refused"), "[null,true]");
  EXPECT_EQ(h.call("plugin:path|basename", R"({"path":"/a/b.txt","ext":"txt"})").value_or("refused"), "\"b\"");
  EXPECT_EQ(h.call("plugin:path|basename", R"({"path":"/a/b.txt","ext":7})").value_or("refused"), "\"b.txt\"");
}

// A declaration that names its arguments wrongly, or a name declared twice, stops the table's making.
TEST(PageOperationsDeathTest, AMisdeclaredOperationStopsTheTable) {
  auto body = [](const OperationCall&, std::string) -> OperationAnswer { return std::string("null"); };
  EXPECT_DEATH(
      {
        Operations t;
        t.add("plugin:test|one", {"a", "b"}, body);
      },
      "plugin:test\\|one: the number of argument names does not match");
  EXPECT_DEATH(
      {
        Operations t;
        t.add("plugin:test|one", {"a"}, body);
        t.add("plugin:test|one", page_operations::refusal("twice"));
      },
      "plugin:test\\|one: declared twice");
}
