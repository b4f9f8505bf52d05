// The store plugin's operations on "store.bin": the settings store the back end itself reads, so a
// value the interface sets is what the next read of either side sees, and it is on the disk when the
// answer comes (as the back end's own changes that a command answers).
#include <filesystem>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "groups.hpp"
#include "tavrin/page_operations/operations.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::page_operations {

namespace {

using common::json::Value;

constexpr std::string_view kStoreOperationsTarget = "tavrin_app_lib::page_operations::store";
constexpr std::string_view kStoreFile = "store.bin";
// The one store's resource id, as the page keeps it from `load`.
constexpr std::int64_t kStoreRid = 1;
constexpr std::string_view kChangeEvent = "store://change";

// The resource id an operation names the store by: the one store's, else refused before anything
// else of the call is read.
struct StoreId {
  static common::Expected<StoreId, std::string> read_argument(std::string_view name, const Value& arguments,
                                                              std::string_view key) {
    const auto rid = TAVRIN_TRY(args::read<std::int64_t>(name, arguments, key));
    if (rid != kStoreRid)
      return std::unexpected("resource id " + std::to_string(rid) + " is not a store of this shell; the store is " +
                             std::string(kStoreFile) + " (resource id " + std::to_string(kStoreRid) + ", from `load`)");
    return StoreId{};
  }
};

// Whether `path` names the settings store: "store.bin" as the page names it, relative to the
// application data folder, or that file's full path (its text, common::path_text, as the page has it).
bool names_the_store(shell::App& app, std::string_view path) {
  const std::filesystem::path p(common::path_bytes(path));
  if (p.is_relative()) return p.lexically_normal() == std::filesystem::path(kStoreFile);
  return p.lexically_normal() == app.settings().file().lexically_normal();
}

// The refusal of a change the store could not save.
auto saved_failure(shell::App& app) {
  return [&app](const std::error_code& ec) { return "cannot save " + app.settings().file().string() + ": " + ec.message(); };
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

OperationAnswer load(const OperationCall& call, std::string path) {
  if (!names_the_store(call.app, path))
    return std::unexpected("the store " + path + " is not kept by this shell: the interface's settings are in " +
                           std::string(kStoreFile));
  return std::to_string(kStoreRid);
}

OperationAnswer get_store(const OperationCall& call, std::string path) {
  return names_the_store(call.app, path) ? std::to_string(kStoreRid) : std::string("null");
}

OperationAnswer get(const OperationCall& call, StoreId, std::string key) {
  auto v = call.app.settings().get(key);
  Value pair = Value::array();
  pair.push(v ? *v : Value());
  pair.push(Value(v.has_value()));
  return args::json_text(pair);
}

// A value the page left out (undefined) is refused, not saved as null.
OperationAnswer set(const OperationCall& call, StoreId, std::string key, Value value) {
  TAVRIN_TRY_VOID_MAP(call.app.settings().set(key, value), saved_failure(call.app));
  common::log::info(kStoreOperationsTarget, "[Store] The interface set {}", key);
  changed(call.app, key, value);
  return std::string("null");
}

OperationAnswer has(const OperationCall& call, StoreId, std::string key) {
  return std::string(call.app.settings().get(key) ? "true" : "false");
}

OperationAnswer remove(const OperationCall& call, StoreId, std::string key) {
  const bool removed = TAVRIN_TRY_MAP(call.app.settings().remove(key), saved_failure(call.app));
  if (removed) changed(call.app, key, std::nullopt);
  return std::string(removed ? "true" : "false");
}

enum class Listing { Keys, Values, Entries, Length };

auto listing(Listing kind) {
  return [kind](const OperationCall& call, StoreId) -> OperationAnswer {
    const Value all = call.app.settings().snapshot();
    if (kind == Listing::Length) return std::to_string(all.as_object().size());
    Value out = Value::array();
    for (const auto& m : all.as_object()) {
      if (kind == Listing::Keys) {
        out.push(Value(m.key));
      } else if (kind == Listing::Values) {
        out.push(m.value);
      } else {
        Value entry = Value::array();
        entry.push(Value(m.key));
        entry.push(m.value);
        out.push(std::move(entry));
      }
    }
    return args::json_text(out);
  };
}

// Every key goes, in one write.
OperationAnswer clear(const OperationCall& call, StoreId) {
  const Value before = call.app.settings().snapshot();
  TAVRIN_TRY_VOID_MAP(call.app.settings().clear(), saved_failure(call.app));
  for (const auto& m : before.as_object()) changed(call.app, m.key, std::nullopt);
  return std::string("null");
}

// The refusal of a reload that could not read the store: why ("Permission denied", "it is not a file
// holding a JSON object"); the settings in use stay.
auto unread(shell::App& app) {
  return [&app](const std::error_code& ec) {
    return "cannot read " + app.settings().file().string() + " again: " + ec.message() + "; the settings in use are kept";
  };
}

OperationAnswer reload(const OperationCall& call, StoreId) {
  TAVRIN_TRY_VOID_MAP(call.app.settings().reload_all(), unread(call.app));
  return std::string("null");
}

OperationAnswer save(const OperationCall& call, StoreId) {
  TAVRIN_TRY_VOID_MAP(call.app.settings().flush(), saved_failure(call.app));
  return std::string("null");
}

}  // namespace

void declare_store_operations(Operations& t) {
#define TAVRIN_PAGE_OPERATION(name, ...) t.add(name, __VA_ARGS__);
#include "tavrin/page_operations/store.inc"
#undef TAVRIN_PAGE_OPERATION
}

}  // namespace tavrin_app_lib::page_operations
