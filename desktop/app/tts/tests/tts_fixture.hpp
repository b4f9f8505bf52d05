#pragma once
// The peers of speech synthesis in one fixture: the fake cloud (with the scenario files, their
// "{{STORE}}" standing for the object store's address), the loopback object store, the commands
// through the real dispatcher, and a driver of the manual clock for follow-ups.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "object_store/object_store.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/task_poller/runtime.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "test_support/app_harness.hpp"

namespace tts_test {

using common::json::Value;

struct Answer : test_support::Answer {
  std::string kind() const { return std::string(value.is_object() ? value.string_or("kind") : ""); }
  std::string message() const { return std::string(value.is_object() ? value.string_or("message") : ""); }
};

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
  void scenario(const std::string& file) {
    std::ifstream in(std::string(TTS_SCENARIOS) + "/" + file);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    const std::string base = store.url("");
    for (auto at = text.find("{{STORE}}"); at != std::string::npos; at = text.find("{{STORE}}", at + base.size()))
      text.replace(at, 9, base);
    auto ok = f.cloud->load_json(text);
    ASSERT_TRUE(ok) << ok.error();
  }

  Answer call(std::string name, std::string_view args = "{}") {
    return {test_support::call_command(*f.app, table, std::move(name), args, [this](const std::string& msg) {
      std::lock_guard lock(m);
      channel.push_back(msg);
    })};
  }

  // Waits (real time, bounded) for `done`; when `advance`, moves the manual clock to each timer that waits.
  bool drive(const std::function<bool()>& done, bool advance = true) {
    auto rt = tavrin_app_lib::task_poller::TaskRuntime::of(*f.app);
    for (int i = 0; i < 20000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (advance && rt->pending() > 0) {
        if (auto due = rt->next_due(); due && *due > f.clock->now()) f.clock->advance(*due - f.clock->now());
      }
    }
    return done();
  }

  std::filesystem::path user_data() const { return f.dir / "Documents" / "Tavrin"; }
};

}  // namespace tts_test
