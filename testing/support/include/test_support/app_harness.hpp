// An application handle with private folders, and commands called through the real dispatcher.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "test_support/support.hpp"

namespace test_support {

// The application's folders under `root`: data, logs, cache, Documents, tmp and run.
tavrin_app_lib::shell::Paths app_paths(const std::filesystem::path& root);

struct Answer {
  bool ok = false;
  common::json::Value value;  // the result, or the failure as the interface receives it
  std::string json;           // the same, as text
  // A failure's "kind" and "message" (empty when the value is no object).
  std::string kind() const;
  std::string message() const;
};

using OnChannel = std::function<void(const std::string& message_json)>;

// Calls a command of `table` through the real dispatcher and waits for its answer; channel messages go
// to `on_channel`. Arguments that do not parse as JSON go as raw bytes. Nothing when the dispatcher does
// not take the name, or when no answer comes within a minute.
std::optional<Answer> try_call(tavrin_app_lib::shell::App& app, const tavrin_app_lib::shell::CommandTable& table,
                               std::string name, std::string_view args_json = "{}", const OnChannel& on_channel = {});

// Calls a command of `table` through the real dispatcher with JSON arguments (an empty object when
// they do not parse) and waits for its answer; channel messages go to `on_channel`. A name the table
// does not know is answered as the dispatcher's unknown-command failure.
Answer call_command(tavrin_app_lib::shell::App& app, const tavrin_app_lib::shell::CommandTable& table, std::string name,
                    std::string_view args_json = "{}", const OnChannel& on_channel = {});

class AppHarness {
public:
  // `clock`: the application's clock (the system clock when null).
  explicit AppHarness(std::string_view prefix = "tavrin-app", std::shared_ptr<common::Clock> clock = nullptr);
  ~AppHarness();  // waits for the pools, then removes the folders

  tavrin_app_lib::shell::App& app() { return *app_; }
  tavrin_app_lib::shell::CommandTable& commands() { return table_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // Calls a command with JSON arguments and waits for its answer; channel messages go to `on_channel`.
  Answer call(std::string name, std::string_view args_json = "{}");
  std::function<void(const std::string& message_json)> on_channel;

private:
  TempDir dir_;
  std::unique_ptr<tavrin_app_lib::shell::App> app_;
  tavrin_app_lib::shell::CommandTable table_;
};

}  // namespace test_support
