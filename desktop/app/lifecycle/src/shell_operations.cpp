/*
 * Looks up named operations in one process-wide table and runs them under a guard, so that a
 * handler's failure still reaches the caller as an error. Some handlers return their answer,
 * others pass it to a responder, possibly later; the two `call` overloads bridge both kinds, so a
 * caller can block or be called back whichever kind it meets. `WindowForm` lends out the desktop
 * until it is detached. The argument readers at the end give handlers typed values or an error
 * text.
 */
#include "tavrin/lifecycle/shell_operations.hpp"

#include <algorithm>
#include <atomic>
#include <future>

#include "common/record.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/shell/panic.hpp"

namespace tavrin_app_lib::run {

const ShellOperations& ShellOperations::served() {
  // Built on first use, with the language guarding against concurrent first calls; the table is
  // const from then on, so lookups take no lock.
  static const ShellOperations table = [] {
    ShellOperations t;
    add_store_operations(t);
    add_notification_operations(t);
    add_window_operations(t);
    add_system_operations(t);
    return t;
  }();
  return table;
}

// Adding a name again replaces its earlier handler. The deferred map is separate, and `call` looks
// there first.
void ShellOperations::add(std::string name, OperationHandler handler) { handlers_.insert_or_assign(std::move(name), std::move(handler)); }

void ShellOperations::add_deferred(std::string name, DeferredOperationHandler handler) {
  deferred_.insert_or_assign(std::move(name), std::move(handler));
}

// Searches the returning handlers only: a deferred name gives null here.
const OperationHandler* ShellOperations::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> ShellOperations::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  for (const auto& [name, _] : deferred_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// The call is passed by reference and its name is a view, so a deferred handler that answers after
// it returns must keep its own copies of what it needs.
void ShellOperations::call(const OperationCall& call, OperationResponder respond) const {
  auto deferred = deferred_.find(call.name);
  if (deferred == deferred_.end()) return respond(this->call(call));
  // A failure no handler answers is recorded as a command's panic is, and the call is still answered
  // (unless the handler had answered it before it failed).
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Copies share one flag, so the first answer wins even when two threads race; a second would
  // make the promise in the blocking overload throw.
  OperationResponder once = [answered, respond = std::move(respond)](OperationAnswer answer) {
    if (!answered->exchange(true)) respond(std::move(answer));
  };
  if (!run_guarded("tavrin-blocking", [&] { deferred->second(call, once); }))
    once(std::unexpected(shell::detail::panicked(call.name, "see panic.log")));
}

// For a deferred name this blocks without a time limit: the handler must answer in the end, and
// must not need this thread to do so.
OperationAnswer ShellOperations::call(const OperationCall& call) const {
  if (deferred_.contains(call.name)) {
    auto answer = std::make_shared<std::promise<OperationAnswer>>();
    auto future = answer->get_future();
    this->call(call, [answer](OperationAnswer a) { answer->set_value(std::move(a)); });
    return future.get();
  }
  const auto* handler = find(call.name);
  if (!handler) return std::unexpected("plugin operation " + std::string(call.name) + " is not available");
  // A failure no handler answers is recorded as a command's panic is, and the call is still answered.
  std::optional<OperationAnswer> answer;
  if (!run_guarded("tavrin-blocking", [&] { answer = (*handler)(call); }))
    return std::unexpected(shell::detail::panicked(call.name, "see panic.log"));
  return std::move(*answer);
}

// The shared lock is held for the whole operation, which keeps the desktop alive under it while
// other calls still run. Nullopt means there is no desktop, as distinct from an operation that
// failed.
std::optional<OperationAnswer> WindowForm::call(std::string_view name, const common::json::Value& args, std::string_view label) {
  std::shared_lock lock(m_);
  if (!desktop_) return std::nullopt;
  return desktop_->native_operation(name, args, label);
}

// Waits for running calls to finish; afterwards the desktop can be destroyed, as `run_application`
// does next. Called from inside a native operation, it would deadlock.
void WindowForm::detach() {
  std::unique_lock lock(m_);
  desktop_ = nullptr;
}

namespace operation_args {

// Cuts at the first bar: "a|b|c" has it at index 1 and gives "b|c"; a name without one comes back
// whole.
std::string_view operation(const OperationCall& call) {
  auto bar = call.name.find('|');
  return bar == std::string_view::npos ? call.name : call.name.substr(bar + 1);
}

namespace {
template <class T>
common::Expected<T, std::string> read(std::string_view name, const common::json::Value& args, std::string_view key) {
  const auto bar = name.find('|');
  const auto op = bar == std::string_view::npos ? name : name.substr(bar + 1);
  const auto* v = args.find(key);
  // An absent key and a value of the wrong type get different errors, both naming the operation
  // without its prefix.
  if (!v) return std::unexpected(shell::detail::missing_key(op, key));
  auto r = common::from_json<T>(*v);
  if (!r) return std::unexpected(shell::detail::invalid_arg(op, key, r.error()));
  return std::move(*r);
}
template <class T>
common::Expected<T, std::string> read(const OperationCall& call, std::string_view key) {
  return read<T>(call.name, call.args, key);
}
}  // namespace

common::Expected<std::string, std::string> string(std::string_view name, const common::json::Value& args, std::string_view key) {
  return read<std::string>(name, args, key);
}
common::Expected<double, std::string> number(std::string_view name, const common::json::Value& args, std::string_view key) {
  return read<double>(name, args, key);
}

common::Expected<std::string, std::string> string(const OperationCall& call, std::string_view key) {
  return read<std::string>(call, key);
}
common::Expected<std::int64_t, std::string> integer(const OperationCall& call, std::string_view key) {
  return read<std::int64_t>(call, key);
}
common::Expected<std::vector<std::string>, std::string> strings(const OperationCall& call, std::string_view key) {
  return read<std::vector<std::string>>(call, key);
}
common::Expected<std::vector<common::json::Value>, std::string> array(const OperationCall& call, std::string_view key) {
  return read<std::vector<common::json::Value>>(call, key);
}
common::Expected<common::json::Value, std::string> value(const OperationCall& call, std::string_view key) {
  return read<common::json::Value>(call, key);
}

std::string json_text(const common::json::Value& value) { return common::json::dump(value); }

// Makes a handler that fails every call; with the reason "no", "a|b" answers "a|b: no", prefix
// included.
OperationHandler refusal(std::string why) {
  return [why = std::move(why)](const OperationCall& call) -> OperationAnswer {
    return std::unexpected(std::string(call.name) + ": " + why);
  };
}

}  // namespace operation_args

}  // namespace tavrin_app_lib::run
