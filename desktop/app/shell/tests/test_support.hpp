/*
 * Builds a folder set under one root for tests, and turns the shell's callback-style dispatch into
 * a blocking `call` that returns the command's answer.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "test_support/support.hpp"

namespace test {

using test_support::TempDir;

inline tavrin_app_lib::shell::Paths paths_in(const std::filesystem::path& root) {
  tavrin_app_lib::shell::Paths p;
  p.app_data = root / "data";
  p.logs = root / "logs";
  p.cache = root / "cache";
  p.documents = root / "Documents";
  p.temp_root = root / "tmp";
  p.runtime = root / "run";
  return p;
}

struct Answer {
  bool ok = false;
  std::string json;
};

// Calls a command and waits for its answer. nullopt: the dispatcher did not handle the name.
inline std::optional<Answer> call(tavrin_app_lib::shell::App& app, const tavrin_app_lib::shell::CommandTable& table,
                                  std::string name, std::string args_json, std::vector<std::string>* channel = nullptr) {
  // Shared with the callbacks, so that a command answering after the wait has given up still
  // writes to live objects.
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto answer = std::make_shared<std::optional<Answer>>();
  tavrin_app_lib::shell::Invocation inv;
  inv.name = std::move(name);
  // Text that is not valid JSON goes on as raw bytes.
  if (auto v = common::json::parse(args_json)) inv.args = std::move(*v);
  else inv.raw_bytes = args_json;
  inv.on_channel = [m, channel](const common::json::Value&, const std::string& msg) {
    std::lock_guard lock(*m);
    if (channel) channel->push_back(msg);
  };
  inv.respond = [m, cv, answer](bool ok, const std::string& json) {
    std::lock_guard lock(*m);
    *answer = Answer{ok, json};
    cv->notify_all();
  };
  if (!tavrin_app_lib::shell::dispatch(app, table, std::move(inv))) return std::nullopt;
  // Locked only once dispatch has returned: a command answering on this very thread would
  // otherwise block on the mutex.
  std::unique_lock lock(*m);
  // The predicate catches an answer given before the wait; after 30 seconds without one, nullopt
  // is returned too.
  cv->wait_for(lock, std::chrono::seconds(30), [&] { return answer->has_value(); });
  return *answer;
}

}  // namespace test
