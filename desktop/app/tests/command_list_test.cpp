// The command table as the interface sees it: every registered command is in the interface's list,
// no name twice, and the typed descriptions stay exactly as the interface's bindings were made from.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app_lib.hpp"
#include "tavrin/events.hpp"
#include "test_support/app_harness.hpp"

namespace {

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

TEST(CommandList, DescriptionsMatchTheCommittedCopies) {
  tavrin_app_lib::shell::Builder b;
  tavrin_app_lib::create_builder(b);
  EXPECT_EQ(b.commands_json() + "\n", read(TAVRIN_GOLDEN_DIR "/commands.json"));
  EXPECT_EQ(b.bindings_typescript(), read(TAVRIN_GOLDEN_DIR "/bindings.ts"));
}

}  // namespace
