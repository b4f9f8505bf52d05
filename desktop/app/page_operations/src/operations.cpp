/*
 * Maps operation names to handlers and runs calls against them. Plain handlers return their
 * answer; deferred ones also get a responder they may use later, so the two kinds sit in separate
 * maps. The table is filled once, group by group, and is const to its callers. A call either
 * passes a responder or waits for the result, and each overload hands the kind it does not run
 * itself to the other.
 */
#include "tavrin/page_operations/operations.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include "groups.hpp"
#include "tavrin/shell/panic.hpp"

namespace tavrin_app_lib::page_operations {

const Operations& Operations::served() {
  static const Operations table = [] {
    Operations t;
    declare_store_operations(t);
    declare_notification_operations(t);
    declare_window_operations(t);
    declare_system_operations(t);
    return t;
  }();
  return table;
}

// A name belongs to one map only: call looks in deferred_ first, so a plain handler under the same
// name would never run.
void Operations::declare(std::string_view name) {
  if (handlers_.contains(name) || deferred_.contains(name)) shell::detail::registration_error(name, "declared twice");
}

void Operations::add(std::string_view name, OperationHandler handler) {
  declare(name);
  handlers_.emplace(std::string(name), std::move(handler));
}

void Operations::add(std::string_view name, DeferredOperationHandler handler) {
  declare(name);
  deferred_.emplace(std::string(name), std::move(handler));
}

// Null also for a deferred name, so it does not prove that the name is undeclared.
const OperationHandler* Operations::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> Operations::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  for (const auto& [name, _] : deferred_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

void Operations::call(const OperationCall& call, OperationResponder respond) const {
  auto deferred = deferred_.find(call.name);
  if (deferred == deferred_.end()) return respond(this->call(call));
  // A failure no handler answers is recorded as a command's panic is, and the call is still answered
  // (unless the handler had answered it before it failed).
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Copies of this responder share one flag, and exchange lets a single answer through even when
  // two threads answer at once.
  OperationResponder once = [answered, respond = std::move(respond)](OperationAnswer answer) {
    if (!answered->exchange(true)) respond(std::move(answer));
  };
  std::optional<OperationAnswer> now;
  if (!run::run_guarded("tavrin-blocking", [&] { now = deferred->second(call, once); }))
    now = std::unexpected(shell::detail::panicked(call.name, "see panic.log"));
  // An empty result means the handler answers later through its copy of the responder.
  if (now) once(std::move(*now));
}

OperationAnswer Operations::call(const OperationCall& call) const {
  if (deferred_.contains(call.name)) {
    auto answer = std::make_shared<std::promise<OperationAnswer>>();
    auto future = answer->get_future();
    this->call(call, [answer](OperationAnswer a) { answer->set_value(std::move(a)); });
    // Blocks until the handler answers, so this must not run on a thread the handler needs for
    // answering.
    return future.get();
  }
  const auto* handler = find(call.name);
  if (!handler) return std::unexpected("plugin operation " + std::string(call.name) + " is not available");
  // A failure no handler answers is recorded as a command's panic is, and the call is still answered.
  std::optional<OperationAnswer> answer;
  if (!run::run_guarded("tavrin-blocking", [&] { answer = (*handler)(call); }))
    return std::unexpected(shell::detail::panicked(call.name, "see panic.log"));
  return std::move(*answer);
}

// Nothing means no front end is attached, which differs from an error answer. The shared lock is
// held for the whole operation, so an operation must not call detach itself.
std::optional<OperationAnswer> WindowForm::call(std::string_view name, const common::json::Value& args, std::string_view label) {
  std::shared_lock lock(m_);
  if (!front_end_) return std::nullopt;
  return front_end_->window_operation(name, args, label);
}

// The exclusive lock waits for running operations; once this returns, none still uses the front
// end.
void WindowForm::detach() {
  std::unique_lock lock(m_);
  front_end_ = nullptr;
}

// Page entries expand to nothing and window entries to their name and a comma, leaving just the
// window names.
std::vector<std::string_view> window_form_operations() {
  return {
#define TAVRIN_PAGE_OPERATION(name, ...)
#define TAVRIN_WINDOW_OPERATION(name, ...) name,
#include "tavrin/page_operations/declared.inc"
#undef TAVRIN_WINDOW_OPERATION
#undef TAVRIN_PAGE_OPERATION
  };
}

// The reason is copied because the handler outlives the view passed in.
OperationHandler refusal(std::string_view why) {
  return [why = std::string(why)](const OperationCall& call) -> OperationAnswer {
    return std::unexpected(std::string(call.name) + ": " + why);
  };
}

// The text is returned unencoded, so it must already be JSON.
OperationHandler answer(std::string json) {
  return [json = std::move(json)](const OperationCall&) -> OperationAnswer { return json; };
}

namespace args {

// "plugin:path|resolve" gives "resolve"; a name without a bar is returned whole.
std::string_view operation(std::string_view name) {
  auto bar = name.find('|');
  return bar == std::string_view::npos ? name : name.substr(bar + 1);
}

namespace detail {

common::Expected<const common::json::Value*, std::string> member(std::string_view name, const common::json::Value& args,
                                                                 std::string_view key) {
  const auto* v = args.find(key);
  if (!v) return std::unexpected(shell::detail::missing_key(operation(name), key));
  return v;
}

std::string invalid(std::string_view name, std::string_view key, std::string_view why) {
  return shell::detail::invalid_arg(operation(name), key, why);
}

}  // namespace detail

std::string json_text(const common::json::Value& value) { return common::json::dump(value); }

}  // namespace args

}  // namespace tavrin_app_lib::page_operations
