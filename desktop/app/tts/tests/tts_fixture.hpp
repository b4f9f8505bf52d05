#pragma once
// The peers of speech synthesis in one fixture: the fake cloud (with the scenario files, their
// "{{STORE}}" standing for the object store's address), the loopback object store, the commands
// through the real dispatcher, and a driver of the manual clock for follow-ups.
#include <gtest/gtest.h>

#include <mutex>

#include "common/json.hpp"
#include "object_store/object_store.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "test_support/app_harness.hpp"

namespace tts_test {

using common::json::Value;

using test_support::Answer;

struct TtsFixture {
  cloud_test::CloudFixture f;
  object_store::ObjectStore store;
  tavrin_app_lib::shell::CommandTable table;
  std::mutex m;
  std::vector<std::string> channel;

  TtsFixture() {
    tavrin_app_lib::tts::cloud_commands::register_tts_commands(table);
    tavrin_app_lib::tts::cloud_commands::manage_tts_states(*f.app);
  }

  // A scenario file with the object store's address in place of "{{STORE}}".
  void scenario(const std::string& file) { f.load_scenario_file(std::string(TTS_SCENARIOS) + "/" + file, store.url("")); }

  Answer call(std::string name, std::string_view args = "{}") {
    return test_support::call_command(*f.app, table, std::move(name), args, [this](const std::string& msg) {
      std::lock_guard lock(m);
      channel.push_back(msg);
    });
  }

  bool drive(const std::function<bool()>& done, bool advance = true) { return f.drive(done, advance); }

  std::filesystem::path user_data() const { return f.dir / "Documents" / "Tavrin"; }
};

}  // namespace tts_test
