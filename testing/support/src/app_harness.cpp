#include "test_support/app_harness.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace test_support {

namespace shell = tavrin_app_lib::shell;

AppHarness::AppHarness(std::string_view prefix, std::shared_ptr<common::Clock> clock) : dir_(prefix) {
  shell::App::Options options;
  options.paths.app_data = dir_ / "data";
  options.paths.logs = dir_ / "logs";
  options.paths.cache = dir_ / "cache";
  options.paths.documents = dir_ / "Documents";
  options.paths.temp_root = dir_ / "tmp";
  options.paths.runtime = dir_ / "run";
  options.clock = std::move(clock);
  app_ = std::make_unique<shell::App>(std::move(options));
}

AppHarness::~AppHarness() {
  app_->wait_idle();
  app_.reset();
}

Answer AppHarness::call(std::string name, std::string_view args_json) {
  return call_command(*app_, table_, std::move(name), args_json, [this](const std::string& message) {
    if (on_channel) on_channel(message);
  });
}

Answer call_command(shell::App& app, const shell::CommandTable& table, std::string name, std::string_view args_json,
                    const std::function<void(const std::string& message_json)>& on_channel) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Answer> answer;
  shell::Invocation inv;
  inv.name = name;
  auto args = common::json::parse(args_json);
  inv.args = args ? std::move(*args) : common::json::Value::object();
  inv.on_channel = [on_channel](const common::json::Value&, const std::string& message) {
    if (on_channel) on_channel(message);
  };
  inv.respond = [&](bool ok, const std::string& json) {
    std::lock_guard lock(m);
    auto v = common::json::parse(json);
    answer = Answer{ok, v ? std::move(*v) : common::json::Value(), json};
    cv.notify_all();
  };
  if (!shell::dispatch(app, table, std::move(inv))) {
    std::string text = shell::unknown_command_message(name), msg;
    common::json::write_string(msg, text);
    return Answer{false, common::json::Value(text), msg};
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

}  // namespace test_support
