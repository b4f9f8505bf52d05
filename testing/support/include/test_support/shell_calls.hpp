// Calling the application's commands from a test: the folders of an application under one root and a
// call that waits for its answer (the test harness of test_support/app_harness.hpp, named for the tests).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/support.hpp"

namespace test {

using test_support::TempDir;

inline tavrin_app_lib::shell::Paths paths_in(const std::filesystem::path& root) { return test_support::app_paths(root); }

using test_support::Answer;

// Calls a command and waits for its answer; the channel's messages go to `channel`. nullopt: the
// dispatcher did not handle the name.
inline std::optional<Answer> call(tavrin_app_lib::shell::App& app, const tavrin_app_lib::shell::CommandTable& table,
                                  std::string name, std::string args_json, std::vector<std::string>* channel = nullptr) {
  auto m = std::make_shared<std::mutex>();
  return test_support::try_call(app, table, std::move(name), args_json, [m, channel](const std::string& msg) {
    std::lock_guard lock(*m);
    if (channel) channel->push_back(msg);
  });
}

}  // namespace test
