/*
 * Runs app commands for tests and hands back their answers as values. The harness owns an app
 * whose folders all lie under one temporary root; its calls go through the command table to a
 * shared helper that dispatches an invocation and blocks until the respond callback has stored the
 * answer. The two free functions differ in their time limit and in how they treat arguments that
 * don't parse and names that aren't taken.
 */
#include "test_support/app_harness.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace test_support {

namespace shell = tavrin_app_lib::shell;
using shell::Paths;

Paths app_paths(const std::filesystem::path& root) {
  Paths p;
  p.app_data = root / "data";
  p.logs = root / "logs";
  p.cache = root / "cache";
  p.documents = root / "Documents";
  p.temp_root = root / "tmp";
  p.runtime = root / "run";
  return p;
}

// Empty for an answer that is no object, such as the plain string an unknown command gets.
std::string Answer::kind() const { return std::string(value.is_object() ? value.string_or("kind") : ""); }
std::string Answer::message() const { return std::string(value.is_object() ? value.string_or("message") : ""); }

AppHarness::AppHarness(std::string_view prefix, std::shared_ptr<common::Clock> clock) : dir_(prefix) {
  shell::App::Options options;
  options.paths = app_paths(dir_.path());
  options.clock = std::move(clock);
  app_ = std::make_unique<shell::App>(std::move(options));
}

AppHarness::~AppHarness() {
  // Work left by earlier calls may still reach `on_channel` through the captured `this`, so it has
  // to end before the members go.
  app_->wait_idle();
  app_.reset();
}

Answer AppHarness::call(std::string name, std::string_view args_json) {
  // `on_channel` is looked up at each message, so a test may set or replace it between calls.
  return call_command(*app_, table_, std::move(name), args_json, [this](const std::string& message) {
    if (on_channel) on_channel(message);
  });
}

namespace {

// Dispatches `inv` and waits for its answer (at most `wait` when given); nothing when the dispatcher does
// not take the name or no answer came.
std::optional<Answer> dispatch_and_wait(shell::App& app, const shell::CommandTable& table, shell::Invocation inv,
                                        const OnChannel& on_channel, std::optional<std::chrono::seconds> wait_at_most) {
  // Shared: work the command leaves behind may still send on its channel after the answer.
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  auto wait = std::make_shared<Wait>();
  inv.on_channel = [on_channel](const common::json::Value&, const std::string& message) {
    if (on_channel) on_channel(message);
  };
  inv.respond = [wait](bool ok, const std::string& json) {
    std::lock_guard lock(wait->m);
    auto v = common::json::parse(json);
    // Text that doesn't parse leaves an empty value; the raw text is kept beside it either way.
    wait->answer = Answer{ok, v ? std::move(*v) : common::json::Value(), json};
    wait->cv.notify_all();
  };
  if (!shell::dispatch(app, table, std::move(inv))) return std::nullopt;
  std::unique_lock lock(wait->m);
  // Checked before the first wait too, so an answer given inside `dispatch` itself isn't missed.
  auto answered = [&] { return wait->answer.has_value(); };
  if (wait_at_most) wait->cv.wait_for(lock, *wait_at_most, answered);
  else wait->cv.wait(lock, answered);
  return wait->answer;
}

}  // namespace

std::optional<Answer> try_call(shell::App& app, const shell::CommandTable& table, std::string name,
                               std::string_view args_json, const OnChannel& on_channel) {
  shell::Invocation inv;
  inv.name = std::move(name);
  if (auto args = common::json::parse(args_json)) inv.args = std::move(*args);
  else inv.raw_bytes = std::string(args_json);
  return dispatch_and_wait(app, table, std::move(inv), on_channel, std::chrono::minutes(1));
}

Answer call_command(shell::App& app, const shell::CommandTable& table, std::string name, std::string_view args_json,
                    const OnChannel& on_channel) {
  shell::Invocation inv;
  inv.name = name;
  auto args = common::json::parse(args_json);
  // Here arguments that don't parse become an empty object.
  inv.args = args ? std::move(*args) : common::json::Value::object();
  // Without a time limit, nothing comes back only when the dispatcher refused the name.
  if (auto answer = dispatch_and_wait(app, table, std::move(inv), on_channel, std::nullopt)) return std::move(*answer);
  std::string text = shell::unknown_command_message(name), msg;
  common::json::write_string(msg, text);
  return Answer{false, common::json::Value(text), msg};
}

}  // namespace test_support
