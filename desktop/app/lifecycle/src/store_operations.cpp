// The store plugin's operations on "store.bin": the settings store the back end itself reads, so a
// value the interface sets is what the next read of either side sees, and it is on the disk when the
// answer comes (as the back end's own changes that a command answers).
#include <filesystem>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "tavrin/lifecycle/shell_operations.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::run {

namespace {

using common::json::Value;
namespace args = operation_args;

constexpr std::string_view kStoreTarget = "tavrin_app_lib::store";
constexpr std::string_view kStoreFile = "store.bin";
// The one store's resource id, as the page keeps it from `load`.
constexpr std::int64_t kStoreRid = 1;
constexpr std::string_view kChangeEvent = "store://change";

// Whether `path` names the settings store: "store.bin" as the page names it, relative to the
// application data folder, or that file's full path (its text, common::path_text, as the page has it).
bool names_the_store(shell::App& app, std::string_view path) {
  const std::filesystem::path p(common::path_bytes(path));
  if (p.is_relative()) return p.lexically_normal() == std::filesystem::path(kStoreFile);
  return p.lexically_normal() == app.settings().file().lexically_normal();
}

common::Expected<void, std::string> check_rid(const OperationCall& call) {
  auto rid = args::integer(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  if (*rid != kStoreRid)
    return std::unexpected("resource id " + std::to_string(*rid) + " is not a store of this shell; the store is " +
                           std::string(kStoreFile) + " (resource id " + std::to_string(kStoreRid) + ", from `load`)");
  return {};
}

std::string saved_failure(shell::App& app, const std::error_code& ec) {
  return "cannot save " + app.settings().file().string() + ": " + ec.message();
}

void changed(shell::App& app, const std::string& key, const std::optional<Value>& value) {
  Value payload = Value::object();
  payload.set("path", Value(common::path_text(app.settings().file().native())));
  payload.set("resourceId", Value(kStoreRid));
  payload.set("key", Value(key));
  payload.set("value", value ? *value : Value());
  payload.set("exists", Value(value.has_value()));
  (void)app.emit_to_pages(kChangeEvent, args::json_text(payload));  // a page's own store event, to the pages
}

OperationAnswer load(const OperationCall& call) {
  auto path = args::string(call, "path");
  if (!path) return std::unexpected(path.error());
  if (!names_the_store(call.app, *path))
    return std::unexpected("the store " + *path + " is not kept by this shell: the interface's settings are in " +
                           std::string(kStoreFile));
  return std::to_string(kStoreRid);
}

OperationAnswer get_store(const OperationCall& call) {
  auto path = args::string(call, "path");
  if (!path) return std::unexpected(path.error());
  return names_the_store(call.app, *path) ? std::to_string(kStoreRid) : std::string("null");
}

template <class F>
OperationHandler with_rid(F f) {
  return [f](const OperationCall& call) -> OperationAnswer {
    if (auto ok = check_rid(call); !ok) return std::unexpected(ok.error());
    return f(call);
  };
}

template <class F>
OperationHandler with_key(F f) {
  return with_rid([f](const OperationCall& call) -> OperationAnswer {
    auto key = args::string(call, "key");
    if (!key) return std::unexpected(key.error());
    return f(call, *key);
  });
}

OperationAnswer get(const OperationCall& call, const std::string& key) {
  auto v = call.app.settings().get(key);
  Value pair = Value::array();
  pair.push(v ? *v : Value());
  pair.push(Value(v.has_value()));
  return args::json_text(pair);
}

OperationAnswer set(const OperationCall& call, const std::string& key) {
  // A value the page left out (undefined) is refused, not saved as null.
  auto v = args::value(call, "value");
  if (!v) return std::unexpected(v.error());
  if (auto w = call.app.settings().set(key, *v); !w) return std::unexpected(saved_failure(call.app, w.error()));
  common::log::info(kStoreTarget, "[Store] The interface set {}", key);
  changed(call.app, key, *v);
  return std::string("null");
}

OperationAnswer has(const OperationCall& call, const std::string& key) {
  return std::string(call.app.settings().get(key) ? "true" : "false");
}

OperationAnswer remove(const OperationCall& call, const std::string& key) {
  auto removed = call.app.settings().remove(key);
  if (!removed) return std::unexpected(saved_failure(call.app, removed.error()));
  if (*removed) changed(call.app, key, std::nullopt);
  return std::string(*removed ? "true" : "false");
}

OperationAnswer listing(const OperationCall& call) {
  const Value all = call.app.settings().snapshot();
  const auto op = args::operation(call);
  if (op == "length") return std::to_string(all.as_object().size());
  Value out = Value::array();
  for (const auto& m : all.as_object()) {
    if (op == "keys") {
      out.push(Value(m.key));
    } else if (op == "values") {
      out.push(m.value);
    } else {
      Value entry = Value::array();
      entry.push(Value(m.key));
      entry.push(m.value);
      out.push(std::move(entry));
    }
  }
  return args::json_text(out);
}

// `clear` and `reset` (the store has no defaults to go back to): every key goes, in one write.
OperationAnswer clear(const OperationCall& call) {
  const Value before = call.app.settings().snapshot();
  if (auto w = call.app.settings().clear(); !w) return std::unexpected(saved_failure(call.app, w.error()));
  for (const auto& m : before.as_object()) changed(call.app, m.key, std::nullopt);
  return std::string("null");
}

OperationAnswer reload(const OperationCall& call) {
  if (auto r = call.app.settings().reload_all(); !r) {
    const bool unreadable = r.error() == std::errc::illegal_byte_sequence || r.error() == std::errc::io_error;
    return std::unexpected("cannot read " + call.app.settings().file().string() + " again: " +
                           (unreadable ? std::string("it is not a file holding a JSON object; the settings in use are kept")
                                       : r.error().message()));
  }
  return std::string("null");
}

OperationAnswer save(const OperationCall& call) {
  if (auto w = call.app.settings().flush(); !w) return std::unexpected(saved_failure(call.app, w.error()));
  return std::string("null");
}

}  // namespace

void add_store_operations(ShellOperations& t) {
  t.add("plugin:store|load", load);
  t.add("plugin:store|get_store", get_store);
  t.add("plugin:store|get", with_key(get));
  t.add("plugin:store|set", with_key(set));
  t.add("plugin:store|has", with_key(has));
  t.add("plugin:store|delete", with_key(remove));
  for (const char* op : {"keys", "values", "entries", "length"}) t.add(std::string("plugin:store|") + op, with_rid(listing));
  t.add("plugin:store|clear", with_rid(clear));
  t.add("plugin:store|reset", with_rid(clear));
  t.add("plugin:store|reload", with_rid(reload));
  t.add("plugin:store|save", with_rid(save));
}

}  // namespace tavrin_app_lib::run
