#pragma once
// The shell's own operations, which the interface calls as "plugin:<plugin>|<operation>" with the
// arguments of the web-view shell's plugins: one entry a name, each with the handler that answers it.
// The access table decides which a window may call; an operation the shell serves answers what its
// name says on Linux or a refusal that names why it cannot be done here.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::run {

class Desktop;

// One call of an operation: the wire name ("plugin:store|get"), its arguments and the calling window.
struct OperationCall {
  shell::App& app;
  std::string_view name;
  const common::json::Value& args;
  std::string_view window_label;
};

// The answer as JSON text, or the refusal's message.
using OperationAnswer = common::Expected<std::string, std::string>;
using OperationHandler = std::function<OperationAnswer(const OperationCall&)>;
// Takes a call's answer, once, from any thread.
using OperationResponder = std::function<void(OperationAnswer)>;
// An operation that waits on a peer under a bound of its own (the desktop's notification server on
// the session bus): it returns at once and gives its answer to the responder when the peer has
// answered or failed, so that the call holds no thread meanwhile. It keeps nothing of the call.
using DeferredOperationHandler = std::function<void(const OperationCall&, OperationResponder)>;

class ShellOperations {
 public:
  // Every operation the shell serves, made once.
  static const ShellOperations& served();

  void add(std::string name, OperationHandler handler);
  void add_deferred(std::string name, DeferredOperationHandler handler);
  const OperationHandler* find(std::string_view name) const;
  std::vector<std::string> names() const;
  // Runs the operation's handler; a name without one is refused as not available. The answer goes
  // to `respond`, once: at once, or later from another thread for a deferred operation.
  void call(const OperationCall& call, OperationResponder respond) const;
  // The same, waiting for the answer.
  OperationAnswer call(const OperationCall& call) const;

 private:
  std::map<std::string, OperationHandler, std::less<>> handlers_;
  std::map<std::string, DeferredOperationHandler, std::less<>> deferred_;
};

// The groups of operations, each in a file of its own.
void add_store_operations(ShellOperations& table);
void add_notification_operations(ShellOperations& table);
void add_window_operations(ShellOperations& table);
void add_system_operations(ShellOperations& table);

// Managed state of the window form: the desktop front end that answers the operations only a window
// can (dialogs, a window's place and size, its theme). Absent in the browser form.
class WindowForm {
 public:
  explicit WindowForm(Desktop* desktop) : desktop_(desktop) {}
  // The front end's answer; nothing when it has none of its own for the operation, or is gone.
  std::optional<OperationAnswer> call(std::string_view name, const common::json::Value& args, std::string_view label);
  // Before the front end goes: later calls get no answer from it.
  void detach();

 private:
  std::shared_mutex m_;
  Desktop* desktop_;
};

// Helpers the operations share.
namespace operation_args {
// An argument read as the commands read theirs, or the refusal in their words: the key missing, or
// its value of another type ("invalid args `rid` for command `get`: invalid type: floating point
// `1.5`, expected i64").
common::Expected<std::string, std::string> string(const OperationCall& call, std::string_view key);
common::Expected<std::int64_t, std::string> integer(const OperationCall& call, std::string_view key);
common::Expected<std::vector<std::string>, std::string> strings(const OperationCall& call, std::string_view key);
common::Expected<std::vector<common::json::Value>, std::string> array(const OperationCall& call, std::string_view key);
// Any value, null among them; refused only when the key is missing.
common::Expected<common::json::Value, std::string> value(const OperationCall& call, std::string_view key);
// The same for an operation the window's front end answers, from its wire name and arguments.
common::Expected<std::string, std::string> string(std::string_view name, const common::json::Value& args, std::string_view key);
common::Expected<double, std::string> number(std::string_view name, const common::json::Value& args, std::string_view key);
// The operation's own part of the wire name ("get" of "plugin:store|get").
std::string_view operation(const OperationCall& call);
std::string json_text(const common::json::Value& value);
// An operation that cannot be done here: refused with the operation's name and `why`.
OperationHandler refusal(std::string why);
}  // namespace operation_args

}  // namespace tavrin_app_lib::run
