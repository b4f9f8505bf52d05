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

namespace tts_test {

using common::json::Value;

struct Answer {
  bool ok = false;
  std::string json;
  Value value;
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
    std::condition_variable cv;
    std::optional<Answer> answer;
    tavrin_app_lib::shell::Invocation inv;
    inv.name = std::move(name);
    inv.args = *common::json::parse(args);
    inv.on_channel = [this](const Value&, const std::string& msg) {
      std::lock_guard lock(m);
      channel.push_back(msg);
    };
    inv.respond = [&](bool ok, const std::string& json) {
      std::lock_guard lock(m);
      auto v = common::json::parse(json);
      answer = Answer{ok, json, v ? *v : Value()};
      cv.notify_all();
    };
    EXPECT_TRUE(tavrin_app_lib::shell::dispatch(*f.app, table, std::move(inv)));
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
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
