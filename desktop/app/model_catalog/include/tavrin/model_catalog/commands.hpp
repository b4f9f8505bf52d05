#pragma once
// `get_model_catalog`: the version asked first; the stored catalogue when it is current (or when the
// cloud names no version), else the five lists fetched together, stored and answered.
#include <expected>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/model_catalog/types.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::model_catalog::commands {

inline constexpr std::string_view kStoreKey = "ai:model-catalog";

void register_model_catalog_commands(shell::CommandTable& t);

// The stored catalogue; nothing when the key is absent or its value does not read (silently).
std::optional<types::ModelCatalog> load_cached(shell::App& app);
error::Result<void> persist(shell::App& app, const types::ModelCatalog& catalog);
// The five lists at once; the first failure in the order image, video, synthesis, recognition.
error::Result<types::ModelCatalog> fetch_full(shell::App& app, const std::string& version);
error::Result<types::ModelCatalog> get_model_catalog(shell::App& app);

}  // namespace tavrin_app_lib::model_catalog::commands
