#pragma once
// The peers of speech synthesis in one fixture: the fake cloud (with the scenario files, their
// "{{STORE}}" standing for the object store's address), the loopback object store, the commands
// through the real dispatcher, and a driver of the manual clock for follow-ups.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "support/store_fixture.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "test_support/app_harness.hpp"

namespace tts_test {

using common::json::Value;

using test_support::Answer;

struct TtsFixture : cloud_test::StoreFixture {
  TtsFixture() {
    tavrin_app_lib::tts::cloud_commands::register_tts_commands(table);
    tavrin_app_lib::tts::cloud_commands::manage_tts_states(*f.app);
  }

  // A scenario file with the object store's address in place of "{{STORE}}".
  void scenario(const std::string& file) { scenario_in(TTS_SCENARIOS, file); }

  Answer call(std::string name, std::string_view args = "{}") {
    return test_support::call_command(*f.app, table, std::move(name), args, keep_channel());
  }

  bool drive(const std::function<bool()>& done, bool advance = true) { return f.drive(done, advance); }
};

}  // namespace tts_test
