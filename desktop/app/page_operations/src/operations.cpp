#include "tavrin/page_operations/operations.hpp"

#include "groups.hpp"
#include "tavrin/lifecycle/shell_operations.hpp"  // INTERIM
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

void Operations::add(std::string_view name, OperationHandler handler) {
  if (!handlers_.emplace(std::string(name), std::move(handler)).second) shell::detail::registration_error(name, "declared twice");
}

const OperationHandler* Operations::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> Operations::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

OperationAnswer Operations::call(const OperationCall& call) const {
  const auto* handler = find(call.name);
  if (!handler) return std::unexpected("plugin operation " + std::string(call.name) + " is not available");
  // A failure no handler answers is recorded as a command's panic is, and the call is still answered.
  std::optional<OperationAnswer> answer;
  if (!run::run_guarded("tavrin-blocking", [&] { answer = (*handler)(call); }))
    return std::unexpected(shell::detail::panicked(call.name, "see panic.log"));
  return std::move(*answer);
}

std::optional<OperationAnswer> WindowForm::call(std::string_view name, const common::json::Value& args, std::string_view label) {
  std::shared_lock lock(m_);
  if (!front_end_) return std::nullopt;
  return front_end_->native_operation(name, args, label);
}

void WindowForm::detach() {
  std::unique_lock lock(m_);
  front_end_ = nullptr;
}

// INTERIM
void declare_notification_operations(Operations& t) { run::add_notification_operations(t); }

OperationHandler refusal(std::string_view why) {
  return [why = std::string(why)](const OperationCall& call) -> OperationAnswer {
    return std::unexpected(std::string(call.name) + ": " + why);
  };
}

OperationHandler answer(std::string json) {
  return [json = std::move(json)](const OperationCall&) -> OperationAnswer { return json; };
}

namespace args {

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
