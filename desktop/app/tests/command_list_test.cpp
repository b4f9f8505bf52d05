// The command table as the interface sees it: every registered command is in the interface's list,
// no name twice, and the typed descriptions stay exactly as the interface's bindings were made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_lib.hpp"
#include "command_help.hpp"
#include "common/record.hpp"
#include "common/types.hpp"
#include "tavrin/events.hpp"
#include "test_support/app_harness.hpp"

namespace command_list_test {

namespace {

std::string read(const std::string& path) { return test_support::read_file(path); }

TEST(CommandList, EveryRegisteredCommandIsListedOnce) {
  std::set<std::string_view> listed;
  for (auto name : tavrin_app_lib::shell::command_list()) EXPECT_TRUE(listed.insert(name).second) << "listed twice: " << name;

  tavrin_app_lib::shell::Builder b;
  tavrin_app_lib::create_builder(b);
  EXPECT_EQ(b.commands.unlisted(), std::vector<std::string>{}) << "registered commands missing from the command list";
  // Listed order is the order of the descriptions.
  std::size_t last = 0;
  for (const auto* e : b.commands.in_list_order()) {
    EXPECT_GE(static_cast<std::size_t>(e->order), last) << e->name;
    last = static_cast<std::size_t>(e->order);
  }
}

TEST(CommandList, UnlistedNamesAreReported) {
  tavrin_app_lib::shell::CommandTable t;
  t.add("get_gpu_info", tavrin_app_lib::shell::Mode::Sync, {}, [] { return 1; });
  t.add("not_a_listed_command", tavrin_app_lib::shell::Mode::Sync, {}, [] { return 1; });
  EXPECT_EQ(t.unlisted(), std::vector<std::string>{"not_a_listed_command"});
  EXPECT_DEATH(t.add("get_gpu_info", tavrin_app_lib::shell::Mode::Sync, {}, [] { return 2; }), "registered twice");
}

// A change here is a change of the interface: regenerate the copies with `tavrin commands` and
// `tavrin bindings` only when that change is intended.
TEST(EventTable, NamesAreUniqueAndOnlyTheirsAreEmitted) {
  std::set<std::string_view> names;
  for (const auto& e : tavrin_app_lib::events::event_list()) {
    EXPECT_TRUE(names.insert(e.name).second) << "event named twice: " << e.name;
    EXPECT_FALSE(e.doc.empty()) << e.name;
  }
  test_support::AppHarness h("tavrin-events");
  auto& app = h.app();
  std::vector<std::string> heard;
  app.listen([&](std::string_view name, const std::string&) { heard.emplace_back(name); });
  app.emit_json(tavrin_app_lib::events::kToastEvent, "null");
  app.emit_json("toast-notifcation", "null");  // a typo never reaches the interface
  EXPECT_EQ(heard, std::vector<std::string>{"toast-notification"});
}

// The pages' own events go to the pages' carriers only (to one window's when targeted), outside the
// table and never to the back end's listeners; the table's events go to both.
TEST(EventTable, APagesOwnEventsReachThePagesOnly) {
  test_support::AppHarness h("tavrin-page-events");
  auto& app = h.app();
  std::vector<std::string> heard, carried;
  app.listen([&](std::string_view name, const std::string&) { heard.emplace_back(name); });
  EXPECT_EQ(app.emit_to_pages("page-said", "{}"), 0u);  // no page to take it
  const int pages = app.carry_to_pages([&](std::optional<std::string_view> target, std::string_view name, const std::string& payload) {
    carried.push_back(std::string(target.value_or("*")) + " " + std::string(name) + " " + payload);
    return target && *target != "main" ? std::size_t{0} : std::size_t{2};
  });
  EXPECT_EQ(app.emit_to_pages("page-said", R"({"x":1})"), 2u);
  EXPECT_EQ(app.emit_to_pages("deep-link://new-url", "[]", "main"), 2u);
  EXPECT_EQ(app.emit_to_pages("page-said", "1", "elsewhere"), 0u);
  app.emit_json(tavrin_app_lib::events::kToastEvent, "null");
  app.unlisten(pages);
  EXPECT_EQ(app.emit_to_pages("page-said", "{}"), 0u);
  EXPECT_EQ(heard, std::vector<std::string>{"toast-notification"});
  EXPECT_EQ(carried, (std::vector<std::string>{R"(* page-said {"x":1})", "main deep-link://new-url []", "elsewhere page-said 1",
                                                "* toast-notification null"}));
}

// A command that runs before start-up placed the database fails with the one text for it, in the
// kind of its module and after the context its messages give, whatever the module.
TEST(CommandList, WithoutTheDatabaseEveryModuleFailsWithTheSameText) {
  test_support::AppHarness h("tavrin-nodb");
  tavrin_app_lib::register_commands(h.commands());
  const std::string text = "SqlitePool state not initialized";
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"db_get_migration_info", "{}"},
           {"assets_list", "{}"},
           {"ai_workflow_list_projects", "{}"},
           {"store_list_installed_products", "{}"},
           {"store_get_update_cache", "{}"},
           {"store_clear_product_update", R"({"productId":1})"},
           {"store_save_update_info", R"({"updates":[]})"},
           {"media_library_count_assets_without_thumbnail", "{}"}}) {
    const auto a = h.call(name, args);
    EXPECT_FALSE(a.ok) << name;
    const std::string message = a.value.is_string() ? a.value.as_string() : a.message();
    EXPECT_EQ(message, text) << name << ": " << a.json;
  }
}

TEST(CommandList, DescriptionsMatchTheCommittedCopies) {
  tavrin_app_lib::shell::Builder b;
  tavrin_app_lib::create_builder(b);
  EXPECT_EQ(b.commands_json() + "\n", read(TAVRIN_GOLDEN_DIR "/commands.json"));
  EXPECT_EQ(b.bindings_typescript(), read(TAVRIN_GOLDEN_DIR "/bindings.ts"));
}

}  // namespace

namespace {

namespace td = common::typedesc;

// Commands that wait on Resolve's Bridge or on the cloud: each runs on the blocking pool, so a peer
// that never answers holds up none of the few command threads.
TEST(CommandList, CommandsThatWaitOnAPeerRunOnTheBlockingPool) {
  tavrin_app_lib::shell::Builder b;
  tavrin_app_lib::create_builder(b);
  for (const char* name : {"is_logged_in", "clear_auth", "get_oauth_redirect_uri", "complete_auth_callback", "get_user_info",
                           "get_wallet_info", "get_resolve_version", "get_resolve_active_db", "get_resolve_user_conf",
                           "get_resolve_db_list", "get_resolve_media_storage_list", "get_media_storage_locations",
                           "asr_direct_current_context", "get_project_summary"}) {
    const auto* e = b.commands.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->mode, tavrin_app_lib::shell::Mode::Blocking) << name;
  }
}

// A text argument named like a file or folder ("path", "outDir", "sourceFiles", ...).
bool named_like_a_path(std::string_view name) {
  std::string k;
  for (char c : name) k.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  for (std::string_view end : {"path", "paths", "dir", "dirs", "directory", "directories", "folder", "folders", "file", "files"})
    if (k.ends_with(end)) return true;
  return false;
}

// Text, optional text, or a list of texts: what the shell resolves against the caller's folder.
bool holds_texts(const td::TypeRef& t) {
  switch (t.kind) {
    case td::TypeRef::Kind::Primitive:
      return t.prim == td::Prim::String;
    case td::TypeRef::Kind::Optional:
    case td::TypeRef::Kind::List:
      return !t.args.empty() && holds_texts(t.args[0]);
    default:
      return false;
  }
}

// The named types an argument holds; a progress channel's messages go out, not in.
void named_types_in(const td::Registry& reg, const td::TypeRef& t, std::set<std::string>& seen) {
  if (t.kind == td::TypeRef::Kind::Named && t.name == "tavrin_app_lib::shell::Channel") return;
  if (t.kind == td::TypeRef::Kind::Named && seen.insert(t.name).second)
    if (const auto* n = reg.find(t.name)) {
      for (const auto& f : n->fields) named_types_in(reg, f.type, seen);
      for (const auto& v : n->variants)
        for (const auto& p : v.payload) named_types_in(reg, p, seen);
    }
  for (const auto& a : t.args) named_types_in(reg, a, seen);
}

// Every argument named like a file or folder is declared as a path (so the shell resolves it against
// the caller's folder), or is listed here as one that is not a path of this machine.
TEST(CommandList, ArgumentsNamedLikePathsAreDeclaredAsPaths) {
  const std::set<std::string> not_paths = {
      // Folders of Resolve's project library and media pool, by name.
      "active_project.folderPaths",
      "DirectProjectRef.folderPaths",
      "media_library_import_to_resolve.folderPath",
      // Where Resolve wrote a render, passed on as text in a notification.
      "send_render_notification.outputPath",
      "RenderJobResult.outputPath",
      // A path inside a content pack, not on this machine.
      "VirtualPathEntry.virtualPath",
      // Not paths at all: a sort direction and an encoding profile.
      "MediaAssetFilter.sortDir",
      "RenderSettings.EncodingProfile",
  };
  tavrin_app_lib::shell::Builder b;
  tavrin_app_lib::create_builder(b);
  td::Registry reg;
  std::set<std::string> types;  // named types that arguments hold
  std::vector<std::string> undeclared;
  for (const auto* e : b.commands.in_list_order()) {
    auto d = e->describe(reg);
    for (const auto& [snake, type] : d.args) {
      named_types_in(reg, type, types);
      const bool declared = std::find(d.path_args.begin(), d.path_args.end(), snake) != d.path_args.end();
      const std::string where = e->name + "." + common::to_camel_case(snake);
      if (named_like_a_path(snake) && holds_texts(type) && !declared && !not_paths.contains(where)) undeclared.push_back(where);
    }
  }
  for (const auto& id : types) {
    const auto* n = reg.find(id);
    if (!n) continue;
    for (const auto& f : n->fields) {
      const std::string where = n->name + "." + f.name;
      if (named_like_a_path(f.name) && holds_texts(f.type) && !f.file_path && !not_paths.contains(where)) undeclared.push_back(where);
    }
  }
  EXPECT_EQ(undeclared, std::vector<std::string>{}) << "declare these as paths (shell::path_arg, TAVRIN_PATH_FIELD) or list them";
}

}  // namespace

namespace {

// `tavrin help NAME` shows the records a record holds, each once: a type that holds itself, or one that
// holds a type holding it, ends the list instead of repeating.
TEST(CommandHelp, NestedRecordsAreShownOnceEvenWhenTheyHoldThemselves) {
  namespace td = common::typedesc;
  tavrin_app_lib::shell::Builder b;
  tavrin_app_lib::create_builder(b);
  (void)b.descriptions();
  auto* webhook = b.types.find("tavrin_app_lib::notification::WebhookNotificationConfig");
  ASSERT_NE(webhook, nullptr);
  webhook->fields.push_back({"again", "", td::TypeRef::named(webhook->identity), false, false});
  webhook->fields.push_back({"back", "", td::TypeRef::named("tavrin_app_lib::notification::NotificationConfig"), false, false});
  auto help = tavrin_app_lib::command_help(b, "send_workflow_notification");
  ASSERT_TRUE(help.has_value());
  for (const char* type : {"  NotificationConfig = ", "  WebhookNotificationConfig = ", "  ManagedPushNotificationConfig = "}) {
    const auto at = help->find(type);
    ASSERT_NE(at, std::string::npos) << type << " in\n" << *help;
    EXPECT_EQ(help->find(type, at + 1), std::string::npos) << type << " twice in\n" << *help;
  }
  EXPECT_NE(help->find("again: WebhookNotificationConfig; back: NotificationConfig"), std::string::npos) << *help;
}

}  // namespace

}  // namespace command_list_test
